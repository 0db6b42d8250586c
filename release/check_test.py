# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checker's fault table: for each check, a small file or folder with
one fault planted, which must fail that check; and good ones, which must
pass. The programs are C, compiled here; the table that they print is
tests/check_table.golden's, and the sums are hashlib's, never the checker's."""

import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

import check
import image
import project
import tools

GOLDEN = project.GOLDEN_TABLE.read_bytes()
LABEL = "9.8.7"
TARGETS = {target.download: target for target in project.targets()}
HOST, ARM, WINDOWS = TARGETS["x86_64-linux"], TARGETS["aarch64-linux"], TARGETS["x86_64-windows"]

# Prints TABLE and says why, once, if it could not write it all.
PROGRAM = r"""
#include <errno.h>
#include <stdio.h>
#include <string.h>
static const char table[] = "%s";
int main(void) {
    fwrite(table, 1, sizeof table - 1, stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "crc8-table: write error: %%s\n", strerror(errno));
        return 1;
    }
    return 0;
}
"""
# The same, blind to its write errors.
CARELESS = PROGRAM.replace("fflush(stdout) != 0 || ferror(stdout)", "0")
# A Windows program that needs a library of its own, helper.dll.
NEEDS_HELPER = "int helper(void);\nint main(void) { return helper(); }\n"
# A WebAssembly module that imports one function from the module MODULE.
IMPORTS = '__attribute__((import_module("%s"), import_name("f"))) int f(int);\nint run(void) { return f(1); }\n'
# What a Linux download holds in its one folder, as cmake/download.cmake installs it.
DOWNLOAD = ["crc8-table", "LICENSE", "README.md", "NEWS.md", "crc8-table.1", "DOWNLOADS.md", "THIRD-PARTY-NOTICES"]
SPEC = """Name: crc8-table
Version: 9.8.7
Release: %s
Summary: x
License: none
%%description
x
%%install
install -D -m 755 %%{program} %%{buildroot}/usr/bin/crc8-table
%%files
/usr/bin/crc8-table
"""


def one_byte_changed(data):
    """DATA with the last digit of a row in its middle changed."""
    changed = bytearray(data)
    changed[data.index(b"\n", len(data) // 2) - 1] ^= 1
    return bytes(changed)


def compiled(folder, name, table, *flags, compiler="gcc", source=PROGRAM):
    (folder / f"{name}.c").write_text(source % "".join(f"\\x{byte:02x}" for byte in table) if table else source)
    subprocess.run([compiler, "-O2", *flags, "-o", folder / name, folder / f"{name}.c"], check=True)
    return folder / name


def tar_gz(path, members):
    """A gzipped tar at PATH of MEMBERS, (name, mode, bytes, or None for a folder)."""
    with tarfile.open(path, "w:gz") as archive:
        for name, mode, data in members:
            info = tarfile.TarInfo(name)
            info.mode, info.type = mode, tarfile.DIRTYPE if data is None else tarfile.REGTYPE
            info.size = len(data or b"")
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return path


class Planted:
    """The files that the cases plant their faults in, made once."""

    def __init__(self, folder):
        self.folder = folder
        self.good = compiled(folder, "good", GOLDEN, "-static-pie", "-s")
        self.wrong = compiled(folder, "wrong", one_byte_changed(GOLDEN), "-static-pie", "-s")
        self.careless = compiled(folder, "careless", GOLDEN, "-static-pie", "-s", source=CARELESS)
        self.dynamic = compiled(folder, "dynamic", GOLDEN, "-s")
        self.count = 0

    def work(self):
        self.count += 1
        path = self.folder / f"work-{self.count}"
        path.mkdir()
        return path

    def file(self, name, data):
        path = self.work() / name
        path.write_bytes(data)
        return path

    def exe(self, signed):
        """A Windows program, signed or not by a certificate of its own; and
        the certificate's SHA-256, as the record names it."""
        work = self.work()
        program = compiled(work, "crc8-table.exe", GOLDEN, compiler="x86_64-w64-mingw32-gcc")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", work / "key.pem",
                        "-out", work / "cert.pem", "-subj", "/CN=crc8-table test", "-days", "2"],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", work / "cert.pem", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        if signed:
            subprocess.run(["osslsigncode", "sign", "-certs", work / "cert.pem", "-key", work / "key.pem",
                            "-h", "sha256", "-in", program, "-out", work / "signed.exe"], check=True,
                           capture_output=True)
            (work / "signed.exe").replace(program)
        return program, hashlib.sha256(der).hexdigest()

    def exe_with_helper(self):
        work = self.work()
        compiled(work, "helper.dll", None, "-shared", compiler="x86_64-w64-mingw32-gcc",
                 source="int helper(void) { return 0; }\n")
        return compiled(work, "crc8-table.exe", None, f"-L{work}", "-l:helper.dll", compiler="x86_64-w64-mingw32-gcc",
                        source=NEEDS_HELPER).read_bytes()

    def wasm(self, module):
        """A WebAssembly module that imports from MODULE."""
        return compiled(self.work(), "crc8-table.wasm", None, "--target=wasm32", "-nostdlib", "-Wl,--no-entry",
                        "-Wl,--export=run", compiler="clang-14", source=IMPORTS % module)

    def download(self, modes):
        """A Linux download of the good program, its members' MODES by name."""
        top = f"crc8-table-{LABEL}-x86_64-linux"
        return tar_gz(self.work() / "download.tar.gz", [(top, 0o755, None)] + [
            (f"{top}/{name}", mode, self.good.read_bytes()) for name, mode in modes.items()])

    def rpm(self, release):
        """An .rpm of the good program, of the rpm release RELEASE."""
        work = self.work()
        (work / "crc8-table.spec").write_text(SPEC % release)
        subprocess.run(["rpmbuild", "-bb", "--define", f"_topdir {work}", "--define", f"program {self.good}",
                        "--define", "__os_install_post %{nil}", "--define", "debug_package %{nil}",
                        work / "crc8-table.spec"], check=True, capture_output=True)
        return next(work.glob("RPMS/*/*.rpm"))

    def oci(self):
        """An image layout tar, as the release writes one, of the good program for x86-64."""
        work = self.work()
        layer = io.BytesIO()
        with tarfile.open(fileobj=layer, mode="w") as archive:
            info = tarfile.TarInfo("crc8-table")
            info.mode, info.size = 0o755, len(self.good.read_bytes())
            archive.addfile(info, io.BytesIO(self.good.read_bytes()))
        image.write(work / "layout", LABEL, 0, [("amd64", gzip.compress(layer.getvalue(), mtime=0),
                                                 hashlib.sha256(layer.getvalue()).hexdigest())])
        with tarfile.open(work / "oci.tar", "w") as archive:
            for path in sorted((work / "layout").rglob("*")):
                archive.add(path, path.relative_to(work / "layout").as_posix(), recursive=False)
        return work / "oci.tar"

    def record(self, drop=None, wrong=None):
        """The record of a folder of every file of the release, each a line of text: whole, or its list DROP
        of sums short of its first file, or its list WRONG with a wrong first sum. Its sums are coreutils'."""
        work = self.work()
        names = [name for name in project.release_files(LABEL) if not name.endswith((".buildinfo", ".cdx.json"))]
        lines = ["Format: 1.0", "Source: crc8-table", f"Version: {LABEL}", "Build-Architecture: amd64"]
        for field, tool in (("Checksums-Md5", "md5sum"), ("Checksums-Sha1", "sha1sum"),
                            ("Checksums-Sha256", "sha256sum")):
            sums = []
            for name in names:
                (work / name).write_text(f"{name}\n")
                digest = subprocess.run([tool, name], cwd=work, capture_output=True, text=True, check=True).stdout
                sums.append(f" {digest.split()[0]} {len(name) + 1} {name}")
            sums = sums[1:] if field == drop else sums
            sums[0] = sums[0].replace(sums[0][1], "0" if sums[0][1] != "0" else "1", 1) if field == wrong else sums[0]
            lines += [f"{field}:", *sums]
        lines += ["Installed-Build-Depends:", " g++ (= 4:12.2.0-3)"]
        (work / f"crc8-table-{LABEL}.buildinfo").write_text("\n".join(lines) + "\n")
        return work / f"crc8-table-{LABEL}.buildinfo"

    def deb(self, control):
        """A .deb of the good program whose control file is CONTROL."""
        root = self.work() / "root"
        (root / "DEBIAN").mkdir(parents=True)
        (root / "DEBIAN" / "control").write_text(control)
        (root / "usr" / "bin").mkdir(parents=True)
        (root / "usr" / "bin" / "crc8-table").write_bytes(self.good.read_bytes())
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, root.with_suffix(".deb")], check=True,
                       capture_output=True)
        return root.with_suffix(".deb")


@pytest.fixture(scope="session")
def planted(tmp_path_factory):
    return Planted(tmp_path_factory.mktemp("planted"))


RECORD = f"""Format: 1.0
Source: crc8-table
Version: 1.0.0
Checksums-Sha256:
 {"a" * 64} 3 crc8-table-{LABEL}-table.txt
"""
CONTROL = "Package: crc8-table\nVersion: 9.8.7\nArchitecture: amd64\nMaintainer: nobody\nDescription: x\n"
BILL = {"bomFormat": "CycloneDX", "specVersion": "1.6",
        "components": [{"type": "file", "name": "a.tar.gz", "hashes": [{"alg": "SHA-256", "content": "a" * 64}]}]}
MINGW_COPYRIGHT = Path("/usr/share/doc/mingw-w64-common/copyright")

# Each case: the check, and what it is given, made of the planted files.
FAULTS = {
    "a wrong byte in the program's table": ("program-table", lambda made: (made.wrong, HOST)),
    "a program for another processor": ("program-processor", lambda made: (made.good.read_bytes(), ARM)),
    "a dynamic program": ("static-pie", lambda made: (made.dynamic.read_bytes(),)),
    "an exe without the record's signature": ("authenticode", lambda made: (made.exe(False)[0], "a" * 64,
                                                                            made.work())),
    "an exe signed by another certificate": ("authenticode", lambda made: (made.exe(True)[0], "a" * 64, made.work())),
    "a signed exe, where the record names none": ("authenticode", lambda made: (made.exe(True)[0], None,
                                                                                made.work())),
    "musl's notices missing": ("notices", lambda made: (Path("/usr/share/doc/musl/copyright").read_bytes(), HOST)),
    "an invalid bill": ("bill", lambda made: (made.file("x.cdx.json", json.dumps({**BILL, "components": {}}).encode()),
                                              {})),
    "a bill with another sum": ("bill", lambda made: (made.file("x.cdx.json", json.dumps(BILL).encode()),
                                                      {"a.tar.gz": "b" * 64})),
    "a .deb whose control lintian finds wrong": ("lintian", lambda made: (made.deb(CONTROL),)),
    "a .deb of another architecture": ("deb-package", lambda made: (made.deb(CONTROL), ARM, LABEL,
                                                                    made.good.read_bytes())),
    "a table with a wrong byte": ("table", lambda made: (made.file("table.txt", one_byte_changed(GOLDEN)),)),
    "a record of another version": ("record", lambda made: (made.file(f"crc8-table-{LABEL}.buildinfo",
                                                                      RECORD.encode()), LABEL)),
    "a record without the MD5 sum of a file": ("record", lambda made: (made.record(drop="Checksums-Md5"), LABEL)),
    "a record with a wrong SHA-1 sum": ("record", lambda made: (made.record(wrong="Checksums-Sha1"), LABEL)),
    "a source tarball of two folders": ("source-tarball", lambda made: (tar_gz(made.work() / "source.tar.gz", [
        (f"crc8-table-{LABEL}/CMakeLists.txt", 0o644, b""), ("other/CMakeLists.txt", 0o644, b"")]), LABEL)),
    "a download short of its texts, its program writable by all": (
        "archive-layout", lambda made: (made.download({"crc8-table": 0o777}), HOST, LABEL)),
    "a program that ignores write errors": ("process-cases", lambda made: (made.careless, HOST)),
    "a Windows program that needs a library of its own": ("windows-program", lambda made: (made.exe_with_helper(),)),
    "a WebAssembly program that imports from outside WASI": ("wasm-program", lambda made: (made.wasm("env"),)),
    "an .rpm of another release": ("rpm-package", lambda made: (made.rpm(2), HOST, LABEL, made.good.read_bytes())),
    "an .rpm that rpmlint finds wrong": ("rpmlint", lambda made: (made.rpm(1),)),
    "an image of another program": ("image", lambda made: (made.oci(), {HOST: made.dynamic.read_bytes()},
                                                           made.work())),
}
PASSES = {
    "a good program prints the table": ("program-table", lambda made: (made.good, HOST)),
    "a good program passes the process cases": ("process-cases", lambda made: (made.good, HOST)),
    "a Windows program prints the table under Wine": ("program-table", lambda made: (made.exe(False)[0], WINDOWS)),
    "a good program is of its processor": ("program-processor", lambda made: (made.good.read_bytes(), HOST)),
    "a good program is static-pie": ("static-pie", lambda made: (made.good.read_bytes(),)),
    "an exe signed by the record's certificate": ("authenticode", lambda made: (*made.exe(True), made.work())),
    "an unsigned exe, where the record names none": ("authenticode", lambda made: (made.exe(False)[0], None,
                                                                                   made.work())),
    "a .deb of the download's program": ("deb-package", lambda made: (made.deb(CONTROL), HOST, LABEL,
                                                                      made.good.read_bytes())),
    "MinGW-w64's notices": ("notices", lambda made: (MINGW_COPYRIGHT.read_bytes(), WINDOWS)),
    "a bill that gives the sum": ("bill", lambda made: (made.file("x.cdx.json", json.dumps(BILL).encode()),
                                                        {"a.tar.gz": "a" * 64})),
    "the table": ("table", lambda made: (made.file("table.txt", GOLDEN),)),
    "a whole record": ("record", lambda made: (made.record(), LABEL)),
    "a download as the release makes it": ("archive-layout", lambda made: (made.download(
        {name: 0o755 if name == "crc8-table" else 0o644 for name in DOWNLOAD}), HOST, LABEL)),
    "a WebAssembly program that imports from WASI": ("wasm-program", lambda made: (
        made.wasm("wasi_snapshot_preview1"),)),
    "an .rpm of the download's program": ("rpm-package", lambda made: (made.rpm(project.rpm_release()), HOST, LABEL,
                                                                       made.good.read_bytes())),
    "an image of the download's program": ("image", lambda made: (made.oci(), {HOST: made.good.read_bytes()},
                                                                  made.work())),
}


def run_check(check_id, args):
    found = check.Findings()
    found.run("the file", check_id, *args)
    print("\n".join(found.lines))
    return [failed for failed, _ in found.failed], "\n".join(found.lines)


@pytest.mark.parametrize("case", FAULTS)
def test_a_planted_fault_fails_its_check(case, planted):
    check_id, given = FAULTS[case]
    failed, said = run_check(check_id, given(planted))
    assert failed == [check_id], said
    assert f"[{check_id}]: FAILED" in said and "the check broke" not in said, said


@pytest.mark.parametrize("case", PASSES)
def test_a_good_file_passes(case, planted):
    check_id, given = PASSES[case]
    failed, said = run_check(check_id, given(planted))
    assert failed == [], said


# --- The whole checker, on small signed folders -------------------------------

class Keys:
    """Two throwaway signing keys, the release's and another's."""

    def __init__(self, folder):
        self.home = folder / "gnupg"
        self.home.mkdir(mode=0o700)
        for name in ("release", "other"):
            self.gpg("--passphrase", "", "--quick-gen-key", f"{name} <{name}@example.org>", "ed25519", "sign", "never")
        self.public, self.binary, self.both = folder / "release.asc", folder / "release.gpg", folder / "both.gpg"
        self.public.write_bytes(self.gpg("--armor", "--export", "release@example.org"))
        self.binary.write_bytes(self.gpg("--export", "release@example.org"))
        self.both.write_bytes(self.gpg("--export"))
        (folder / "other.gpg").write_bytes(self.gpg("--export", "other@example.org"))

    def fingerprint(self, who):
        listed = self.gpg("--with-colons", "--fingerprint", f"{who}@example.org").decode()
        return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))

    def gpg(self, *words):
        return subprocess.run(["gpg", "--homedir", self.home, "--batch", "--quiet", *words], check=True,
                              capture_output=True).stdout

    def sign(self, folder, who="release"):
        self.gpg("--yes", "--local-user", f"{who}@example.org", "--armor", "--detach-sign",
                 "--output", folder / project.SIGNATURE, folder / project.SUMS)


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    made = Keys(tmp_path_factory.mktemp("keys"))
    yield made
    subprocess.run(["gpgconf", "--homedir", made.home, "--kill", "gpg-agent"], check=False)  # none left behind


def signed_folder(folder, keys, who="release", record_text=None):
    """A release folder of every file's name, each but the table (and the
    record, given RECORD_TEXT) a line of text, with SHA256SUMS and its
    signature."""
    folder.mkdir()
    for name in project.release_files(LABEL):
        (folder / name).write_bytes(GOLDEN if name.endswith("-table.txt") else f"{name}\n".encode())
    if record_text:
        (folder / f"crc8-table-{LABEL}.buildinfo").write_text(record_text)
    (folder / project.SUMS).write_text("".join(f"{hashlib.sha256((folder / name).read_bytes()).hexdigest()}  {name}\n"
                                               for name in project.release_files(LABEL)))
    keys.sign(folder, who)
    return folder


def tamper_sums(folder):
    sums = folder / project.SUMS
    sums.write_bytes(sums.read_bytes().replace(b"0", b"1", 1))


def add_file(folder):
    (folder / "extra.txt").write_text("a file that SHA256SUMS does not name\n")


def tamper_file(folder):
    table = folder / f"{project.NAME}-{LABEL}-table.txt"
    table.write_bytes(table.read_bytes() + b"\n")


FOLDER_FAULTS = {
    "a bad signature": ("signature", "release", tamper_sums),
    "an unknown signature": ("signature", "other", None),
    "a tampered sum": ("sums", "release", tamper_file),
    "a file that the sums do not name": ("sums", "release", add_file),
}


@pytest.mark.parametrize("case", FOLDER_FAULTS)
def test_a_planted_fault_in_a_folder_fails_its_check(case, keys, tmp_path, capsys):
    check_id, who, tamper = FOLDER_FAULTS[case]
    folder = signed_folder(tmp_path / "dist", keys, who)
    if tamper:
        tamper(folder)
    assert check.check(folder, keys.public) == 1
    said = capsys.readouterr().out
    assert re.search(rf"^\S+: .* \[{check_id}\]: FAILED$", said, re.M), said
    assert re.search(rf"^  {check_id}  ", said, re.M), said


@pytest.mark.parametrize("keyring", ["public", "binary"])
def test_a_good_signature_and_sums_pass(keyring, keys, tmp_path, capsys):
    check.check(signed_folder(tmp_path / "dist", keys), getattr(keys, keyring))
    said = capsys.readouterr().out
    assert "[signature]: passed" in said and "[sums]: passed" in said and "[table]: passed" in said


def test_nothing_but_the_sums_and_signature_is_read_before_the_signature_is_accepted(keys, tmp_path):
    folder = signed_folder(tmp_path / "dist", keys, "other")
    trace = tmp_path / "trace"
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file,%desc", "-o", trace, sys.executable, "-c",
                           "import sys, check; from pathlib import Path; sys.exit(check.check(Path(sys.argv[1]), "
                           "Path(sys.argv[2])))", folder, keys.public],
                          cwd=project.RELEASE_DIR, check=False, capture_output=True, text=True)
    assert done.returncode == 1 and "[signature]: FAILED" in done.stdout, done.stdout + done.stderr
    # Each line's strings, as strace quotes them (a \" inside one is a quote of the data); the
    # program's own arguments aside.
    touched = {Path(path) for line in trace.read_text().splitlines() if "execve(" not in line
               for path in re.findall(r'"((?:[^"\\]|\\.)*)"', line) if path.startswith(str(folder))}
    assert touched == {folder / project.SUMS, folder / project.SIGNATURE}


def test_the_record_names_the_signer(keys, tmp_path, capsys):
    """A keyring of several keys: the folder signed by one, its record naming another, is refused."""
    folder = signed_folder(tmp_path / "dist", keys, "other", f"Signing-Key: {keys.fingerprint('release')}\n")
    assert check.check(folder, keys.both) == 1
    said = capsys.readouterr().out
    assert re.search(rf"the record names the signing key {keys.fingerprint('release')}, and SHA256SUMS.asc is by "
                     rf"the key {keys.fingerprint('other')} \[signature\]: FAILED$", said, re.M), said
    folder = signed_folder(tmp_path / "good", keys, "other", f"Signing-Key: {keys.fingerprint('other')}\n")
    check.check(folder, keys.both)
    assert "[signature]: passed" in capsys.readouterr().out


@pytest.mark.parametrize("name", ["release.gpg", "./release.gpg", "keys/release.gpg", "absolute"])
def test_the_keyring_named_is_the_file_used(keys, tmp_path, monkeypatch, capsys, name):
    """However it is named, the keyring is the file that the name names, never one of ~/.gnupg, where the
    other key lies under the same name."""
    (tmp_path / "home" / ".gnupg").mkdir(parents=True)
    (tmp_path / "home" / ".gnupg" / "release.gpg").write_bytes((keys.binary.parent / "other.gpg").read_bytes())
    (tmp_path / "keys").mkdir()
    (tmp_path / "keys" / "release.gpg").write_bytes(keys.binary.read_bytes())
    folder = signed_folder(tmp_path / "dist", keys)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.delenv("GNUPGHOME", raising=False)
    monkeypatch.chdir(tmp_path if name.startswith("keys/") else tmp_path / "keys")
    named = str(tmp_path / "keys" / "release.gpg") if name == "absolute" else name
    check.main(["--keyring", named, str(folder)])
    assert "[signature]: passed" in capsys.readouterr().out
    (tmp_path / "keys" / "release.gpg").write_bytes((keys.binary.parent / "other.gpg").read_bytes())
    (tmp_path / "home" / ".gnupg" / "release.gpg").write_bytes(keys.binary.read_bytes())
    assert check.main(["--keyring", named, str(folder)]) == 1
    assert "[signature]: FAILED" in capsys.readouterr().out


@pytest.mark.parametrize("keyring, said", [
    ("missing.gpg", "check: {}: No such file or directory\n"),
    ("a-folder", "check: {}: Is a directory\n"),
    ("cut.asc", "SHA256SUMS.asc: gpg could not read the armoured keys of {} [signature]: FAILED\n"),
])
def test_a_bad_keyring_is_refused_in_words(keys, tmp_path, capsys, keyring, said):
    """As the checker's command runs: in a few lines, with status 1."""
    (tmp_path / "a-folder").mkdir()
    (tmp_path / "cut.asc").write_bytes(keys.public.read_bytes()[:200])
    folder = signed_folder(tmp_path / "dist", keys)
    assert tools.main("check", check.main, ["--keyring", str(tmp_path / keyring), str(folder)]) == 1
    out, err = capsys.readouterr()
    assert said.format(tmp_path / keyring) in out + err, out + err
    assert "Traceback" not in out + err and len((out + err).splitlines()) < 10, out + err


def test_a_reader_that_stops_early_ends_it_quietly():
    """A reader that reads nothing and is gone before the checker writes."""
    done = subprocess.run(["bash", "-c", f"{project.RELEASE_DIR / 'check.py'} --list-checks | true"],
                          capture_output=True, text=True, check=False)
    assert done.stderr == ""


@pytest.mark.parametrize("argv", [[], ["--keyring"], ["--keyring", "key.asc"], ["dist"], ["--unsigned", "dist"]])
def test_it_refuses_without_a_keyring_and_a_folder(argv, capsys):
    assert check.main(argv) == 2
    assert len(capsys.readouterr().err.splitlines()) == 1


def test_it_refuses_to_run_as_root(monkeypatch, capsys):
    monkeypatch.setattr(os, "geteuid", lambda: 0)
    assert check.main(["--keyring", "key.asc", "dist"]) == 2
    assert "ordinary user" in capsys.readouterr().err


def test_docs_list_the_checks_as_list_checks_prints_them(capsys):
    check.main(["--list-checks"])
    listed = capsys.readouterr().out.splitlines()
    rows = re.findall(r"^\| `([a-z-]+)` \| (.*) \|$", (project.PROJECT_DIR / "docs" / "checker.md").read_text(), re.M)
    assert [f"{check_id}\t{text}" for check_id, text in rows] == listed
