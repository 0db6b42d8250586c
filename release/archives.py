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

import members
from report import Failed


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


def entries_of(members):
    """The entries that the members MEMBERS (of members.py's readers) are."""
    return [Entry(member.name, member.mode, member.data if member.kind == "file" else None) for member in members]


def check_written(data, written):
    """DATA is WRITTEN, what the release's writer makes of its members: a
    member that one reader sees and another does not, anything after the
    end, another order or another header field cannot pass."""
    if data == written:
        return "what the release's writer makes of its members, byte for byte"
    first = next((index for index, (a, b) in enumerate(zip(data, written)) if a != b), min(len(data), len(written)))
    raise Failed(f"{len(data)} bytes, where the release's writer makes {len(written)} of its members; "
                 f"they differ from byte {first} on")


def opened(findings, prefix, data, epoch, folder, names, programs=(), zipped=False):
    """Reads the archive DATA (a zip if ZIPPED, else a .tar.gz) for the
    checks PREFIX-members, PREFIX-written and PREFIX-layout of FINDINGS: its
    members read, its bytes what the writer makes of them, and it exactly
    the folder FOLDER of NAMES (PROGRAMS of them 0755). Returns its files'
    bytes by name in FOLDER, or None where one of those checks failed."""
    read, write = (members.zip_members, zip_archive) if zipped else (members.tarball_members, tar_gz)
    found = findings.run(f"{prefix}-members", read, data)
    if found is None:
        return None
    findings.run(f"{prefix}-written", lambda: check_written(data, write(entries_of(found), epoch)))
    if not findings.run(f"{prefix}-layout", members.check_layout, found, folder, names, programs, not zipped,
                        None, zipped):
        return None
    return {member.name[len(folder) + 1:]: member.data for member in found if member.kind == "file"}
