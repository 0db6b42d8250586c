# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The snapshot as its users take it: the documentation's ways of checking a
download and of checking and installing a whole folder, each run exactly as
printed; the Windows program's Authenticode signature by osslsigncode; and
the bill of materials by the CycloneDX library's strict validator."""

import os
import shutil
import zipfile

import pytest

import cilib
import project

VERIFYING = "docs/verifying.md"


def folder_with_key(snapshot, where):
    """A copy of the snapshot's folder with the maintainer's armoured key in it."""
    shutil.copytree(snapshot.dist, where)
    shutil.copy(snapshot.made / "crc8-table-maintainer.asc", where)
    return where


def run_block(block, folder, home):
    """Runs the shell block BLOCK in FOLDER, as printed, with HOME as its home
    (and gpg's, in a short folder for its agent's socket); returns
    runner.Done."""
    home.mkdir(mode=0o700, exist_ok=True)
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
    if snapshot.made is None:
        pytest.skip("needs the armoured key that CI makes")
    block = cilib.blocks(VERIFYING, "Checking what you downloaded")[way]
    good = run_block(block, folder_with_key(snapshot, tmp_path / "good"), tmp_path / "home-good")
    assert good.status == 0, good.stdout + good.stderr
    changed = folder_with_key(snapshot, tmp_path / "changed")
    sums = changed / project.SUMS
    text = sums.read_text()
    sums.write_text(text[0].translate(str.maketrans("0123456789abcdef", "123456789abcdef0")) + text[1:])
    refused = run_block(block, changed, tmp_path / "home-changed")
    assert refused.status != 0, f"it passed a SHA256SUMS with its first digit changed:\n{refused.stdout}"


def checker_folder(snapshot, tmp_path):
    """The folder as a user has it, the maintainer's key beside it, and a
    home where the documentation's commands put the checker."""
    if snapshot.made is None:
        pytest.skip("needs the armoured key that CI makes")
    return folder_with_key(snapshot, tmp_path / "download"), tmp_path / "home"


def test_the_checker_as_printed_passes_the_snapshot(snapshot, tmp_path):
    """Taken from the source tarball and run as printed: every check of
    every file, once."""
    folder, home = checker_folder(snapshot, tmp_path)
    block = cilib.for_snapshot(cilib.blocks(VERIFYING, "Checking a whole release folder")[0], snapshot.dist)
    done = run_block(block, folder, home)
    print(done.stdout)
    assert done.status == 0, done.stdout[-8000:] + done.stderr[-4000:]
    assert "every check passed" in done.stdout


@pytest.mark.usefixtures("roots")
def test_install_as_printed_installs_the_packages_of_the_host(snapshot, tmp_path):
    """The checker installs the .deb and the .rpm that it names, as the
    ordinary user, in clean roots, checking only those files."""
    folder, home = checker_folder(snapshot, tmp_path)
    blocks = cilib.blocks(VERIFYING, "Checking a whole release folder")
    unpack = "\n".join(blocks[0].splitlines()[:2]) + "\n"  # the checker taken from the tarball, as printed there
    install = cilib.for_snapshot(unpack + cilib.blocks(VERIFYING, "Installing its packages into clean roots")[0],
                                 snapshot.dist)
    done = run_block(install, folder, home)
    print(done.stdout)
    assert done.status == 0, done.stdout[-8000:] + done.stderr[-4000:]
    said = done.stdout
    assert "every check passed, and every package installed" in said
    assert "[install-debian-12]" in said and "[rpm-install]" in said
    label = cilib.label(snapshot.dist)
    checked = {line.split(": ", 1)[0].strip().removeprefix("ok  ") for line in said.splitlines()
               if line.startswith("  ok  ")}
    assert project.bom_name(label) not in checked, "it checked files that it does not install"


def test_the_windows_program_carries_a_signature_of_its_bytes(snapshot, tmp_path):
    if snapshot.made is None:
        pytest.skip("needs the certificate that CI makes")
    targets = {target.download: target for target in project.targets()}
    name = project.archive_name(cilib.label(snapshot.dist), targets["x86_64-windows"])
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


def test_the_bill_of_materials_is_valid_cyclonedx_and_a_wrong_type_is_not(snapshot, tmp_path):
    """The CycloneDX library's strict validator, at the version that
    release/bom-validator/package-lock.json pins, fetched by npm ci."""
    validator = tmp_path / "validator"
    shutil.copytree(project.RELEASE_DIR / "bom-validator", validator,
                    ignore=shutil.ignore_patterns("node_modules"))
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "npm_config_cache": str(tmp_path / "npm")}
    cilib.run(["npm", "ci", "--no-audit", "--no-fund", "--no-update-notifier", "--loglevel=error"], cwd=validator,
              env=env, timeout=900)
    bill = snapshot.dist / project.bom_name(cilib.label(snapshot.dist))
    cilib.run(["node", "validate.mjs", bill], cwd=validator, env=env)
    wrong = tmp_path / "wrong.cdx.json"
    wrong.write_text(bill.read_text().replace('"type": "library"', '"type": "libary"'))
    assert wrong.read_text() != bill.read_text()
    cilib.run(["node", "validate.mjs", wrong], cwd=validator, env=env, ok=range(1, 256))
    assert os.path.exists(validator / "node_modules")
