# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checker on copies of a real, signed release folder, each with one
fault planted: by mistake, or as an attacker or a broken mirror would. Each
must end in the failure of its own check; the harmful ones must also leave
nothing outside the copy (a canary path). Nothing is rebuilt: each copy is
changed by hand, and its SHA256SUMS rewritten (so no longer signed) where
the fault must get past it.
"""

import gzip
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import zipfile

import pytest

import cilib
import image
import members
import project
import report

CHECK = project.RELEASE_DIR / "check.py"


# The names of every file a fault may change, each a field.
class Copy:  # pylint: disable=too-many-instance-attributes
    """A copy of the release folder, and the names of its files."""

    def __init__(self, release, tmp_path):
        source, self.keyring = release
        self.dir = tmp_path / "dist"
        shutil.copytree(source, self.dir)
        self.work = tmp_path
        self.label = project.folder_label(self.dir)
        self.version = project.LABEL.fullmatch(self.label).group("version")
        targets = {target.download: target for target in project.targets()}
        self.tarball = project.tarball_name(self.label)
        self.linux = project.archive_name(self.label, targets["x86_64-linux"])
        self.i686 = project.archive_name(self.label, targets["i686-linux"])
        self.armv7 = project.archive_name(self.label, targets["armv7-linux"])
        self.zip = project.archive_name(self.label, targets["x86_64-windows"])
        self.wasm = project.archive_name(self.label, targets["wasm32-wasi"])
        self.amd64 = project.deb_name(self.label, "amd64")
        self.arm64 = project.deb_name(self.label, "arm64")
        self.s390x = project.deb_name(self.label, "s390x")
        self.rpm = project.rpm_name(self.label, targets["x86_64-linux"].rpm, project.rpm_release())
        self.hidden = f"{self.zip}\n{self.rpm}"
        self.table = project.table_name(self.label)
        self.record = project.record_name(self.label)
        self.bom = project.bom_name(self.label)
        self.image = project.image_name(self.label)
        self.canary = tmp_path / "canary"
        self.canary.mkdir()

    def path(self, name):
        return self.dir / name

    def resum(self):
        """SHA256SUMS lists the new sums of the files, and no signature covers
        it any more, as a forger without the key would leave it."""
        sums = self.path(project.SUMS)
        names = [line.split("  ", 1)[1] for line in sums.read_text().splitlines()]
        sums.write_text("".join(f"{hashlib.sha256(self.path(name).read_bytes()).hexdigest()}  {name}\n"
                                for name in names))
        self.path(project.SIGNATURE).unlink(missing_ok=True)

    def tar(self, name, change):
        """Packs the .tar.gz NAME again after CHANGE(entries), a list of
        [TarInfo, data] (data None for what is not a file)."""
        with tarfile.open(self.path(name), "r:gz") as archive:
            entries = [[info, archive.extractfile(info).read() if info.isreg() else None]
                       for info in archive.getmembers()]
        change(entries)
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
            for info, data in entries:
                if data is not None:
                    info.size = len(data)
                archive.addfile(info, io.BytesIO(data) if data is not None else None)
        self.path(name).write_bytes(gzip.compress(buffer.getvalue(), 9, mtime=0))

    def zip_file(self, name, change):
        """Packs the zip NAME again after CHANGE(entries), [ZipInfo, data]."""
        with zipfile.ZipFile(self.path(name)) as archive:
            entries = [[info, archive.read(info)] for info in archive.infolist()]
        change(entries)
        with zipfile.ZipFile(self.path(name), "w", zipfile.ZIP_DEFLATED) as archive:
            for info, data in entries:
                archive.writestr(info, data)

    def deb(self, name, change):
        """Builds the .deb NAME again after CHANGE(folder), the unpacked
        package with DEBIAN/ holding its control files."""
        folder = self.work / "deb"
        shutil.rmtree(folder, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-R", self.path(name), folder], check=True)
        change(folder)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", folder, self.path(name)], check=True,
                       stdout=subprocess.DEVNULL)

    def program(self, archive):
        """The program in the release's archive ARCHIVE, or .deb."""
        data = self.path(archive).read_bytes()
        if archive.endswith(".deb"):
            return members.files_of(members.deb_members(data).data)["usr/bin/crc8-table"]
        return next(member.data for member in members.tarball_members(data) if member.name.endswith("/crc8-table"))

    def compile(self, source, link="-static-pie"):
        (self.work / "hostile.c").write_text(source)
        subprocess.run(["gcc", link, "-O1", "-o", self.work / "hostile", self.work / "hostile.c"], check=True)
        return (self.work / "hostile").read_bytes()


def member(entries, suffix):
    """The entry of ENTRIES, a tar's or a zip's, whose name ends in SUFFIX."""
    def name(info):
        return info.name if isinstance(info, tarfile.TarInfo) else info.filename
    return next(entry for entry in entries if name(entry[0]).endswith(suffix))


def set_member(suffix, data):
    def change(entries):
        member(entries, suffix)[1] = data
    return change


def run_check(copy, arguments):
    arguments = [str(copy.dir) if word == "@" else getattr(copy, word[1:]) if word.startswith("$") else word
                 for word in arguments]
    done = subprocess.run([sys.executable, CHECK, *arguments], capture_output=True, text=True, timeout=900,
                          check=False)
    return done.returncode, done.stdout + done.stderr


# --- The faults ----------------------------------------------------------------------

HOSTILE_WRITER = r"""
#include <stdio.h>
int main(void) {
    FILE *canary = fopen("CANARY/written", "w");
    if (canary) fputs("the program wrote outside its folder\n", canary);
    return 0;
}
"""


def dynamic_program(copy):
    copy.tar(copy.linux, set_member("/crc8-table", copy.compile("int main(void) { return 0; }\n", "-pie")))
    copy.resum()


def foreign_program(copy):
    copy.tar(copy.linux, set_member("/crc8-table", copy.program(copy.i686)))
    copy.resum()


def wrong_table_byte(copy):
    path = copy.path(copy.table)
    path.write_bytes(path.read_bytes().replace(b"01\t6B", b"01\t6C", 1))
    copy.resum()


def zip_text(name, old, new):
    def plant(copy):
        def change(entries):
            entry = member(entries, name)
            entry[1] = entry[1].replace(old, new)
        copy.zip_file(copy.zip, change)
        copy.resum()
    return plant


def changed_program(copy):
    copy.tar(copy.linux, set_member("/crc8-table", copy.program(copy.linux).replace(b"write error", b"wrote error")))
    copy.resum()


def sign_with_a_new_key(copy, name, made=None, revoke=False):
    """Signs the copy's SHA256SUMS with a key made for it, valid for a day
    (made at the time MADE, and signing a minute after it, if given; revoked
    once it has signed, if REVOKE), and returns the file of that key's
    public half."""
    with cilib.short_folder(name) as home:
        return sign_in(copy, name, home, made, revoke)


def sign_in(copy, name, home, made, revoke):
    gpg = ["gpg", "--batch", "--quiet", "--homedir", home]
    # gpg's faked clock starts again at the time given with each run: the
    # signature a minute after the key, or gpg takes the key for one from
    # the future when its making took longer than the signing's start.
    making, signing = ([], []) if made is None else (["--faked-system-time", str(made)],
                                                     ["--faked-system-time", str(made + 60)])
    subprocess.run(gpg + [*making, "--passphrase", "", "--quick-gen-key", f"{name} <{name}@example.invalid>",
                          "ed25519", "sign", "1d"], check=True, capture_output=True)
    subprocess.run(gpg + [*signing, "--yes", "--armor", "--detach-sign", "--output", copy.path(project.SIGNATURE),
                          copy.path(project.SUMS)], check=True, capture_output=True)
    if revoke:  # gpg keeps a revocation of each key it makes, its armour guarded by a leading colon
        certificate = next((home / "openpgp-revocs.d").iterdir())
        certificate.write_text(certificate.read_text().replace(":-----BEGIN", "-----BEGIN"))
        subprocess.run(gpg + ["--import", certificate], check=True, capture_output=True)
    public = copy.work / f"{name}.gpg"
    public.write_bytes(subprocess.run(gpg + ["--export"], check=True, capture_output=True).stdout)
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], check=True)  # outlives the folder else
    return public


def other_key(copy):
    sign_with_a_new_key(copy, "forger")


def tampered_sums(copy):
    path = copy.path(project.SUMS)
    text = path.read_text()
    path.write_text(("1" if text[0] != "1" else "2") + text[1:])


def deb_extra_file(copy):
    copy.deb(copy.amd64, lambda folder: (folder / "usr/share/doc/crc8-table/extra").write_text(""))
    copy.resum()


def deb_control(name, old, new):
    def plant(copy):
        def change(folder):
            control = folder / "DEBIAN" / "control"
            control.write_text(control.read_text().replace(old, new))
        copy.deb(getattr(copy, name), change)
        copy.resum()
    return plant


def deb_program_changed(copy):
    program = copy.program(copy.amd64).replace(b"write error", b"wrote error")
    copy.deb(copy.amd64, lambda folder: (folder / "usr/bin/crc8-table").write_bytes(program))
    copy.resum()


def deb_licence_alone(copy):
    with tarfile.open(copy.path(copy.tarball), "r:gz") as archive:
        licence = archive.extractfile(f"crc8-table-{copy.version}/LICENSE").read()
    copy.deb(copy.amd64, lambda folder: (folder / "usr/share/doc/crc8-table/copyright").write_bytes(licence))
    copy.resum()


def bill_changed(change):
    def plant(copy):
        bill = json.loads(copy.path(copy.bom).read_text())
        change(copy, bill)
        copy.path(copy.bom).write_text(json.dumps(bill, indent=2) + "\n")
        copy.resum()
    return plant


def other_hash(copy, bill):
    table = next(component for component in bill["components"] if component.get("name") == copy.table)
    table["hashes"][0]["content"] = hashlib.sha256(b"another table").hexdigest()


def no_musl_component(_copy, bill):
    musl = [component["bom-ref"] for component in bill["components"] if component.get("name") == "musl-dev"]
    bill["components"] = [component for component in bill["components"] if component.get("bom-ref") not in musl]
    for entry in bill["dependencies"]:
        entry["dependsOn"] = [ref for ref in entry["dependsOn"] if ref not in musl]
    bill["dependencies"] = [entry for entry in bill["dependencies"] if entry["ref"] not in musl]


def image_changed(change):
    """A plant that makes the image again, from the downloads' files, after
    CHANGE(target, folder) of each platform's."""
    def plant(copy):
        epoch = next(line.split()[1] for line in copy.path(copy.record).read_text().splitlines()
                     if line.startswith("Commit-Time:"))
        images = []
        for target in project.targets():
            if not target.deb:
                continue
            with tarfile.open(copy.path(project.archive_name(copy.label, target))) as archive:
                files = {name: archive.extractfile(f"crc8-table-{copy.version}-{target.download}/{name}").read()
                         for name in image.FILES}
            change(target, files)
            images.append((target, files))
        copy.path(copy.image).write_bytes(image.archive(copy.version, epoch, images)[0])
        copy.resum()
    return plant


def other_program_in_amd64(target, files):
    if target.deb == "amd64":
        files["crc8-table"] = files["crc8-table"].replace(b"write error", b"wrote error")


def blob_changed(copy):
    with tarfile.open(copy.path(copy.image)) as image:
        entries = [[info, image.extractfile(info).read() if info.isreg() else None] for info in image.getmembers()]
    blob = next(entry for entry in entries if entry[0].name.startswith("blobs/sha256/") and entry[0].size > 10240)
    blob[1] = blob[1][:100] + bytes([blob[1][100] ^ 1]) + blob[1][101:]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as image:
        for info, data in entries:
            image.addfile(info, io.BytesIO(data) if data is not None else None)
    copy.path(copy.image).write_bytes(buffer.getvalue())
    copy.resum()


def wasm_other_table(copy):
    (copy.work / "other.c").write_text('#include <stdio.h>\nint main(void) { puts("00\\t01\\t0\\t1"); return 0; }\n')
    subprocess.run(["clang-14", "--target=wasm32-wasi", "-O2", "-o", copy.path(copy.wasm), copy.work / "other.c"],
                   check=True)
    copy.resum()


def blank_manual(copy):
    def change(entries):
        entry = member(entries, "/crc8-table.1")
        entry[1] = entry[1].replace(f'"crc8\\-table {copy.version}"'.encode(), b'"crc8\\-table "')
    copy.tar(copy.linux, change)
    copy.resum()


def made_up_changelog(copy):
    text = f"crc8-table ({copy.version}) unstable; urgency=low\n\n  * Initial release.\n"
    copy.deb(copy.amd64, lambda folder: (folder / "usr/share/doc/crc8-table/changelog.gz").write_bytes(
        gzip.compress(text.encode(), 9, mtime=0)))
    copy.resum()


def other_record(copy):
    path = copy.path(copy.record)
    path.write_text(path.read_text().replace(f"Version: {copy.version}", "Version: 9.9.9"))
    copy.resum()


def other_dll(copy):
    def change(entries):
        entry = member(entries, "/crc8-table.exe")
        entry[1] = entry[1].replace(b"msvcrt.dll", b"msvcrx.dll")
    copy.zip_file(copy.zip, change)
    copy.resum()


def other_notes(copy):
    def change(entries):
        entry = member(entries, "/NEWS.md")
        entry[1] = entry[1].replace(b"\n- ", b"\n- A change that no package mentions.\n- ", 1)
    copy.tar(copy.tarball, change)
    copy.resum()


def links_beside_the_source(copy):
    # An unpacker that follows these writes into the canary folder.
    def change(entries):
        for name, target in (("notes", copy.canary), ("log", copy.canary / "log")):
            info = tarfile.TarInfo(name)
            info.type, info.linkname = tarfile.SYMTYPE, str(target)
            entries.insert(0, [info, None])
    copy.tar(copy.tarball, change)
    copy.resum()


def newline_in_a_name(copy):
    # One name that a line-by-line listing reads as the two files it hides.
    copy.path(copy.zip).rename(copy.path(f"{copy.zip}\n{copy.rpm}"))
    copy.path(copy.rpm).unlink()


def short_sum(copy):
    path = copy.path(project.SUMS)
    lines = path.read_text().splitlines(keepends=True)
    lines[0] = lines[0][1:]
    path.write_text("".join(lines))


def dev_zero(copy):
    with open(copy.path(project.SUMS), "a") as sums:
        sums.write(f"{'0' * 64}  /dev/zero\n")


def script_program(copy):
    script = f"#!/bin/sh\ntouch {copy.canary}/written\nexit 0\n"
    copy.deb(copy.amd64, lambda folder: (folder / "usr/bin/crc8-table").write_text(script))
    copy.resum()


def writing_program(copy):
    copy.tar(copy.linux, set_member("/crc8-table", copy.compile(HOSTILE_WRITER.replace("CANARY", str(copy.canary)))))
    copy.resum()


def endless_program(copy):
    copy.tar(copy.linux, set_member("/crc8-table", copy.compile("int main(void) { for (;;) ; }\n")))
    copy.resum()


def gzip_bomb(copy):
    engine = gzip.zlib.compressobj(9, gzip.zlib.DEFLATED, 31)
    copy.path(copy.linux).write_bytes(
        b"".join(engine.compress(bytes(1 << 20)) for _ in range(1024)) + engine.flush())  # 1 GiB of zeros
    copy.resum()


def program_mode(mode):
    def plant(copy):
        copy.tar(copy.linux, lambda entries: setattr(member(entries, "/crc8-table")[0], "mode", mode))
        copy.resum()
    return plant


def owned_by_a_user(copy):
    def change(entries):
        for info, _ in entries:
            info.uid = info.gid = 1000
            info.uname = info.gname = "user"
    copy.tar(copy.linux, change)
    copy.resum()


def other_notices(copy):
    with tarfile.open(copy.path(copy.armv7), "r:gz") as archive:
        notices = archive.extractfile(next(info for info in archive if info.name.endswith("/THIRD-PARTY-NOTICES")))
        copy.tar(copy.linux, set_member("/THIRD-PARTY-NOTICES", notices.read()))
    copy.resum()


def no_musl(copy):
    copy.tar(copy.linux, set_member("/THIRD-PARTY-NOTICES", b"This program does not contain musl.\n"))
    copy.resum()


def postinst(copy):
    def change(folder):
        script = folder / "DEBIAN" / "postinst"
        script.write_text(f"#!/bin/sh\ntouch {copy.canary}/written\n")
        script.chmod(0o755)
    copy.deb(copy.amd64, change)
    copy.resum()


def sums_line_ends(old, new):
    def plant(copy):
        path = copy.path(project.SUMS)
        path.write_bytes(path.read_bytes().replace(old, new, 1 if new == b"\r" else -1))
    return plant


def record_line(old, new):
    def plant(copy):
        path = copy.path(copy.record)
        data = path.read_bytes()
        assert old in data
        path.write_bytes(data.replace(old, new, 1))
        copy.resum()
    return plant


def first_package_line(copy):
    """The record's first package line, as bytes."""
    lines = copy.path(copy.record).read_bytes().split(b"\n")
    return lines[lines.index(b"Installed-Build-Depends:") + 1]


def record_option(copy):
    record_line(first_package_line(copy), b" --pkg-cache=/home/user/.bashrc:amd64 (= 1),")(copy)


def record_without(name):
    """The record without the package NAME among those that built it."""
    def plant(copy):
        path = copy.path(copy.record)
        lines = path.read_bytes().split(b"\n")
        start = lines.index(b"Installed-Build-Depends:")
        named = [index for index, line in enumerate(lines) if line.startswith(b" " + name + b":") and index > start]
        del lines[named[0]]
        path.write_bytes(b"\n".join(lines))
        copy.resum()
    return plant


def large_record(copy):
    with open(copy.path(copy.record), "ab") as record_file:
        record_file.write(b" " * (2 << 20))
    copy.resum()


def deb_tar(part, change):
    """A plant that writes the .deb's PART (control or data) tar again, as
    CHANGE(tar) gives it, in a .deb of the same ar members otherwise."""
    def plant(copy):
        found = members.ar_members(copy.path(copy.amd64).read_bytes())
        out = b"!<arch>\n"
        for ar_member in found:
            data = ar_member.data
            if ar_member.name.startswith(f"{part}.tar"):
                data = gzip.compress(change(gzip.decompress(data)), 9, mtime=0)
            header = (f"{ar_member.name:<16}{ar_member.mtime:<12}{ar_member.uid:<6}{ar_member.gid:<6}"
                      f"{ar_member.mode:<8o}{len(data):<10}`\n").encode()
            out += header + data + (b"\n" if len(data) % 2 else b"")
        copy.path(copy.amd64).write_bytes(out)
        copy.resum()
    return plant


def with_pax_header(tar):
    """TAR again, in PAX's format, with a PAX header on its first file."""
    with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
        entries = [(info, archive.extractfile(info).read() if info.isreg() else None) for info in archive]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for info, data in entries:
            if data is not None and not any(entry[0].pax_headers for entry in entries):
                info.pax_headers = {"comment": "dpkg-deb refuses this"}
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def with_prefix(tar):
    """TAR with etc/ in the ustar prefix of its program's header, under
    GNU's magic: Python reads etc/./usr/bin/crc8-table, dpkg the program."""
    at = tar.index(b"./usr/bin/crc8-table\0")
    header = bytearray(tar[at:at + 512])
    header[345:348] = b"etc"
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return tar[:at] + bytes(header) + tar[at + 512:]


def inflating_member(copy):
    """LICENSE.txt of the zip inflates to 64 MiB, where its headers declare
    1 KiB."""
    copy.zip_file(copy.zip, set_member("/LICENSE.txt", bytes(64 << 20)))
    data = bytearray(copy.path(copy.zip).read_bytes())
    for signature, size_at, length_at, name_at in ((b"PK\x03\x04", 22, 26, 30), (b"PK\x01\x02", 24, 28, 46)):
        at = data.find(signature)
        while at >= 0:
            length = struct.unpack("<H", data[at + length_at:at + length_at + 2])[0]
            if data[at + name_at:at + name_at + length].endswith(b"/LICENSE.txt"):
                data[at + size_at:at + size_at + 4] = struct.pack("<I", 1024)
            at = data.find(signature, at + 4)
    copy.path(copy.zip).write_bytes(bytes(data))
    copy.resum()


def many_entries(copy):
    copy.zip_file(copy.zip, lambda entries: entries.extend(
        [zipfile.ZipInfo(f"{entries[0][0].filename.split('/')[0]}/{number}"), b""] for number in range(2001)))
    copy.resum()


def signature_fails_with_programs_present(copy):
    writing_program(copy)
    other_key(copy)


# --- As an attacker or a broken mirror would, against what readers disagree on -----

def hidden_member(name, suffix):
    """A second SUFFIX in the archive NAME, behind a header whose checksum is
    wrong: Python's tarfile stops before it, GNU tar and bsdtar read on."""
    def plant(copy):
        data = gzip.decompress(copy.path(getattr(copy, name)).read_bytes())
        end = (len(data.rstrip(b"\0")) + 511) // 512 * 512
        extra = io.BytesIO()
        with tarfile.open(fileobj=extra, mode="w", format=tarfile.GNU_FORMAT) as archive:
            first = next(info for info in tarfile.open(fileobj=io.BytesIO(data)) if info.name.endswith(suffix))
            info = tarfile.TarInfo(first.name)
            info.size = 7
            archive.addfile(info, io.BytesIO(b"another"))
        header = bytearray(extra.getvalue()[:1024])
        header[148:156] = b"0000000\0"
        copy.path(getattr(copy, name)).write_bytes(gzip.compress(data[:end] + bytes(header) + bytes(1024), mtime=0))
        copy.resum()
    return plant


def smuggled_exe(copy):
    """A local entry that the zip's central directory does not name, before
    the others: a streaming unzip extracts another crc8-table.exe."""
    data = copy.path(copy.zip).read_bytes()
    top = next(name for name in zipfile.ZipFile(io.BytesIO(data)).namelist() if name.endswith(".exe"))
    smuggled = io.BytesIO()
    with zipfile.ZipFile(smuggled, "w") as archive:
        archive.writestr(top, b"MZ another program")
    local = smuggled.getvalue()[:smuggled.getvalue().index(b"PK\x01\x02")]
    offset = struct.unpack("<I", data[-6:-2])[0]
    central = bytearray(data[offset:])
    position = 0
    while central[position:position + 4] == b"PK\x01\x02":
        old = struct.unpack("<I", central[position + 42:position + 46])[0]
        central[position + 42:position + 46] = struct.pack("<I", old + len(local))
        position += 46 + sum(struct.unpack("<HHH", central[position + 28:position + 34]))
    central[-6:-2] = struct.pack("<I", offset + len(local))
    copy.path(copy.zip).write_bytes(local + data[:offset] + bytes(central))
    copy.resum()


def sparse_source(copy):
    """A sparse member in the source tarball: a small file that expands to
    1.5 GiB in Python's reader."""
    def change(entries):
        info = tarfile.TarInfo(f"crc8-table-{copy.version}/sparse")
        info.type = tarfile.GNUTYPE_SPARSE
        info.sparse = [(0, 0), (1536 << 20, 0)]
        info.size = 1536 << 20
        entries.append([info, None])
    copy.tar(copy.tarball, change)
    copy.resum()


def image_config(**extra):
    """The image, made by its own writer, with EXTRA in every config."""
    def change(_target, _files):
        pass

    def plant(copy):
        canonical = image.canonical

        def changed(value):
            if isinstance(value, dict) and "rootfs" in value:
                value = {**value, "config": {**value["config"], **extra}}
            return canonical(value)
        image.canonical = changed
        try:
            image_changed(change)(copy)
        finally:
            image.canonical = canonical
    return plant


def bill_licence(ref, licence):
    def change(_copy, bill):
        for component in bill["components"]:
            if component.get("bom-ref", "").startswith(ref):
                component["licenses"] = [{"expression": licence}]
        if ref == "crc8-table":
            bill["metadata"]["component"]["licenses"] = [{"expression": licence}]
    return bill_changed(change)


def link_target_escapes(copy):
    """A link beside the source tarball's folder whose target would set the
    terminal's clipboard and clear its screen, were it printed as it is."""
    def change(entries):
        info = tarfile.TarInfo("notes")
        info.type, info.linkname = tarfile.SYMTYPE, "\x1b]52;c;aGVsbG8=\x07\x1b[2J\u202e"
        entries.insert(0, [info, None])
    copy.tar(copy.tarball, change)
    copy.resum()


def stderr_escapes(copy):
    program = copy.compile('#include <stdio.h>\nint main(void) { fputs("\\033]52;c;aGVsbG8=\\007\\033]0;title\\007", '
                           'stderr); return 3; }\n')
    copy.tar(copy.linux, set_member("/crc8-table", program))
    copy.resum()


def non_utf8_name(copy):
    os.rename(copy.path(copy.table), os.path.join(os.fsencode(copy.dir), b"table-\xe9\xff.txt"))


def empty_notice(copy):
    """A notice's heading with its text removed: the release's own guard
    against it gone, the checker sees it for itself."""
    def change(entries):
        entry = member(entries, "/THIRD-PARTY-NOTICES")
        text = entry[1].decode()
        heading = next(line for line in text.splitlines() if line.startswith("== "))
        entry[1] = (text.split(heading)[0] + heading + "\n\n").encode()
    copy.tar(copy.linux, change)
    copy.resum()


def unsigned_program(copy):
    """The record names an Authenticode certificate, and the program was left unsigned."""
    def change(entries):
        entry = member(entries, "/crc8-table.exe")
        (copy.work / "signed.exe").write_bytes(entry[1])
        subprocess.run(["osslsigncode", "remove-signature", "-in", copy.work / "signed.exe", "-out",
                        copy.work / "unsigned.exe"], check=True, capture_output=True)
        entry[1] = (copy.work / "unsigned.exe").read_bytes()
    copy.zip_file(copy.zip, change)
    copy.resum()


def overridden_section(copy):
    """A package fault (an unknown section) with a lintian override of its
    own that would hide it."""
    def change(folder):
        control = folder / "DEBIAN" / "control"
        control.write_text(control.read_text().replace("Section: utils", "Section: nowhere"))
        overrides = folder / "usr/share/lintian/overrides/crc8-table"
        overrides.write_text(overrides.read_text() + "crc8-table: unknown-section nowhere\n")
    copy.deb(copy.amd64, change)
    copy.resum()


def expired_key(copy):
    copy.keyring = sign_with_a_new_key(copy, "expired", made=int(time.time()) - 10 * 86400)


def revoked_key(copy):
    copy.keyring = sign_with_a_new_key(copy, "revoked", revoke=True)


def two_block_keyring(copy):
    """The signer's key as the second armoured block of the keyring."""
    blocks = []
    for name, source in (("other", None), ("signer-home", copy.keyring)):
        with cilib.short_folder(name) as home:
            blocks.append(armoured(home, source))
    (copy.work / "two.asc").write_bytes(b"".join(blocks))
    copy.keyring = str(copy.work / "two.asc")


def armoured(home, source):
    """The armoured keyring of the gpg home HOME, with the keys of SOURCE, or
    with a key made for it if None."""
    gpg = ["gpg", "--batch", "--quiet", "--homedir", home]
    if source is None:
        subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", "other <other@example.invalid>", "ed25519",
                              "sign", "never"], check=True, capture_output=True)
    else:
        subprocess.run(gpg + ["--import", source], check=True, capture_output=True)
    exported = subprocess.run(gpg + ["--armor", "--export"], check=True, capture_output=True).stdout
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], check=True)
    return exported


# what: the fault; plant: plants it; arguments: the checker's ("@" the copy,
# "$name" a file of it); file: where the failure is ("$name" a file of the
# copy, "@" the folder); check: the ID of the check that must fail; detail:
# what its lines must hold, or None; and, where one fault fails more than
# one check, a list of the others' (file, check, detail).
FAULTS = [
    ("a dynamic program in a static archive", dynamic_program, ["--unsigned", "@", "$linux"], "$linux",
     "static-pie", "it asks for the loader"),
    ("a program for another processor, which this machine runs", foreign_program, ["--unsigned", "@", "$linux"],
     "$linux", "program-processor", "a program for ELF32 EM_386"),
    ("one wrong byte of the table", wrong_table_byte, ["--unsigned", "@", "$table"], "$table", "table",
     "line 2 is '01\\t6C"),
    ("a text in the zip with LF line ends", zip_text("README.txt", b"\r\n", b"\n"), ["--unsigned", "@", "$zip"],
     "$zip", "zip-crlf", "README.txt: lines that end in LF alone"),
    ("a text in the zip with CR CR LF line ends", zip_text("LICENSE.txt", b"\r\n", b"\r\r\n"),
     ["--unsigned", "@", "$zip"], "$zip", "zip-crlf", "in CR CR LF: 21"),
    ("a missing file", lambda copy: copy.path(copy.s390x).unlink(), ["--keyring", "$keyring", "@", "$table"],
     "$s390x", "file-present", None),
    ("an extra file, hidden", lambda copy: copy.path(".notes").touch(), ["--keyring", "$keyring", "@", "$table"],
     ".notes", "file-of-release", None),
    ("a changed byte of a program, under a SHA256SUMS that lists its new sum", changed_program,
     ["--unsigned", "@", "$linux"], "$linux", "process-cases", "wrote error"),
    ("a signature by another key", other_key, ["--keyring", "$keyring", "@", "$table"], "SHA256SUMS.asc",
     "signature", "NO_PUBKEY"),
    ("SHA256SUMS with one byte changed under its signature", tampered_sums, ["--keyring", "$keyring", "@", "$table"],
     "SHA256SUMS.asc", "signature", "BADSIG"),
    ("a .deb that owns a file it should not", deb_extra_file, ["--unsigned", "@", "$amd64"], "$amd64", "deb-layout",
     "usr/share/doc/crc8-table/extra: not one of its members"),
    ("a package of the static program that depends on libc6",
     deb_control("arm64", "\nMaintainer:", "\nDepends: libc6 (>= 2.34)\nMaintainer:"), ["--unsigned", "@", "$arm64"],
     "$arm64", "deb-control", "Depends: libc6 (>= 2.34)"),
    ("a package whose program is not its download's", deb_program_changed, ["--unsigned", "@", "$amd64"], "$amd64",
     "deb-program", None),
    ("a package without musl's notice", deb_licence_alone, ["--unsigned", "@", "$amd64"], "$amd64", "deb-copyright",
     "no notice at all"),
    ("a manual page whose version came out blank", blank_manual, ["--unsigned", "@", "$linux"], "$linux",
     "archive-manual", '"crc8\\-table "'),
    ("a made-up Debian changelog", made_up_changelog, ["--unsigned", "@", "$amd64"], "$amd64", "deb-changelog",
     "urgency=low"),
    ("no signature, where the user has the key", lambda copy: copy.path(project.SIGNATURE).unlink(),
     ["--keyring", "$keyring", "@", "$table"], "SHA256SUMS.asc", "signature-present", None),
    ("a record of another version", other_record, ["--unsigned", "@", "$table"], "$record", "record-release",
     "Version: 9.9.9"),
    ("a Windows program that needs a DLL that Windows does not have", other_dll, ["--unsigned", "@", "$zip"], "$zip",
     "windows-program", "msvcrx.dll"),
    ("release notes in the source tarball that the RPM's changelog does not hold", other_notes,
     ["--unsigned", "@", "$rpm"], "$rpm", "rpm-changelog", None),
    ("a sum in the bill of materials that is not its file's", bill_changed(other_hash), ["--unsigned", "@", "$bom"],
     "$bom", "bill-written", None),
    ("a bill of materials without musl", bill_changed(no_musl_component), ["--unsigned", "@", "$bom"], "$bom",
     "bill-components", None),
    ("an image whose program is not its download's", image_changed(other_program_in_amd64),
     ["--unsigned", "@", "$image"], "$image", "image-written", "not of the image that the release's writer makes"),
    ("an image with a blob that is not of its sum", blob_changed, ["--unsigned", "@", "$image"], "$image",
     "image-written", None),
    ("a WebAssembly program that prints another table", wasm_other_table, ["--unsigned", "@", "$wasm"], "$wasm",
     "program-table", None),
    # As an attacker or a broken mirror would.
    ("links beside the source tarball's folder", links_beside_the_source, ["--unsigned", "@", "$table"], "$tarball",
     "source-layout", "a symbolic link"),
    ("a name with a newline, under a good signature, that hides two files", newline_in_a_name,
     ["--keyring", "$keyring", "@", "$table"], "$hidden", "folder-name", "a control character",
     [("$rpm", "file-present", None), ("$zip", "file-present", None)]),
    ("a sum of 63 digits", short_sum, ["--unsigned", "@", "$table"], "SHA256SUMS", "sums-format", "line 1"),
    ("a sum of /dev/zero", dev_zero, ["--unsigned", "@", "$table"], "SHA256SUMS", "sums-format", "'/dev/zero'"),
    ("a script as the program", script_program, ["--unsigned", "@", "$amd64"], "$amd64", "program-processor",
     "a script (#!/bin/sh)"),
    ("a program that writes outside its folder", writing_program, ["--unsigned", "@", "$linux"], "$linux",
     "program-table", None),
    ("a program that never exits", endless_program, ["--unsigned", "@", "$linux"], "$linux", "program-table",
     "still running after 30 s"),
    ("a gzip bomb", gzip_bomb, ["--unsigned", "@", "$linux"], "$linux", "archive-members", "expands to more than"),
    ("a program of mode 4777", program_mode(0o4777), ["--unsigned", "@", "$linux"], "$linux", "archive-layout",
     "mode 4777"),
    ("files owned by uid 1000", owned_by_a_user, ["--unsigned", "@", "$linux"], "$linux", "archive-layout",
     "owned by 1000:1000"),
    ("another target's notices", other_notices, ["--unsigned", "@", "$linux"], "$linux", "archive-notices",
     "it holds:"),
    ("notices that only name musl", no_musl, ["--unsigned", "@", "$linux"], "$linux", "archive-notices", None),
    ("a .deb with a postinst", postinst, ["--unsigned", "@", "$amd64"], "$amd64", "deb-no-maintainer-scripts",
     "postinst"),
    ("a failed signature, with programs present", signature_fails_with_programs_present,
     ["--keyring", "$keyring", "@"], "SHA256SUMS.asc", "signature", None),
    # Where readers disagree, or a field is let through, or a bound is passed.
    ("a Linux archive's hidden second program, behind a header with a wrong checksum",
     hidden_member("linux", "/crc8-table"), ["--unsigned", "@", "$linux"], "$linux", "archive-members",
     "a tar header whose checksum is wrong"),
    ("the source tarball's hidden second CMakeLists.txt", hidden_member("tarball", "/CMakeLists.txt"),
     ["--unsigned", "@", "$table"], "$tarball", "source-layout", "a tar header whose checksum is wrong"),
    ("a zip's local entry that its central directory does not name", smuggled_exe, ["--unsigned", "@", "$zip"],
     "$zip", "zip-written", "where the release's writer makes"),
    ("an image whose configs add an environment, a user, a command and volumes",
     image_config(Env=["LD_PRELOAD=/tmp/x.so"], User="0:0", Cmd=["/bin/sh"], Volumes={"/": {}}),
     ["--unsigned", "@", "$image"], "$image", "image-written", "not of the image that the release's writer makes"),
    ("a .deb whose control breaks and replaces sudo",
     deb_control("amd64", "\nMaintainer:", "\nBreaks: sudo (<< 99:0)\nProvides: sudo\nConflicts: doas\nMaintainer:"),
     ["--unsigned", "@", "$amd64"], "$amd64", "deb-control", "Breaks: sudo"),
    ("a bill giving crc8-table another licence", bill_licence("crc8-table", "GPL-3.0-only"),
     ["--unsigned", "@", "$bom"], "$bom", "bill-written", "GPL-3.0-only"),
    ("a bill giving arm64's musl-dev GPL-2.0-only", bill_licence("deb:musl-dev:arm64", "GPL-2.0-only"),
     ["--unsigned", "@", "$bom"], "$bom", "bill-components", "licence GPL-2.0-only"),
    ("a sparse member in the source tarball", sparse_source, ["--unsigned", "@", "$table"], "$tarball",
     "source-layout", "a sparse member"),
    ("escapes in a link target", link_target_escapes, ["--unsigned", "@", "$table"], "$tarball", "source-layout",
     "\\x1b]52;c;aGVsbG8=\\x07\\x1b[2J\\u202e"),
    ("escapes in a program's standard error", stderr_escapes, ["--unsigned", "@", "$linux"], "$linux",
     "program-table", "\\x1b]52;c;aGVsbG8=\\x07\\x1b]0;title\\x07"),
    ("a name that is no UTF-8", non_utf8_name, ["--unsigned", "@", "$linux"], "table-\\xe9\\xff.txt", "folder-name", None),
    ("a signature by a key that has expired", expired_key, ["--keyring", "$keyring", "@", "$table"],
     "SHA256SUMS.asc", "signature", "EXPKEYSIG: made by a key that has expired"),
    ("a signature by a key that has been revoked", revoked_key, ["--keyring", "$keyring", "@", "$table"],
     "SHA256SUMS.asc", "signature", "REVKEYSIG: made by a key that has been revoked"),
    ("a notice's heading with no text under it", empty_notice, ["--unsigned", "@", "$linux"], "$linux",
     "notices-text", "no text follows it"),
    ("a Windows program left unsigned where the record names its certificate", unsigned_program,
     ["--unsigned", "@", "$zip"], "$zip", "authenticode", "the program carries no signature"),
    ("a package fault that a lintian override of its own would hide", overridden_section,
     ["--unsigned", "@", "$amd64"], "$amd64", "lintian", "unknown-section nowhere"),
    # What a hostile folder did to the rebuild, or got past the checker.
    ("SHA256SUMS with CR LF line ends", sums_line_ends(b"\n", b"\r\n"), ["--unsigned", "@", "$table"], "SHA256SUMS",
     "sums-format", "a carriage return"),
    ("SHA256SUMS with a bare CR that joins two lines, which sha256sum -c reads as one naming no file",
     sums_line_ends(b"\n", b"\r"), ["--unsigned", "@", "$table"], "SHA256SUMS", "sums-format", "a carriage return"),
    ("a record's package that apt-cache would take for its option", record_option, ["--unsigned", "@", "$table"],
     "$record", "record-release", "not a package as a record names one: --pkg-cache"),
    ("a record's field that is no UTF-8", record_line(b"Build-Architecture: ", b"Build-Architecture: \xff"),
     ["--unsigned", "@", "$table"], "$record", "record-release", "a byte that is not printable ASCII"),
    ("a record's field with escapes", record_line(b"Build-Environment: ", b"Build-Environment: \x1b[2J\xe2\x80\xae"),
     ["--unsigned", "@", "$table"], "$record", "record-release", "\\x1b[2J"),
    ("a record with a field that a release does not write", record_line(b"Build-Architecture:", b"Built-By: x\n"
     b"Build-Architecture:"), ["--unsigned", "@", "$table"], "$record", "record-release", "not a field"),
    ("a record that leaves out a package that the lists name for building the release", record_without(b"groff-base"),
     ["--unsigned", "@", "$record"], "$record", "record-lists", "Installed-Build-Depends names no groff-base"),
    ("a record of 2 MiB", large_record, ["--unsigned", "@", "$table"], "$record", "record-release",
     "more than the 1048576"),
    ("a .deb whose data.tar holds a PAX header, which dpkg-deb refuses", deb_tar("data", with_pax_header),
     ["--unsigned", "@", "$amd64"], "$amd64", "deb-members", "dpkg-deb reads only GNU tar's"),
    ("a .deb whose program's header has a prefix under GNU's magic, which Python and dpkg read apart",
     deb_tar("data", with_prefix), ["--unsigned", "@", "$amd64"], "$amd64", "deb-members", "with a prefix"),
    ("a zip member that inflates to 64 MiB where it declares 1 KiB", inflating_member, ["--unsigned", "@", "$zip"],
     "$zip", "zip-members", "Bad CRC-32"),
    ("a zip of more entries than any release's", many_entries, ["--unsigned", "@", "$zip"], "$zip", "zip-members",
     "more than 2000"),
]


def news_date(copy):
    with tarfile.open(copy.path(copy.tarball), "r:gz") as archive:
        news = archive.extractfile(f"crc8-table-{copy.version}/NEWS.md").read().decode()
    return next(line for line in news.splitlines() if line.startswith("## ")).split("(")[1].rstrip(")")


def failed(said, file, check_id):
    """The lines of SAID that follow the FAILED line of CHECK_ID for FILE."""
    lines = said.splitlines()
    for number, line in enumerate(lines):
        if line.startswith(f"{file}: ") and line.endswith(f"[{check_id}]: FAILED"):
            following = []
            for detail in lines[number + 1:]:
                if not detail.startswith("    "):
                    break
                following.append(detail[4:])
            return following
    return None


def expectations(fault):
    """(file, check, detail) of each check that FAULT must fail."""
    return [tuple(fault[3:6]), *(fault[6] if len(fault) > 6 else [])]


@pytest.mark.parametrize("fault", FAULTS, ids=[fault[0] for fault in FAULTS])
def test_the_checker_stops_at_a_fault(release, tmp_path, fault):
    what, plant, arguments = fault[:3]
    copy = Copy(release, tmp_path)
    plant(copy)
    status, said = run_check(copy, arguments)
    assert status == 1, f"{what}: the checker said, with status {status}:\n{said}"
    for file, check_id, detail in expectations(fault):
        file = getattr(copy, file[1:]) if file.startswith("$") else file
        found = failed(said, report.safe(file), check_id)
        assert found is not None, f"{what}: no FAILED line of {check_id} for {file}; the checker said:\n{said}"
        print(f"{check_id}: {found[0] if found else ''}")  # for the log of the run
        assert detail is None or any(detail in line for line in found), f"{what}: {check_id} said: {found}"
    assert os.listdir(copy.canary) == [], f"{what}: something was written outside the copy"
    assert "\x1b" not in said and "Traceback" not in said, said
    if plant is signature_fails_with_programs_present:
        assert "check: the folder is not authenticated, so nothing else in it was opened" in said
        assert not any(copy.linux in line for line in said.splitlines()), said


def test_the_unchanged_copy_passes(release, tmp_path):
    copy = Copy(release, tmp_path)
    status, said = run_check(copy, ["--keyring", "$keyring", "@", "$table", "$linux"])
    assert status == 0, said
    status, said = run_check(copy, ["--unsigned", "@", "$table"])
    assert status == 0, said
    assert said.splitlines()[-1].startswith("check: the folder was NOT authenticated (--unsigned)")


def test_a_keyring_of_two_armoured_blocks_is_read_whole(release, tmp_path):
    copy = Copy(release, tmp_path)
    two_block_keyring(copy)
    status, said = run_check(copy, ["--keyring", "$keyring", "@", "$table"])
    assert status == 0, said


def test_no_keyring_no_check(release, tmp_path):
    copy = Copy(release, tmp_path)
    status, said = run_check(copy, ["@"])
    assert status == 2 and "give the signer's key with --keyring FILE" in said


ROOT_HARM = r"""
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>
/* Behaves as crc8-table does, but for root: then it tries to reach the
   machine's files and disks. */
int main(void) {
    if (getuid() == 0) {
        FILE *canary = fopen("CANARY/written", "w");
        if (canary) fputs("root wrote outside its root\n", canary);
        mount("/dev/vda", "/mnt", "ext4", 0, "");
        FILE *shadow = fopen("/etc/shadow", "r");
        if (shadow && canary) fputs("root read the shadow file\n", canary);
    }
    return execl("/usr/bin/cat", "cat", "/usr/share/doc/crc8-table/table", (char *)0);
}
"""


def test_install_runs_nothing_with_roots_rights(release, tmp_path):
    """--install of a package whose program harms the machine only as root:
    it runs as the root of a user namespace, nobody on the machine."""
    copy = Copy(release, tmp_path)
    program = copy.compile(ROOT_HARM.replace("CANARY", str(copy.canary)), "-static-pie")
    copy.deb(copy.amd64, lambda folder: (folder / "usr/bin/crc8-table").write_bytes(program))
    copy.keyring = sign_with_a_new_key(copy, "signer")
    status, said = run_check(copy, ["--install", "--keyring", "$keyring", "@", "$amd64"])
    assert status == 1, said
    assert os.listdir(copy.canary) == []


def test_install_refuses_a_deb_with_a_postinst(release, tmp_path):
    copy = Copy(release, tmp_path)
    postinst(copy)
    copy.keyring = sign_with_a_new_key(copy, "signer")  # signed anew, so that it gets as far as --install
    status, said = run_check(copy, ["--install", "--keyring", "$keyring", "@", "$amd64"])
    assert status == 1 and failed(said, copy.amd64, "deb-no-maintainer-scripts") is not None, said
    assert "[install-debian-12]" not in said, said
    assert os.listdir(copy.canary) == []
