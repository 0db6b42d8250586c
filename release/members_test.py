# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Archives read member by member: what is refused from the headers alone,
and what a release's archive must be."""

import gzip
import io
import operator
import stat
import tarfile
import tracemalloc
import zipfile
import zlib

import pytest

import members
from report import Failed

TOP = "crc8-table-1.2.0-x86_64-linux"
FILES = ["crc8-table", "crc8-table.1", "LICENSE"]


def tar_gz(entries):
    """A .tar.gz of ENTRIES: (name, type, mode, uid, data or link target)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, kind, mode, uid, content in entries:
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.uid, info.gid = kind, mode, uid, uid
            data = None
            if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = content
            elif kind == tarfile.REGTYPE:
                data = content
                info.size = len(data)
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return gzip.compress(buffer.getvalue(), mtime=0)


def good_entries():
    return [(TOP, tarfile.DIRTYPE, 0o755, 0, None),
            (f"{TOP}/crc8-table", tarfile.REGTYPE, 0o755, 0, b"\x7fELF"),
            (f"{TOP}/crc8-table.1", tarfile.REGTYPE, 0o644, 0, b".TH"),
            (f"{TOP}/LICENSE", tarfile.REGTYPE, 0o644, 0, b"MIT")]


def layout(found):
    members.check_layout(found, TOP, FILES, {"crc8-table"})


def test_a_good_archive_is_read_and_passes():
    found = members.tarball_members(tar_gz(good_entries()))
    layout(found)
    assert members.files_of(found)[f"{TOP}/LICENSE"] == b"MIT"


@pytest.mark.parametrize("extra, problem", [
    # links beside the folder, where an unpacker would follow them out
    (("notes", tarfile.SYMTYPE, 0o777, 0, "/tmp/canary"), "notes: a symbolic link to /tmp/canary"),
    (("log", tarfile.LNKTYPE, 0o644, 0, f"{TOP}/LICENSE"), "log: a hard link"),
    ((f"{TOP}/tty", tarfile.CHRTYPE, 0o644, 0, None), "a character device"),
    ((f"{TOP}/pipe", tarfile.FIFOTYPE, 0o644, 0, None), "a fifo"),
    (("/etc/cron.d/x", tarfile.REGTYPE, 0o644, 0, b""), "an absolute name"),
    ((f"{TOP}/../../x", tarfile.REGTYPE, 0o644, 0, b""), "climbs out"),
    ((f"{TOP}/a\nb", tarfile.REGTYPE, 0o644, 0, b""), "a control character"),
    ((f"{TOP}/LICENSE", tarfile.REGTYPE, 0o644, 0, b"again"), "named twice"),
])
def test_refused_from_the_headers(extra, problem):
    with pytest.raises(Failed) as failure:
        members.tarball_members(tar_gz(good_entries() + [extra]))
    assert problem in failure.value.detail[0]


@pytest.mark.parametrize("change, problem", [
    (lambda entries: entries.pop(), f"{TOP}/LICENSE: missing"),
    (lambda entries: entries.append((f"{TOP}/extra", tarfile.REGTYPE, 0o644, 0, b"")), "not one of its members"),
    (lambda entries: entries.append(("other", tarfile.DIRTYPE, 0o755, 0, None)), "other: not one of its members"),
    (lambda entries: operator.setitem(entries, 1, (f"{TOP}/crc8-table", tarfile.REGTYPE, 0o4777, 0, b"")),
     "crc8-table: mode 4777, where 0755 belongs"),
    (lambda entries: operator.setitem(entries, 2, (f"{TOP}/crc8-table.1", tarfile.REGTYPE, 0o666, 0, b"")),
     "crc8-table.1: mode 0666, where 0644 belongs"),
    (lambda entries: operator.setitem(entries, 0, (TOP, tarfile.DIRTYPE, 0o1777, 0, None)), "mode 1777"),
    (lambda entries: operator.setitem(entries, 3, (f"{TOP}/LICENSE", tarfile.REGTYPE, 0o644, 1000, b"")),
     "LICENSE: owned by 1000:1000, not 0:0"),
])
def test_layout_modes_and_owners(change, problem):
    entries = good_entries()
    change(entries)
    found = members.tarball_members(tar_gz(entries))
    with pytest.raises(Failed) as failure:
        layout(found)
    assert any(problem in line for line in failure.value.detail), failure.value.detail


def test_the_source_tarball_is_one_folder():
    entries = [("crc8-table-1.2.0", tarfile.DIRTYPE, 0o755, 0, None),
               ("crc8-table-1.2.0/run", tarfile.REGTYPE, 0o755, 0, b""),
               ("crc8-table-1.2.0/NEWS.md", tarfile.REGTYPE, 0o644, 0, b"")]
    members.check_top_folder(members.tarball_members(tar_gz(entries)), "crc8-table-1.2.0")
    entries.append(("notes", tarfile.REGTYPE, 0o644, 0, b""))
    with pytest.raises(Failed, match="notes: outside the one folder"):
        members.check_top_folder(members.tarball_members(tar_gz(entries)), "crc8-table-1.2.0")


def test_a_gzip_bomb_is_stopped_at_the_bound():
    engine = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = bytes(1 << 20)
    bomb = b"".join(engine.compress(chunk) for _ in range(256)) + engine.flush()  # 256 MiB in about 256 KB
    assert len(bomb) < 1 << 20
    with pytest.raises(Failed, match="expands to more than"):
        members.tarball_members(bomb)


@pytest.mark.parametrize("data, problem", [
    (gzip.compress(b"x", mtime=0)[:-4], "ends early"),
    (gzip.compress(b"x", mtime=0) + b"more", "after the end"),
    (b"not gzip at all", "cannot be decompressed"),
])
def test_damaged_compression(data, problem):
    with pytest.raises(Failed, match=problem):
        members.decompress(data, "gz")


def zip_of(entries):
    """A zip of ENTRIES: (name, Unix mode with its file type, data)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, mode, data in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return buffer.getvalue()


def test_zip_members_and_layout():
    good = [(f"{TOP}/crc8-table", stat.S_IFREG | 0o755, b"MZ"), (f"{TOP}/crc8-table.1", stat.S_IFREG | 0o644, b""),
            (f"{TOP}/LICENSE", stat.S_IFREG | 0o644, b"MIT")]
    members.check_layout(members.zip_members(zip_of(good)), TOP, FILES, {"crc8-table"}, owner=False,
                         folders_optional=True)
    for extra, problem in (((f"{TOP}/link", stat.S_IFLNK | 0o777, b"/etc"), "of file type 120000"),
                           ((f"{TOP}/../x", stat.S_IFREG | 0o644, b""), "climbs out")):
        with pytest.raises(Failed, match=problem):
            members.zip_members(zip_of(good + [extra]))


def cpio(entries):
    """A new-ASCII cpio archive of ENTRIES: (name, mode with file type, data)."""
    out = b""
    for name, mode, data in entries + [("TRAILER!!!", 0, b"")]:
        encoded = name.encode() + b"\0"
        fields = [0, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        header = b"070701" + b"".join(b"%08X" % field for field in fields) + encoded
        out += header + b"\0" * (-len(header) % 4) + data + b"\0" * (-len(data) % 4)
    return out


def test_cpio_members():
    found = members.cpio_members(cpio([("./usr/bin/crc8-table", stat.S_IFREG | 0o755, b"\x7fELF!"),
                                       ("./usr/share/doc/crc8-table", stat.S_IFDIR | 0o755, b"")]))
    assert [(member.name, member.kind, member.mode) for member in found] == [
        ("usr/bin/crc8-table", "file", 0o755), ("usr/share/doc/crc8-table", "folder", 0o755)]
    assert found[0].data == b"\x7fELF!"
    with pytest.raises(Failed, match="of file type 120000"):
        members.cpio_members(cpio([("./usr/bin/crc8-table", stat.S_IFLNK | 0o777, b"/bin/sh")]))
    with pytest.raises(Failed, match="runs past the end"):
        members.cpio_members(cpio([("./a", stat.S_IFREG | 0o644, b"abcd")])[:118])


def tar_of(names, format_, pax=None):
    """An uncompressed tar of regular files NAMES in FORMAT_, with the PAX
    header PAX on the first."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format_) as archive:
        for number, name in enumerate(names):
            info = tarfile.TarInfo(name)
            info.size = 1
            if pax and number == 0:
                info.pax_headers = pax
            archive.addfile(info, io.BytesIO(b"x"))
    return buffer.getvalue()


def with_prefix(data, prefix):
    """DATA, a tar of one header, with PREFIX in its ustar prefix field and
    its checksum made right again."""
    header = bytearray(data[:512])
    header[345:345 + len(prefix)] = prefix
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return bytes(header) + data[512:]


@pytest.mark.parametrize("data, problem", [
    (tar_of(["./usr/bin/crc8-table"], tarfile.GNU_FORMAT), None),
    (tar_of(["./usr/share/" + "d" * 120], tarfile.GNU_FORMAT), None),  # a GNU long name, which dpkg reads
    # one PAX header: tarfile reads it, dpkg-deb refuses the package
    (tar_of(["./usr/bin/crc8-table"], tarfile.PAX_FORMAT, {"comment": "x"}), "of type b'x'"),
    (tar_of(["./usr/bin/crc8-table"], tarfile.USTAR_FORMAT), "and magic b'ustar\\\\x0000'"),
    # GNU's magic with a prefix: Python reads etc/sudoers.d/x, dpkg usr/bin/x
    (with_prefix(tar_of(["x"], tarfile.GNU_FORMAT), b"etc/sudoers.d"), "with a prefix"),
])
def test_a_packages_tar_holds_only_headers_that_dpkg_reads_as_python_does(data, problem):
    if problem is None:
        assert members.tar_members(data, dpkg=True)
        return
    assert members.tar_members(data)  # what Python's reader takes, the package's is refused
    with pytest.raises(Failed, match=problem):
        members.tar_members(data, dpkg=True)


def test_a_zip_is_bounded_before_it_is_parsed_and_as_it_is_inflated():
    many = zip_of([(f"{TOP}/{number}", stat.S_IFREG | 0o644, b"") for number in range(members.MAX_MEMBERS + 1)])
    with pytest.raises(Failed, match=f"{members.MAX_MEMBERS + 1} members, more than {members.MAX_MEMBERS}"):
        members.zip_members(many)
    # a member that declares 1 KiB and inflates to 64 MiB: never more than
    # its 1 KiB is inflated, and its CRC refuses it
    bomb = bytearray(zip_of([(f"{TOP}/LICENSE", stat.S_IFREG | 0o644, bytes(64 * 1024 * 1024))]))
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = bomb.find(signature)
        bomb[at + offset:at + offset + 4] = (1024).to_bytes(4, "little")
    bomb = bytes(bomb)
    tracemalloc.start()
    with pytest.raises(Failed, match="Bad CRC-32"):
        members.zip_members(bomb)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 8 * 1024 * 1024, f"{peak} bytes taken to read a zip of {len(bomb)}"


@pytest.mark.parametrize("name", ["a/" * 2100 + "b", "x" * 256])
def test_a_name_longer_than_a_file_system_keeps(name):
    with pytest.raises(Failed, match="which no file system keeps"):
        members.plain_path(name)


def test_no_member_under_a_file():
    entries = good_entries() + [(f"{TOP}/LICENSE/x", tarfile.REGTYPE, 0o644, 0, b"")]
    with pytest.raises(Failed, match=f"members under a file: {TOP}/LICENSE/x"):
        members.tarball_members(tar_gz(entries))
