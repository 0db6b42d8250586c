# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The one writer of the archives that a release makes itself: a tar (the
layers of the image), a .tar.gz (the Linux downloads) and a zip (the Windows
download, the WebAssembly program's notices). Their bytes depend on their
entries and the release's time alone: entries sorted by name, owned by root,
dated by the commit, no names or times of the builder's; gzip without a
name or time, deflate at level 9.
"""

import dataclasses
import gzip
import io
import stat
import tarfile
import time
import zipfile


@dataclasses.dataclass(frozen=True)
class Entry:
    name: str  # the path in the archive, without "/" behind
    mode: int  # the permission bits
    data: bytes = None  # None for a folder


def tar(entries, epoch):
    """A tar (GNU format) of ENTRIES, every one dated EPOCH and owned by 0:0."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for entry in sorted(entries, key=lambda entry: entry.name):
            info = tarfile.TarInfo(entry.name)
            info.mode, info.mtime = entry.mode, int(epoch)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if entry.data is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(entry.data)
                archive.addfile(info, io.BytesIO(entry.data))
    return buffer.getvalue()


def compress(data):
    """DATA compressed by gzip at level 9, with no name and no time in it."""
    return gzip.compress(data, compresslevel=9, mtime=0)


def tar_gz(entries, epoch):
    return compress(tar(entries, epoch))


def zip_archive(entries, epoch):
    """A zip of the files among ENTRIES (a zip needs no folder entries), made
    on Unix, so that each keeps its mode; its times are EPOCH in UTC, as a
    zip holds local times with no zone."""
    when = time.gmtime(int(epoch))[:6]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for entry in sorted(entries, key=lambda entry: entry.name):
            if entry.data is None:
                continue
            info = zipfile.ZipInfo(entry.name, date_time=when)
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | entry.mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, entry.data, compresslevel=9)
    return buffer.getvalue()
