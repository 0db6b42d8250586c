# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A release folder's names, SHA256SUMS, copies and signature."""

import hashlib
import os
import subprocess
import time

import pytest

import folder
import kind_cases
import kinds
import project
from report import Failed, Findings

SUM = "0123456789abcdef" * 4


@pytest.mark.parametrize("name, problem", [
    ("crc8-table-1.2.0.tar.gz", None),
    ("ZIP\nRPM", "a control character"),
    ("a\tb", "a control character"),
    ("../SHA256SUMS", "a / in the name"),
    ("/dev/zero", "a / in the name"),
    ("-rf", "starts with -"),
    ("..", "not a file's name"),
    ("", "an empty name"),
])
def test_name_problem(name, problem):
    found = folder.name_problem(name)
    assert (found is None) if problem is None else (problem in found)


@pytest.mark.parametrize("text, problem", [
    (f"{SUM}  a.tar.gz\n", None),
    (f"{SUM[:63]}  a.tar.gz\n", "line 1 is not a SHA-256 sum"),  # a digit short
    (f"{SUM}0  a.tar.gz\n", "line 1 is not a SHA-256 sum"),
    (f"{SUM.upper()}  a.tar.gz\n", "line 1 is not a SHA-256 sum"),
    (f"{SUM} a.tar.gz\n", "line 1 is not a SHA-256 sum"),
    (f"{SUM} *a.tar.gz\n", "line 1 is not a SHA-256 sum"),
    (f"{SUM}  a.tar.gz\n{SUM}  /dev/zero\n", "line 2 names '/dev/zero'"),
    (f"{SUM}  a.tar.gz\n{SUM}  a.tar.gz\n", "line 2 names a.tar.gz a second time"),
    (f"{SUM}  -a\n", "starts with -"),
    (f"{SUM}  a.tar.gz", "the last line does not end"),
    (f"{SUM}  a.tar.gz\n\n", "line 2 is not a SHA-256 sum"),
    (f"{SUM}  a.tar.gz\r\n", "a carriage return at byte 74"),
    # one line to sha256sum -c, which names no file with it: two files unchecked
    (f"{SUM}  a.tar.gz\r{SUM}  b.tar.gz\n", "a carriage return at byte 74"),
    (f"{SUM}  a\xff.tar.gz\n", "a byte that is no UTF-8"),
])
def test_sums_lines_are_strict(text, problem):
    data = text.encode("latin-1") if "\xff" in text else text.encode()
    if problem is None:
        assert folder.parse_sums(data) == {"a.tar.gz": SUM}
    else:
        with pytest.raises(Failed) as failure:
            folder.parse_sums(data)
        assert any(problem in line for line in failure.value.detail)


def test_copy_out_takes_regular_files_alone(tmp_path):
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    out.mkdir()
    (source / "file").write_bytes(b"data")
    os.symlink("/etc/passwd", source / "link")
    os.mkfifo(source / "fifo")  # opened without waiting for a writer
    (source / "big").write_bytes(b"x" * 101)
    assert folder.copy_out(source, "file", out / "file") == hashlib.sha256(b"data").hexdigest()
    assert (out / "file").read_bytes() == b"data"
    for name, problem in (("link", "a symbolic link"), ("fifo", "not a regular file"),
                          ("missing", "cannot be opened")):
        with pytest.raises(Failed, match=problem):
            folder.copy_out(source, name, out / name)
        assert not (out / name).exists()
    with pytest.raises(Failed, match="more than 100 bytes"):
        folder.copy_out(source, "big", out / "big", limit=100)


def test_crc24_of_the_check_string():
    # OpenPGP's armour CRC-24: the catalogue's CRC-24/OPENPGP checks 0x21CF02.
    assert folder.crc24(b"123456789") == 0x21CF02


def gpg_of(home):
    return ["gpg", "--batch", "--quiet", "--homedir", str(home)]


def new_key(home, name, *options):
    """A throwaway signing key NAME in the gpg home HOME; its fingerprint."""
    home.mkdir(mode=0o700)
    subprocess.run(gpg_of(home) + [*options, "--passphrase", "", "--quick-gen-key", f"{name} <{name}@example.invalid>",
                                   "ed25519", "sign", *(["1d"] if options else ["never"])],
                   check=True, capture_output=True)
    listing = subprocess.run(gpg_of(home) + ["--with-colons", "--fingerprint"], check=True, capture_output=True,
                             text=True).stdout
    return next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Throwaway signing keys, each exported in binary and armoured form,
    each of which signed SHA256SUMS: a good one, another, one that expired
    (made and used ten days ago, for a day), one revoked after it signed."""
    work = tmp_path_factory.mktemp("keys")
    (work / "SHA256SUMS").write_text(f"{SUM}  a.tar.gz\n")
    past = ["--faked-system-time", str(int(time.time()) - 10 * 86400)]
    made = {}
    for name, options in (("signer", []), ("other", []), ("expired", past), ("revoked", [])):
        home = work / name
        fingerprint = new_key(home, name, *options)
        subprocess.run(gpg_of(home) + [*options, "--armor", "--detach-sign", "--output", str(work / f"{name}.sig"),
                                       str(work / "SHA256SUMS")], check=True, capture_output=True)
        if name == "revoked":  # gpg keeps its certificate with a colon in front, so that none imports it by mistake
            certificate = (home / "openpgp-revocs.d" / f"{fingerprint}.rev").read_text()
            subprocess.run(gpg_of(home) + ["--import"], input=certificate.replace(":-----BEGIN", "-----BEGIN").encode(),
                           check=True, capture_output=True)
        binary = subprocess.run(gpg_of(home) + ["--export"], check=True, capture_output=True).stdout
        armoured = subprocess.run(gpg_of(home) + ["--armor", "--export"], check=True, capture_output=True).stdout
        (work / f"{name}.gpg").write_bytes(binary)
        (work / f"{name}.asc").write_bytes(armoured)
        made[name] = (fingerprint, binary)
    # a keyring of two armoured blocks, the signer's second
    (work / "two.asc").write_bytes((work / "other.asc").read_bytes() + (work / "signer.asc").read_bytes())
    yield work, made
    for name in made:  # the agents that gpg started would outlive their folders
        subprocess.run(["gpgconf", "--homedir", str(work / name), "--kill", "gpg-agent"], check=True)


def test_dearmor_gives_the_binary_key(keys):
    work, made = keys
    assert folder.dearmor((work / "signer.asc").read_text()) == made["signer"][1]
    assert folder.dearmor((work / "two.asc").read_text()) == made["other"][1] + made["signer"][1]
    lines = (work / "signer.asc").read_text().splitlines(keepends=True)
    checksum = next(number for number, line in enumerate(lines) if line.startswith("="))
    lines[checksum] = "=" + ("B" if lines[checksum][1] == "A" else "A") + lines[checksum][2:]
    damaged = "".join(lines)
    with pytest.raises(Failed, match="checksum is wrong"):
        folder.dearmor(damaged)


@pytest.mark.parametrize("key, signature, problem", [
    ("signer.gpg", "signer.sig", None),
    ("signer.asc", "signer.sig", None),
    ("two.asc", "signer.sig", None),  # the second block of the keyring is read too
    ("other.asc", "signer.sig", "NO_PUBKEY: made by a key that the keyring does not hold"),
    ("expired.asc", "expired.sig", "EXPKEYSIG: made by a key that has expired"),
    ("revoked.asc", "revoked.sig", "REVKEYSIG: made by a key that has been revoked"),
])
def test_a_good_signature_by_a_key_of_the_keyring_alone(keys, tmp_path, key, signature, problem):
    work, made = keys
    arguments = (work / "SHA256SUMS", work / signature, work / key, tmp_path)
    if problem is None:
        assert folder.verify_signature(*arguments) == made["signer"][0]
    else:
        with pytest.raises(Failed) as failure:
            folder.verify_signature(*arguments)
        assert failure.value.detail[0] == problem


def test_a_changed_byte_under_the_signature_is_refused(keys, tmp_path):
    work, _ = keys
    changed = tmp_path / "SHA256SUMS"
    changed.write_text(f"1{SUM[1:]}  a.tar.gz\n")
    with pytest.raises(Failed, match="BADSIG: a signature that is not of these bytes"):
        folder.verify_signature(changed, work / "signer.sig", work / "signer.gpg", tmp_path)


LABEL = "1.3.0"


def a_file_changed(path):
    (path / project.record_name(LABEL)).write_bytes(b"another record\n")


def an_unlisted_file(path):
    sums = (path / project.SUMS).read_text().splitlines(keepends=True)
    (path / project.SUMS).write_text("".join(line for line in sums if project.table_name(LABEL) not in line))


def a_link(path):
    (path / project.table_name(LABEL)).unlink()
    (path / project.table_name(LABEL)).symlink_to("/etc/passwd")


def a_fifo(path):
    (path / project.table_name(LABEL)).unlink()
    os.mkfifo(path / project.table_name(LABEL))


@pytest.mark.parametrize("plant, keyring, failing", [
    (lambda path: None, None, []),
    (lambda path: (path / "ctl\x1b[2J").touch(), None, ["folder-name"]),
    (lambda path: (path / project.record_name(LABEL)).unlink(), None, ["one-record"]),
    (lambda path: (path / "crc8-table-1.2.0.buildinfo").touch(), None, ["one-record"]),
    (a_link, None, ["folder-file"]),
    (a_fifo, None, ["folder-file"]),
    (an_unlisted_file, None, ["sums-files"]),
    (a_file_changed, None, ["file-sum"]),
    (lambda path: (path / project.bom_name(LABEL)).unlink(), None, ["file-present"]),
    (lambda path: (path / ".notes").touch(), None, ["file-of-release"]),
    (lambda path: (path / project.SUMS).write_bytes(b"not a sum\n"), None, ["sums-format"]),
    (lambda path: None, "keyring.gpg", ["signature-present"]),
])
def test_each_check_of_a_release_folder(tmp_path, plant, keyring, failing):
    path = kind_cases.release_folder(tmp_path / "release", LABEL)
    plant(path)
    found = {}

    def findings(name):
        return found.setdefault(name, Findings(name))
    (tmp_path / "work").mkdir()
    view = folder.open_folder(path, keyring and tmp_path / keyring, tmp_path / "work", findings)
    failed = list(dict.fromkeys(finding.check for each in found.values() for finding in each.failed()))
    assert failed == failing, [finding for each in found.values() for finding in each.failed()]
    if not failing:
        assert sorted(view.summed) == sorted(kinds.release_files(LABEL))
