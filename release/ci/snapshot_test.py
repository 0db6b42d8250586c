# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The snapshot as its users take it: the documentation's ways of checking a
download and of checking a whole folder, each run exactly as printed; the
record as debootsnap reads it; and the Windows program's Authenticode
signature by osslsigncode."""

import importlib.machinery
import os
import shutil
import types
import zipfile

import pytest

import cilib
import project
import record

VERIFYING = "docs/verifying.md"


def downloaded(snapshot, where, home):
    """A copy of the snapshot's folder, as downloaded, and a HOME whose
    ~/crc8-table-key/ holds the maintainer's armoured key, as the
    documentation keeps it."""
    shutil.copytree(snapshot.dist, where)
    (home / "crc8-table-key").mkdir(parents=True)
    shutil.copy(snapshot.made / "crc8-table-maintainer.asc", home / "crc8-table-key")
    return where


def run_block(block, folder, home):
    """Runs the shell block BLOCK in FOLDER, as printed, with HOME as its home
    (and gpg's, in a short folder for its agent's socket); returns
    runner.Done."""
    home.chmod(0o700)
    # the user's cache, where the checker keeps its clean roots and sources
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    with cilib.short_folder("gnupg") as gnupg:
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "GNUPGHOME": str(gnupg),
               "LANG": "C.UTF-8", "XDG_CACHE_HOME": cache}
        try:
            return cilib.run(["bash", "-euo", "pipefail", "-c", block], ok=range(256), cwd=folder, env=env)
        finally:
            cilib.run(["gpgconf", "--homedir", gnupg, "--kill", "gpg-agent"], ok=range(256))


@pytest.mark.parametrize("way", [0, 1], ids=["gpg", "gpgv and sha256sum"])
def test_a_way_of_checking_a_download_passes_the_snapshot_and_refuses_a_changed_sum(snapshot, tmp_path, way):
    block = cilib.blocks(VERIFYING, "Checking what you downloaded")[way]
    good = run_block(block, downloaded(snapshot, tmp_path / "good", tmp_path / "home-good"), tmp_path / "home-good")
    assert good.status == 0, good.stdout + good.stderr
    changed = downloaded(snapshot, tmp_path / "changed", tmp_path / "home-changed")
    sums = changed / project.SUMS
    text = sums.read_text()
    sums.write_text(text[0].translate(str.maketrans("0123456789abcdef", "123456789abcdef0")) + text[1:])
    refused = run_block(block, changed, tmp_path / "home-changed")
    assert refused.status != 0, f"it passed a SHA256SUMS with its first digit changed:\n{refused.stdout}"
    assert "OK" not in refused.stdout, f"the sums were checked after the signature failed:\n{refused.stdout}"


def test_the_checker_as_printed_passes_the_snapshot(snapshot, tmp_path):
    """Taken from the source tarball and run as printed: every check of
    every file, once."""
    folder, home = downloaded(snapshot, tmp_path / "download", tmp_path / "home"), tmp_path / "home"
    block = cilib.for_snapshot(cilib.blocks(VERIFYING, "Checking a whole release folder")[0], snapshot.dist)
    done = run_block(block, folder, home)
    print(done.stdout)
    assert done.status == 0, done.stdout[-8000:] + done.stderr[-4000:]
    assert "every check passed" in done.stdout


def test_the_record_is_read_by_debootsnap(snapshot):
    """debootsnap's own reader takes the record's packages, as it would to
    make their root from the snapshot archive."""
    loader = importlib.machinery.SourceFileLoader("debootsnap", "/usr/bin/debootsnap")
    debootsnap = types.ModuleType(loader.name)
    loader.exec_module(debootsnap)
    label = cilib.label(snapshot.dist)
    path = snapshot.dist / f"{project.NAME}-{label}.buildinfo"
    found, architecture = debootsnap.parse_buildinfo(path)  # pylint: disable=no-member
    assert architecture == "amd64"
    packages = {(name, archqual or architecture, version) for name, archqual, version in found}
    assert packages == set(record.packages(record.read(path)))
    assert len(packages) > 300


def test_the_windows_program_carries_a_signature_of_its_bytes(snapshot, tmp_path):
    name = project.archive_name(cilib.label(snapshot.dist), cilib.target("x86_64-windows"))
    with zipfile.ZipFile(snapshot.dist / name) as archive:
        program = next(archive.read(info) for info in archive.infolist() if info.filename.endswith("/crc8-table.exe"))
    exe = tmp_path / "crc8-table.exe"
    exe.write_bytes(program)
    ca = snapshot.made / "authenticode" / "cert.pem"
    assert "Signature verification: ok" in cilib.run(["osslsigncode", "verify", "-CAfile", ca, "-in", exe]).stdout
    changed = bytearray(program)
    changed[1280] ^= 0x01
    exe.write_bytes(bytes(changed))
    done = cilib.run(["osslsigncode", "verify", "-CAfile", ca, "-in", exe], ok=range(1, 256))
    assert "MISMATCH" in done.stdout + done.stderr or "failed" in (done.stdout + done.stderr).lower()
