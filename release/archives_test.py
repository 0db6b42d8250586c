# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The release's writer of archives, and what a reader that sees more or
less than another cannot get past: a member hidden behind a header with a
wrong checksum, a zip's local entry that its central directory does not
name, a sparse member, bytes after the end."""

import gzip
import io
import struct
import tarfile
import zipfile

import pytest

import archives
import members
from report import Failed

EPOCH = "1797202158"
ENTRIES = [archives.Entry("top", 0o755), archives.Entry("top/crc8-table", 0o755, b"\x7fELF program"),
           archives.Entry("top/LICENSE", 0o644, b"MIT\n")]


def test_the_same_entries_give_the_same_bytes_in_any_order():
    assert archives.tar_gz(ENTRIES, EPOCH) == archives.tar_gz(list(reversed(ENTRIES)), EPOCH)
    assert archives.zip_archive(ENTRIES, EPOCH) == archives.zip_archive(list(reversed(ENTRIES)), EPOCH)
    read = members.tarball_members(archives.tar_gz(ENTRIES, EPOCH))
    assert [(member.name, member.mode, member.uid, member.data) for member in read] == [
        ("top", 0o755, 0, None), ("top/LICENSE", 0o644, 0, b"MIT\n"), ("top/crc8-table", 0o755, 0, b"\x7fELF program")]


def rewritten(data, kind):
    found = (members.zip_members if kind == "zip" else members.tarball_members)(data)
    writer = archives.zip_archive if kind == "zip" else archives.tar_gz
    return archives.check_written(data, writer(archives.entries_of(found), EPOCH))


def hidden_member(data):
    """A second crc8-table after a header whose checksum is wrong: Python's
    tarfile stops before it, GNU tar and bsdtar read on."""
    tar = gzip.decompress(data)
    end = len(tar.rstrip(b"\0"))
    end = (end + 511) // 512 * 512
    extra = io.BytesIO()
    with tarfile.open(fileobj=extra, mode="w", format=tarfile.GNU_FORMAT) as archive:
        info = tarfile.TarInfo("top/crc8-table")
        info.size = 7
        archive.addfile(info, io.BytesIO(b"another"))
    header = bytearray(extra.getvalue()[:512 + 512])
    header[148:156] = b"0000000\0"  # a wrong checksum
    return gzip.compress(tar[:end] + bytes(header) + bytes(1024), mtime=0)


def smuggled_local_entry(data):
    """A local entry before the others that the central directory does not
    name: a streaming unzip extracts it, zipfile never sees it."""
    smuggled = io.BytesIO()
    with zipfile.ZipFile(smuggled, "w") as archive:
        archive.writestr("top/crc8-table.exe", b"another program")
    local = smuggled.getvalue()[:smuggled.getvalue().index(b"PK\x01\x02")]
    offset = struct.unpack("<I", data[-6:-2])[0]  # where the central directory starts
    central = bytearray(data[offset:])
    # every entry of the central directory moves on by the local entry's length
    position = 0
    while central[position:position + 4] == b"PK\x01\x02":
        old = struct.unpack("<I", central[position + 42:position + 46])[0]
        central[position + 42:position + 46] = struct.pack("<I", old + len(local))
        names = struct.unpack("<HHH", central[position + 28:position + 34])
        position += 46 + sum(names)
    central[-6:-2] = struct.pack("<I", offset + len(local))
    return local + data[:offset] + bytes(central)


def sparse_member(_data):
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.GNU_FORMAT) as archive:
        info = tarfile.TarInfo("top/crc8-table")
        info.type = tarfile.GNUTYPE_SPARSE
        archive.addfile(info)
    return gzip.compress(tar.getvalue(), mtime=0)


@pytest.mark.parametrize("kind, change, problem", [
    ("tar", lambda data: data, None),
    ("zip", lambda data: data, None),
    ("tar", hidden_member, "a tar header whose checksum is wrong, at byte"),
    ("zip", smuggled_local_entry, "bytes, where the release's writer makes"),
    ("zip", lambda data: data + b"trailing", "bytes, where the release's writer makes"),
    ("tar", lambda data: data + b"\x1f\x8b" + bytes(30), "bytes after the end of the gz stream"),
    ("tar", lambda data: gzip.compress(gzip.decompress(data) + b"after the end", mtime=0),
     "bytes after the end of the tar"),
    ("tar", sparse_member, "a sparse member"),
])
def test_what_another_reader_would_see_otherwise_is_refused(kind, change, problem):
    data = (archives.zip_archive if kind == "zip" else archives.tar_gz)(ENTRIES, EPOCH)
    changed = change(data)
    if problem is None:
        assert rewritten(changed, kind).startswith("what the release's writer makes")
    else:
        with pytest.raises(Failed) as failure:
            rewritten(changed, kind)
        assert any(problem in line for line in failure.value.detail), failure.value.detail
