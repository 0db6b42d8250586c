# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Reading the members of an archive or a package without unpacking it.

Every archive is decompressed into memory, within a bound, and its members'
headers are read and judged before any member's content is: only regular
files and folders, under names that stay inside the archive, whose sizes
add up to no more than the bound, no sparse member. A tar is also walked
header by header, each header's checksum checked, to its end and the zeros
after it: a reader that stops early (Python's at a header with a wrong
checksum) and one that reads on would see different members, and an
archive that can be read two ways is refused. Nothing is ever written to
disk, so no name, link or mode in an archive can reach a file of the
machine. The checks of what the members must be (one top folder, modes,
owners) are functions of their own, called on the list that a reader gives.
"""

import dataclasses
import io
import lzma
import stat
import struct
import tarfile
import zipfile
import zlib
from typing import Any, Optional

from report import Failed

# Bounds on what one archive may expand to: a release's largest, the source
# tarball, holds about 90 members and 500 KB.
MAX_MEMBERS = 2000
MAX_BYTES = 64 * 1024 * 1024


@dataclasses.dataclass
class Member:
    name: str  # the path in the archive, without "./" in front or "/" behind
    kind: str  # "file" or "folder"
    mode: int  # the permission bits, setuid, setgid and sticky included
    uid: Optional[int] = None  # None where the format keeps no owner
    gid: Optional[int] = None
    size: int = 0
    data: Optional[bytes] = None


# The longest name and part of a name that a file system keeps.
MAX_NAME = 4096
MAX_PART = 255


def plain_path(name):
    """NAME, a path in an archive, as a list of its parts; Failed if it is
    absolute, climbs with .., holds a control character, or is longer than
    a file system keeps."""
    if any(ord(char) < 32 or 127 <= ord(char) < 160 for char in name):
        raise Failed(f"{name!r}: a control character in a member's name")
    encoded = name.encode("utf-8", "surrogateescape")
    if len(encoded) > MAX_NAME or any(len(part) > MAX_PART for part in encoded.split(b"/")):
        raise Failed(f"{name[:80]!r}...: a name of {len(encoded)} bytes, or a part of one longer than "
                     f"{MAX_PART}, which no file system keeps")
    if name.startswith("/"):
        raise Failed(f"{name}: an absolute name")
    parts = [part for part in name.split("/") if part not in ("", ".")]
    if ".." in parts:
        raise Failed(f"{name}: a name that climbs out with ..")
    return parts


def decompress(data, kind, limit=MAX_BYTES):
    """DATA decompressed ("gz", "xz" or "" for none), or Failed if it would
    expand to more than LIMIT bytes or has anything after its end."""
    if kind == "":
        if len(data) > limit:
            raise Failed(f"{len(data)} bytes, more than the {limit} that a member of a release may have")
        return data
    engine: Any
    if kind == "gz":
        engine = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
    elif kind == "xz":
        engine = lzma.LZMADecompressor()
    else:
        raise Failed(f"compressed as {kind}, which no file of a release is")
    try:
        out = engine.decompress(data, limit + 1)
    except (zlib.error, lzma.LZMAError) as error:
        raise Failed(f"cannot be decompressed ({kind}): {error}") from None
    if len(out) > limit:
        raise Failed(f"expands to more than {limit} bytes: more than any file of a release, so it is refused")
    if not engine.eof:
        raise Failed(f"the {kind} stream ends early")
    if engine.unused_data:
        raise Failed(f"{len(engine.unused_data)} bytes after the end of the {kind} stream")
    return out


# What dpkg-deb reads of a package's tars as Python's tarfile reads it: GNU
# tar's headers of regular files, folders and long names. A PAX header
# (which dpkg refuses), or a ustar prefix under GNU's magic (which Python
# reads as part of the name and dpkg does not), would make the two disagree.
GNU_MAGIC = b"ustar  \0"
DPKG_TYPES = (tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.GNUTYPE_LONGNAME)


def walk_tar(data, dpkg=False):
    """Walks the tar DATA header by header: every header's checksum must be
    right and every member's content inside the archive, and after the two
    empty blocks that end it there may be nothing but zeros; with DPKG, every
    header one that dpkg-deb reads as Python does (DPKG_TYPES, GNU's magic,
    no prefix). Returns the number of headers."""
    offset, headers = 0, 0
    while True:
        block = data[offset:offset + 512]
        if len(block) < 512:
            raise Failed(f"the tar ends at byte {len(data)} without its two empty blocks")
        if block == bytes(512):
            if data[offset + 512:offset + 1024] != bytes(512):
                raise Failed(f"one empty block at byte {offset}, and then more")
            if data[offset + 1024:].strip(b"\0"):
                raise Failed(f"bytes after the end of the tar, at byte {offset + 1024}")
            return headers
        try:
            stored = int(block[148:156].split(b"\0")[0].strip() or b"-1", 8)
        except ValueError:
            stored = -1
        computed = sum(block[:148]) + 8 * 32 + sum(block[156:])
        if stored != computed:
            raise Failed(f"a tar header whose checksum is wrong, at byte {offset}: readers differ on what "
                         "comes after it, so it is refused")
        if block[156:157] == tarfile.GNUTYPE_SPARSE:  # its size is what it expands to, not what it holds
            raise Failed(f"a sparse member at byte {offset}, which expands to more than it holds; a release has none")
        if dpkg and (block[156:157] not in DPKG_TYPES or block[257:265] != GNU_MAGIC or block[345:500].strip(b"\0")):
            raise Failed(f"a tar header at byte {offset} of type {block[156:157]!r} and magic {block[257:265]!r}"
                         + (", with a prefix" if block[345:500].strip(b"\0") else "")
                         + ": dpkg-deb reads only GNU tar's files, folders and long names, and those as Python does")
        try:
            size = int(block[124:136].split(b"\0")[0].strip() or b"0", 8)
        except ValueError:
            raise Failed(f"a tar header whose size is not a number, at byte {offset}") from None
        headers += 1
        offset += 512 + (size + 511) // 512 * 512
        if offset > len(data):
            raise Failed("a tar member that runs past the end of the archive")


def tar_members(data, dpkg=False):
    """The members of the uncompressed tar DATA, content included. Refuses
    any member that is not a regular file or a folder, a sparse one, a name
    that leaves the archive, and more bytes than the bound, before any
    content is read; with DPKG, any header that dpkg-deb would read
    otherwise (walk_tar)."""
    walk_tar(data, dpkg)
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as archive:
            infos = []
            while True:
                info = archive.next()
                if info is None:
                    break
                infos.append(info)
                if len(infos) > MAX_MEMBERS:
                    raise Failed(f"more than {MAX_MEMBERS} members")
            members = [tar_member(info) for info in infos]
            check_unique(members)
            if sum(info.size for info in infos) > MAX_BYTES:
                raise Failed(f"its members add up to more than {MAX_BYTES} bytes")
            for info, member in zip(infos, members):
                if member.kind == "file":
                    extracted = archive.extractfile(info)
                    assert extracted is not None  # a regular file always has its bytes
                    member.data = extracted.read()
    except tarfile.TarError as error:
        raise Failed(f"not a tar archive that can be read: {error}") from None
    return members


def tar_member(info):
    """The member that the header INFO describes, without its content."""
    if info.issparse():
        raise Failed(f"{info.name}: a sparse member, which expands to more than it holds; a release has none")
    if info.isreg():
        kind = "file"
    elif info.isdir():
        kind = "folder"
    else:
        what = {tarfile.SYMTYPE: "a symbolic link", tarfile.LNKTYPE: "a hard link",
                tarfile.CHRTYPE: "a character device", tarfile.BLKTYPE: "a block device",
                tarfile.FIFOTYPE: "a fifo"}.get(info.type, f"of tar type {info.type!r}")
        target = f" to {info.linkname}" if info.issym() or info.islnk() else ""
        raise Failed(f"{info.name}: {what}{target}; a release holds only files and folders")
    return Member("/".join(plain_path(info.name)), kind, info.mode & 0o7777, info.uid, info.gid, info.size)


def zip_entries(data):
    """The number of entries that the end record of the zip DATA gives,
    read before its central directory is: one that names more than
    MAX_MEMBERS is refused before any entry is parsed."""
    end = data.rfind(b"PK\x05\x06", max(0, len(data) - 65536 - 22))
    if end < 0 or len(data) < end + 22:
        raise Failed("not a zip archive: it has no end record")
    entries, total = struct.unpack("<HH", data[end + 8:end + 12])
    if entries != total or entries == 0xFFFF or data.rfind(b"PK\x06\x07", 0, end) >= 0:
        raise Failed("a zip of more than one disk, or a zip64 one, which no release holds")
    if entries > MAX_MEMBERS:
        raise Failed(f"{entries} members, more than {MAX_MEMBERS}")
    return entries


def zip_members(data):
    """The members of the zip DATA, content included, refused as tar_members
    refuses them. A zip keeps modes (made on a Unix system) but no owners.
    Each member is inflated a chunk at a time, to no more than its declared
    size, whose sum is bounded, and its CRC checked at its end."""
    zip_entries(data)
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            infos = archive.infolist()
            if sum(info.file_size for info in infos) > MAX_BYTES:
                raise Failed(f"its members add up to more than {MAX_BYTES} bytes")
            members = [zip_member(info) for info in infos]
            check_unique(members)
            for info, member in zip(infos, members):
                if member.kind == "file":
                    member.data = zip_content(archive, info)
    except (zipfile.BadZipFile, zlib.error, NotImplementedError, EOFError) as error:
        raise Failed(f"not a zip archive that can be read: {error}") from None
    return members


def zip_content(archive, info):
    """The content of the member INFO of ARCHIVE, inflated a chunk at a time
    and never beyond the size that it declares."""
    chunks, size = [], 0
    with archive.open(info) as stream:
        while chunk := stream.read(1024 * 1024):
            size += len(chunk)
            if size > info.file_size:
                raise Failed(f"{info.filename}: more than the {info.file_size} bytes that it declares")
            chunks.append(chunk)
    return b"".join(chunks)


def kind_of(name, mode):
    """A member's kind, "file" or "folder", from its Unix MODE; Failed for
    any other."""
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISDIR(mode):
        return "folder"
    raise Failed(f"{name}: of file type {stat.S_IFMT(mode):o}; a release holds only files and folders")


def zip_member(info):
    if info.create_system != 3:
        raise Failed(f"{info.filename}: made on a system that keeps no Unix mode")
    mode = info.external_attr >> 16
    kind = kind_of(info.filename, mode)
    if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        raise Failed(f"{info.filename}: compressed by method {info.compress_type}")
    return Member("/".join(plain_path(info.filename)), kind, stat.S_IMODE(mode), size=info.file_size)


def check_unique(members):
    """Each member is named once, and none is under a file: members that
    make one tree."""
    names = [member.name for member in members]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        raise Failed(f"members named twice: {', '.join(twice)}")
    files = {member.name for member in members if member.kind == "file"}
    under = sorted(name for name in names if any(parent in files for parent in parents(name)))
    if under:
        raise Failed(f"members under a file: {', '.join(under)}")


def parents(name):
    """The folders that the member NAME is under, as names."""
    parts = name.split("/")
    return ["/".join(parts[:depth]) for depth in range(1, len(parts))]


def tarball_members(data):
    """The members of the .tar.gz DATA."""
    return tar_members(decompress(data, "gz"))


@dataclasses.dataclass
class ArMember:
    name: str
    mtime: int
    uid: int
    gid: int
    mode: int
    data: bytes


def ar_members(data):
    """The members of the ar archive DATA (a .deb), each header's fields as
    they stand; nothing may follow the last member."""
    if not data.startswith(b"!<arch>\n"):
        raise Failed("not an ar archive: it does not start with !<arch>")
    offset, found = 8, []
    while offset < len(data):
        header = data[offset:offset + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            raise Failed(f"an ar header that cannot be read, at byte {offset}")
        try:
            name = header[:16].decode("ascii").rstrip(" ").removesuffix("/")
            mtime, uid, gid = (int(header[start:end].strip() or b"0") for start, end in ((16, 28), (28, 34), (34, 40)))
            mode, size = int(header[40:48].strip() or b"0", 8), int(header[48:58].strip())
        except ValueError:
            raise Failed(f"an ar header whose fields are not numbers, at byte {offset}") from None
        if offset + 60 + size > len(data) or size > MAX_BYTES:
            raise Failed(f"ar member {name}: {size} bytes, past the end of the archive or the bound")
        found.append(ArMember(name, mtime, uid, gid, mode, data[offset + 60:offset + 60 + size]))
        offset += 60 + size + size % 2
        if size % 2 and data[offset - 1:offset] != b"\n":
            raise Failed(f"ar member {name}: not padded by a line feed")
    return found


@dataclasses.dataclass
class Deb:
    ar: list  # its ar members, as ar_members reads them
    control: list  # the members of control.tar
    data: list  # the members of data.tar


def deb_members(data):
    """The control and data members of the .deb DATA. A .deb is an ar
    archive of debian-binary, control.tar and data.tar, in that order."""
    found = ar_members(data)
    names = [member.name for member in found]
    if len(names) != 3 or names[0] != "debian-binary":
        raise Failed(f"its ar members are {', '.join(names)}; a .deb has debian-binary, control.tar, data.tar")
    if found[0].data != b"2.0\n":
        raise Failed("debian-binary is not 2.0")
    parts = []
    for member, want in zip(found[1:], ("control.tar", "data.tar")):
        stem, _, compression = member.name.partition(".tar")
        if stem + ".tar" != want or compression not in ("", ".gz", ".xz"):
            raise Failed(f"ar member {member.name}, where {want}.gz or {want}.xz belongs")
        parts.append(tar_members(decompress(member.data, compression[1:]), dpkg=True))
    return Deb(found, parts[0], parts[1])


def cpio_members(data):
    """The members of the cpio archive DATA in the "new ASCII" format that an
    RPM's payload is in. Owners are not kept (an RPM's header holds them)."""
    members: list[Member] = []
    offset = 0
    while True:
        header = data[offset:offset + 110]
        if len(header) < 110 or header[:6] != b"070701":
            raise Failed(f"not a new-ASCII cpio archive at byte {offset}")
        try:
            fields = [int(header[6 + 8 * index:14 + 8 * index], 16) for index in range(13)]
        except ValueError:
            raise Failed(f"a cpio header with a field that is not hexadecimal, at byte {offset}") from None
        mode, size, name_size = fields[1], fields[6], fields[11]
        name_end = offset + 110 + name_size
        name = data[offset + 110:name_end - 1].decode("utf-8", "surrogateescape")
        start = (name_end + 3) & ~3
        end = start + size
        if end > len(data):
            raise Failed(f"{name}: its content runs past the end of the archive")
        offset = (end + 3) & ~3
        if name == "TRAILER!!!":
            break
        if len(members) >= MAX_MEMBERS:
            raise Failed(f"more than {MAX_MEMBERS} members")
        kind = kind_of(name, mode)
        members.append(Member("/".join(plain_path(name)), kind, stat.S_IMODE(mode), size=size,
                              data=data[start:end] if kind == "file" else None))
    if data[offset:].strip(b"\0"):
        raise Failed(f"bytes after the end of the cpio archive, at byte {offset}")
    check_unique(members)
    return members


# --- RPM ------------------------------------------------------------------------

RPM_LEAD = b"\xed\xab\xee\xdb"
RPM_HEADER = b"\x8e\xad\xe8\x01"
# The types of an RPM header's values, by number.
RPM_TYPES = {0: "null", 1: "char", 2: "int8", 3: "int16", 4: "int32", 5: "int64", 6: "string", 7: "bin",
             8: "string-array", 9: "i18n-string"}


@dataclasses.dataclass
class Rpm:
    lead: bytes
    signature: dict  # tag number: (type, value)
    header: dict
    header_bytes: bytes  # the main header, as the signature's sums take it
    payload: bytes  # as it is stored (compressed)


def rpm_header(data, offset):
    """The tags of the RPM header at OFFSET of DATA, tag number: (type name,
    value), and where the header ends. Strings and arrays are lists of text,
    numbers lists of ints, binary values bytes."""
    if data[offset:offset + 4] != RPM_HEADER:
        raise Failed(f"no RPM header at byte {offset}")
    count, size = struct.unpack(">II", data[offset + 8:offset + 16])
    if count > 1000 or size > MAX_BYTES:
        raise Failed(f"an RPM header of {count} tags and {size} bytes, more than a release's holds")
    store = offset + 16 + 16 * count
    end = store + size
    if end > len(data):
        raise Failed("an RPM header that runs past the end of the file")
    tags = {}
    for index in range(count):
        tag, kind, place, number = struct.unpack(">iiii", data[offset + 16 + 16 * index:offset + 32 + 16 * index])
        if kind not in RPM_TYPES or not 0 <= place <= size or number < 0 or tag in tags:
            raise Failed(f"an RPM header entry that cannot be read: tag {tag}, type {kind}")
        tags[tag] = (RPM_TYPES[kind], rpm_value(data[store:end], kind, place, number))
    return tags, end


def rpm_value(store, kind, place, number):
    if kind in (6, 8, 9):
        values, start = [], place
        for _ in range(number):
            stop = store.find(b"\0", start)
            if stop < 0:
                raise Failed("an RPM header string that does not end")
            values.append(store[start:stop].decode("utf-8", "surrogateescape"))
            start = stop + 1
        return values
    if kind == 7:
        return bytes(store[place:place + number])
    if kind == 0:
        return []
    code = {1: "B", 2: "B", 3: "H", 4: "I", 5: "Q"}[kind]
    width = struct.calcsize(code)
    if place + width * number > len(store):
        raise Failed("an RPM header number past the end of its store")
    return list(struct.unpack(f">{number}{code}", store[place:place + width * number]))


def rpm_file(data):
    """The lead, signature, header and payload of the RPM package DATA."""
    if len(data) > MAX_BYTES or data[:4] != RPM_LEAD:
        raise Failed("not an RPM package: no RPM lead")
    signature, end = rpm_header(data, 96)
    start = (end + 7) & ~7
    if data[end:start].strip(b"\0"):
        raise Failed("bytes between the RPM signature and its header")
    header, end = rpm_header(data, start)
    return Rpm(data[:96], signature, header, data[start:end], data[end:])


def rpm_members(package):
    """The files and folders of the RPM PACKAGE's payload (cpio, compressed
    as its header says)."""
    compressor = package.header.get(1125, (None, [""]))[1][0]
    kinds = {"gzip": "gz", "xz": "xz", "lzma": "xz"}
    if compressor not in kinds:
        raise Failed(f"a payload compressed by {compressor or 'nothing said'}, which no release's is")
    return cpio_members(decompress(package.payload, kinds[compressor]))


# --- What the members must be -------------------------------------------------------

def check_layout(members, top, files, programs=(), owner=True, modes_of_files=None, folders_optional=False):
    """The members are exactly the folder TOP ("" for the archive's root) and
    the FILES under it (names relative to TOP, folders between them
    included, which a zip may leave out where FOLDERS_OPTIONAL), each file of
    mode 0755 if it is one of PROGRAMS and 0644 otherwise (or one of
    MODES_OF_FILES, where given), each folder 0755, and with OWNER, owned by
    0:0. Returns nothing; raises Failed listing every member that is wrong."""
    want = {}
    for name in files:
        path = f"{top}/{name}" if top else name
        want[path] = "file"
        parts = path.split("/")
        for depth in range(1, len(parts)):
            want["/".join(parts[:depth])] = "folder"
    have = {member.name: member for member in members if member.name}
    problems = []
    for name in sorted(set(want) - set(have)):
        if not (folders_optional and want[name] == "folder"):
            problems.append(f"{name}: missing")
    for name in sorted(set(have) - set(want)):
        problems.append(f"{name}: not one of its members")
    for name in sorted(set(want) & set(have)):
        member = have[name]
        if member.kind != want[name]:
            problems.append(f"{name}: a {member.kind}, where a {want[name]} belongs")
            continue
        problems += member_problems(member, programs, top, owner, modes_of_files)
    for member in members:
        if not member.name:  # the root folder "./" of a package
            problems += member_problems(member, programs, top, owner, modes_of_files)
    if problems:
        raise Failed(*problems)


def member_problems(member, programs=(), top="", owner=True, modes_of_files=None):
    problems = []
    relative = member.name[len(top) + 1:] if top and member.name.startswith(top + "/") else member.name
    if member.kind == "folder":
        allowed = (0o755,)
    elif modes_of_files:
        allowed = modes_of_files
    else:
        allowed = (0o755,) if relative in programs else (0o644,)
    if member.mode not in allowed:
        problems.append(f"{member.name or '.'}: mode {member.mode:04o}, where "
                        f"{' or '.join(f'{mode:04o}' for mode in allowed)} belongs")
    if owner and (member.uid, member.gid) != (0, 0):
        problems.append(f"{member.name or '.'}: owned by {member.uid}:{member.gid}, not 0:0")
    return problems


def check_top_folder(members, top, owner=True, modes_of_files=(0o644, 0o755)):
    """Every member is the folder TOP or under it, each of an allowed mode and
    owner: what the source tarball, whose files are the commit's, must be."""
    problems = []
    for member in members:
        if member.name != top and not member.name.startswith(top + "/"):
            problems.append(f"{member.name}: outside the one folder {top}/")
            continue
        problems += member_problems(member, top=top, owner=owner, modes_of_files=modes_of_files)
    if not any(member.name == top and member.kind == "folder" for member in members):
        problems.append(f"{top}/: missing")
    if problems:
        raise Failed(*problems)


def files_of(members):
    """The content of each file of MEMBERS, by name."""
    return {member.name: member.data for member in members if member.kind == "file"}
