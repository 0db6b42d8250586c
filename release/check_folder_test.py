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
import subprocess
import sys
import tarfile
import zipfile

import pytest

import members
import oci
import project

CHECK = project.RELEASE_DIR / "check.py"


class Copy:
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
    done = subprocess.run([sys.executable, CHECK, *arguments], capture_output=True, text=True, timeout=900)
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


def sign_with_a_new_key(copy, name):
    """Signs the copy's SHA256SUMS with a key made for it, and returns the
    file of that key's public half."""
    home = copy.work / name
    home.mkdir(mode=0o700)
    gpg = ["gpg", "--batch", "--quiet", "--homedir", home]
    subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", f"{name} <{name}@example.invalid>", "ed25519",
                          "sign", "never"], check=True, capture_output=True)
    subprocess.run(gpg + ["--yes", "--armor", "--detach-sign", "--output", copy.path(project.SIGNATURE),
                          copy.path(project.SUMS)], check=True, capture_output=True)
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


def no_musl_component(copy, bill):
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
                         for name in oci.FILES}
            change(target, files)
            images.append((target, files))
        copy.path(copy.image).write_bytes(oci.archive(copy.version, epoch, images)[0])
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


def signature_fails_with_programs_present(copy):
    writing_program(copy)
    other_key(copy)


# what: the fault; plant: plants it; arguments: the checker's ("@" the copy,
# "$name" a file of it); expected: a line of the checker's report.
FAULTS = [
    ("a dynamic program in a static archive", dynamic_program, ["--unsigned", "@", "$linux"],
     "{linux}: its program is static-pie: FAILED"),
    ("a program for another processor, which this machine runs", foreign_program, ["--unsigned", "@", "$linux"],
     "{linux}: its program is for x86_64: FAILED"),
    ("one wrong byte of the table", wrong_table_byte, ["--unsigned", "@", "$table"],
     "{table}: is the table: FAILED"),
    ("a text in the zip with LF line ends", zip_text("README.txt", b"\r\n", b"\n"), ["--unsigned", "@", "$zip"],
     "{zip}: README.txt ends its lines in one CR and LF: FAILED"),
    ("a text in the zip with CR CR LF line ends", zip_text("LICENSE.txt", b"\r\n", b"\r\r\n"),
     ["--unsigned", "@", "$zip"], "{zip}: LICENSE.txt ends its lines in one CR and LF: FAILED"),
    ("a missing file", lambda copy: copy.path(copy.s390x).unlink(), ["--keyring", "$keyring", "@", "$table"],
     "{s390x}: is in the folder: FAILED"),
    ("an extra file, hidden", lambda copy: copy.path(".notes").touch(), ["--keyring", "$keyring", "@", "$table"],
     ".notes: belongs to the release: FAILED"),
    ("a changed byte of a program, under a SHA256SUMS that lists its new sum", changed_program,
     ["--unsigned", "@", "$linux"], "{linux}: its program passes the process cases: FAILED"),
    ("a signature by another key", other_key, ["--keyring", "$keyring", "@", "$table"],
     "SHA256SUMS.asc: a good signature of SHA256SUMS by a key of the keyring: FAILED"),
    ("SHA256SUMS with one byte changed under its signature", tampered_sums, ["--keyring", "$keyring", "@", "$table"],
     "SHA256SUMS.asc: a good signature of SHA256SUMS by a key of the keyring: FAILED"),
    ("a .deb that owns a file it should not", deb_extra_file, ["--unsigned", "@", "$amd64"],
     "{amd64}: holds exactly its files, of their modes and owner: FAILED"),
    ("a package of the static program that depends on libc6",
     deb_control("arm64", "\nMaintainer:", "\nDepends: libc6 (>= 2.34)\nMaintainer:"), ["--unsigned", "@", "$arm64"],
     "{arm64}: depends on no other package: FAILED"),
    ("a package whose program is not its download's", deb_program_changed, ["--unsigned", "@", "$amd64"],
     "{amd64}: its program is the one of the x86_64-linux download, byte for byte: FAILED"),
    ("a package without musl's notice", deb_licence_alone, ["--unsigned", "@", "$amd64"],
     "{amd64}: its copyright carries the notices of its program's link: FAILED"),
    ("a manual page whose version came out blank", blank_manual, ["--unsigned", "@", "$linux"],
     "{linux}: its manual page is of version {version}, dated {date}: FAILED"),
    ("a made-up Debian changelog", made_up_changelog, ["--unsigned", "@", "$amd64"],
     "{amd64}: its changelog is what the release notes give: FAILED"),
    ("no signature, where the user has the key", lambda copy: copy.path(project.SIGNATURE).unlink(),
     ["--keyring", "$keyring", "@", "$table"], "SHA256SUMS.asc: is in the folder: FAILED"),
    ("a record of another version", other_record, ["--unsigned", "@", "$table"],
     "{record}: names the release that its file name gives, and what built it: FAILED"),
    ("a Windows program that needs a DLL that Windows does not have", other_dll, ["--unsigned", "@", "$zip"],
     "{zip}: its program is for 64-bit x86 Windows and needs only what Windows has: FAILED"),
    ("release notes in the source tarball that the RPM's changelog does not hold", other_notes,
     ["--unsigned", "@", "$rpm"], "{rpm}: its changelog is what the release notes give: FAILED"),
    ("a sum in the bill of materials that is not its file's", bill_changed(other_hash), ["--unsigned", "@", "$bom"],
     "{bom}: lists every file with its sum, what each holds, and each program's link: FAILED"),
    ("a bill of materials without musl", bill_changed(no_musl_component), ["--unsigned", "@", "$bom"],
     "{bom}: lists every file with its sum, what each holds, and each program's link: FAILED"),
    ("an image whose program is not its download's", image_changed(other_program_in_amd64),
     ["--unsigned", "@", "$image"],
     "{image}: an image of every Linux processor's download, every blob of its sum: FAILED"),
    ("an image with a blob that is not of its sum", blob_changed, ["--unsigned", "@", "$image"],
     "{image}: an image of every Linux processor's download, every blob of its sum: FAILED"),
    ("a WebAssembly program that prints another table", wasm_other_table, ["--unsigned", "@", "$wasm"],
     "{wasm}: its program prints the table: FAILED"),
    # As an attacker or a broken mirror would.
    ("links beside the source tarball's folder", links_beside_the_source, ["--unsigned", "@", "$table"],
     "{tarball}: one folder of files, its release notes of this version: FAILED"),
    ("a name with a newline, under a good signature", newline_in_a_name, ["--keyring", "$keyring", "@"],
     "{hidden!r}: is a plain file name: FAILED"),
    ("two files hidden by that name", newline_in_a_name, ["--keyring", "$keyring", "@"],
     "{rpm}: is in the folder: FAILED"),
    ("a sum of 63 digits", short_sum, ["--unsigned", "@", "$table"],
     "SHA256SUMS: lists a SHA-256 sum of each file, one a line: FAILED"),
    ("a sum of /dev/zero", dev_zero, ["--unsigned", "@", "$table"],
     "SHA256SUMS: lists a SHA-256 sum of each file, one a line: FAILED"),
    ("a script as the program", script_program, ["--unsigned", "@", "$amd64"],
     "{amd64}: its program is for amd64: FAILED"),
    ("a program that writes outside its folder", writing_program, ["--unsigned", "@", "$linux"],
     "{linux}: its program prints the table: FAILED"),
    ("a program that never exits", endless_program, ["--unsigned", "@", "$linux"],
     "{linux}: its program prints the table: FAILED"),
    ("a gzip bomb", gzip_bomb, ["--unsigned", "@", "$linux"], "{linux}: its members can be read: FAILED"),
    ("a program of mode 4777", program_mode(0o4777), ["--unsigned", "@", "$linux"],
     "{linux}: holds exactly its folder crc8-table-{version}-x86_64-linux/ and files, of their modes and owner: FAILED"),
    ("files owned by uid 1000", owned_by_a_user, ["--unsigned", "@", "$linux"],
     "{linux}: holds exactly its folder crc8-table-{version}-x86_64-linux/ and files, of their modes and owner: FAILED"),
    ("another target's notices", other_notices, ["--unsigned", "@", "$linux"],
     "{linux}: THIRD-PARTY-NOTICES holds exactly the notices of x86_64-linux's link: FAILED"),
    ("notices that only name musl", no_musl, ["--unsigned", "@", "$linux"],
     "{linux}: THIRD-PARTY-NOTICES holds exactly the notices of x86_64-linux's link: FAILED"),
    ("a .deb with a postinst", postinst, ["--unsigned", "@", "$amd64"],
     "{amd64}: has no maintainer scripts, only its control file and sums: FAILED"),
    ("a failed signature, with programs present", signature_fails_with_programs_present,
     ["--keyring", "$keyring", "@"], "check: the folder is not authenticated, so nothing else in it was opened"),
]


def news_date(copy):
    with tarfile.open(copy.path(copy.tarball), "r:gz") as archive:
        news = archive.extractfile(f"crc8-table-{copy.version}/NEWS.md").read().decode()
    return next(line for line in news.splitlines() if line.startswith("## ")).split("(")[1].rstrip(")")


@pytest.mark.parametrize("what, plant, arguments, expected", FAULTS, ids=[fault[0] for fault in FAULTS])
def test_the_checker_stops_at_a_fault(release, tmp_path, what, plant, arguments, expected):
    copy = Copy(release, tmp_path)
    expected = expected.format(**vars(copy), date=news_date(copy))
    plant(copy)
    status, said = run_check(copy, arguments)
    assert status == 1 and expected in said.splitlines(), f"{what}: the checker said, with status {status}:\n{said}"
    assert os.listdir(copy.canary) == [], f"{what}: something was written outside the copy"
    if plant is signature_fails_with_programs_present:
        assert not any(copy.linux in line for line in said.splitlines()), said


def test_the_unchanged_copy_passes(release, tmp_path):
    copy = Copy(release, tmp_path)
    status, said = run_check(copy, ["--keyring", "$keyring", "@", "$table", "$linux"])
    assert status == 0, said
    status, said = run_check(copy, ["--unsigned", "@", "$table"])
    assert status == 0, said
    assert said.splitlines()[-1].startswith("check: the folder was NOT authenticated (--unsigned)")


def test_no_keyring_no_check(release, tmp_path):
    copy = Copy(release, tmp_path)
    status, said = run_check(copy, ["@"])
    assert status == 2 and "give the signer's key with --keyring FILE" in said


@pytest.mark.skipif(os.geteuid() != 0, reason="--install runs as root; CI runs this test as root")
def test_install_refuses_a_deb_with_a_postinst(release, tmp_path):
    copy = Copy(release, tmp_path)
    os.chmod(tmp_path, 0o755)  # the ordinary user's part reads the copy
    postinst(copy)
    # signed anew, so that root takes it as far as the installation
    copy.keyring = sign_with_a_new_key(copy, "signer")
    status, said = run_check(copy, ["--install", "--keyring", "$keyring", "@", "$amd64"])
    installed = said.split("== installed as root")[-1]
    assert status == 1 and f"{copy.amd64}: has no maintainer scripts: FAILED" in installed, said
    assert "piuparts" not in installed, said
    assert os.listdir(copy.canary) == []
