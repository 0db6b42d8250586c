# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Reading the members of an archive or a package without unpacking it.

Every archive is decompressed into memory, within a bound, and its members'
headers are read and judged before any member's content is: only regular
files and folders, under names that stay inside the archive. Nothing is ever
written to disk, so no name, link or mode in an archive can reach a file of
the machine. The checks of what the members must be (one top folder, modes,
owners) are functions of their own, called on the list that a reader gives.
"""

import dataclasses
import io
import lzma
import stat
import subprocess
import tarfile
import zipfile
import zlib

from report import Failed

# Bounds on what one archive may expand to: a release's largest, the source
# tarball, holds about 80 members and 400 KB.
MAX_MEMBERS = 2000
MAX_BYTES = 64 * 1024 * 1024


@dataclasses.dataclass
class Member:
    name: str  # the path in the archive, without "./" in front or "/" behind
    kind: str  # "file" or "folder"
    mode: int  # the permission bits, setuid, setgid and sticky included
    uid: int = None  # None where the format keeps no owner
    gid: int = None
    size: int = 0
    data: bytes = None


def plain_path(name):
    """NAME, a path in an archive, as a list of its parts; Failed if it is
    absolute, climbs with .., or holds a control character."""
    if any(ord(char) < 32 or ord(char) == 127 for char in name):
        raise Failed(f"{name!r}: a control character in a member's name")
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


def tar_members(data):
    """The members of the uncompressed tar DATA, content included. Refuses
    any member that is not a regular file or a folder, or whose name leaves
    the archive, before any content is read."""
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
            members = []
            for info in infos:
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
                parts = plain_path(info.name)
                members.append(Member("/".join(parts), kind, info.mode & 0o7777, info.uid, info.gid, info.size))
            check_unique(members)
            for info, member in zip(infos, members):
                if member.kind == "file":
                    member.data = archive.extractfile(info).read()
    except tarfile.TarError as error:
        raise Failed(f"not a tar archive that can be read: {error}") from None
    return members


def zip_members(data):
    """The members of the zip DATA, content included, refused as tar_members
    refuses them. A zip keeps modes (made on a Unix system) but no owners."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            infos = archive.infolist()
            if len(infos) > MAX_MEMBERS:
                raise Failed(f"more than {MAX_MEMBERS} members")
            if sum(info.file_size for info in infos) > MAX_BYTES:
                raise Failed(f"its members add up to more than {MAX_BYTES} bytes")
            members = []
            for info in infos:
                if info.create_system != 3:
                    raise Failed(f"{info.filename}: made on a system that keeps no Unix mode")
                mode = info.external_attr >> 16
                if stat.S_ISREG(mode):
                    kind = "file"
                elif stat.S_ISDIR(mode):
                    kind = "folder"
                else:
                    raise Failed(f"{info.filename}: of file type {stat.S_IFMT(mode):o}; a release holds only "
                                 "files and folders")
                if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                    raise Failed(f"{info.filename}: compressed by method {info.compress_type}")
                parts = plain_path(info.filename)
                members.append(Member("/".join(parts), kind, stat.S_IMODE(mode), size=info.file_size))
            check_unique(members)
            for info, member in zip(infos, members):
                if member.kind == "file":
                    member.data = archive.read(info)
    except (zipfile.BadZipFile, zlib.error, NotImplementedError) as error:
        raise Failed(f"not a zip archive that can be read: {error}") from None
    return members


def check_unique(members):
    names = [member.name for member in members]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        raise Failed(f"members named twice: {', '.join(twice)}")


def tarball_members(data):
    """The members of the .tar.gz DATA."""
    return tar_members(decompress(data, "gz"))


@dataclasses.dataclass
class Deb:
    control: list  # the members of control.tar
    data: list  # the members of data.tar


def deb_members(data):
    """The control and data members of the .deb DATA. A .deb is an ar
    archive of debian-binary, control.tar and data.tar, in that order."""
    from debian import arfile

    try:
        archive = arfile.ArFile(fileobj=io.BytesIO(data))
        names = archive.getnames()
    except Exception as error:  # python-debian raises its own kinds for a broken ar
        raise Failed(f"not an ar archive that can be read: {error}") from None
    if len(names) != 3 or names[0] != "debian-binary":
        raise Failed(f"its ar members are {', '.join(names)}; a .deb has debian-binary, control.tar, data.tar")
    if archive.getmember("debian-binary").read() != b"2.0\n":
        raise Failed("debian-binary is not 2.0")
    parts = []
    for name, want in zip(names[1:], ("control.tar", "data.tar")):
        stem, _, compression = name.partition(".tar")
        if stem + ".tar" != want or compression not in ("", ".gz", ".xz"):
            raise Failed(f"ar member {name}, where {want}.gz or {want}.xz belongs")
        member = archive.getmember(name)
        if member.size > MAX_BYTES:
            raise Failed(f"{name}: {member.size} bytes, more than {MAX_BYTES}")
        parts.append(tar_members(decompress(member.read(), compression[1:])))
    return Deb(*parts)


def cpio_members(data):
    """The members of the cpio archive DATA in the "new ASCII" format that
    rpm2cpio writes. Owners are not kept (an RPM's header holds them)."""
    members = []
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
        name = data[offset + 110:name_end - 1].decode("utf-8", "replace")
        start = (name_end + 3) & ~3
        end = start + size
        if end > len(data):
            raise Failed(f"{name}: its content runs past the end of the archive")
        offset = (end + 3) & ~3
        if name == "TRAILER!!!":
            break
        if len(members) >= MAX_MEMBERS:
            raise Failed(f"more than {MAX_MEMBERS} members")
        if stat.S_ISREG(mode):
            kind = "file"
        elif stat.S_ISDIR(mode):
            kind = "folder"
        else:
            raise Failed(f"{name}: of file type {stat.S_IFMT(mode):o}; a release holds only files and folders")
        members.append(Member("/".join(plain_path(name)), kind, stat.S_IMODE(mode), size=size,
                              data=data[start:end] if kind == "file" else None))
    check_unique(members)
    return members


def read_bounded(command, limit=MAX_BYTES, timeout=120):
    """The standard output of COMMAND, which must end within TIMEOUT seconds,
    exit 0, and print at most LIMIT bytes."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        try:
            out = process.stdout.read(limit + 1)
            if len(out) > limit:
                process.kill()
                raise Failed(f"{' '.join(command)}: more than {limit} bytes of output, stopped")
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            raise Failed(f"{' '.join(command)}: still running after {timeout} s, stopped") from None
        error = process.stderr.read(4000).decode("utf-8", "replace")
    if process.returncode != 0:
        raise Failed(f"{' '.join(command)}: exit status {process.returncode}", *error.splitlines()[-10:])
    return out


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
