# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""CI from the release on, as an ordinary user: the signed snapshot that CI
makes once, with a key and a code-signing certificate made for the run and
thrown away with it, and the host's own build of the checkout, which the
modules here share. Under pytest-xdist, the first worker that needs one
makes it and the others wait for it."""

import fcntl
import os
import shutil
import sys
from pathlib import Path

import pytest

sys.path[:0] = [str(Path(__file__).resolve().parent), str(Path(__file__).resolve().parent.parent)]

import cilib  # noqa: E402  (beside this file)
import project  # noqa: E402  (the release tools')

RELEASE = project.RELEASE_DIR / "release.py"


def shared(tmp_path_factory, name, make):
    """The folder NAME of this run, which MAKE(folder) fills once for all
    workers; failed by pytest for every worker if making it failed."""
    base = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        base = base.parent  # one for the workers of this run
    folder = base / name
    with open(base / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (base / f"{name}.failed").exists():
            pytest.fail(f"making {name} failed: {(base / f'{name}.failed').read_text()}")
        if not (base / f"{name}.made").exists():
            try:
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()
                make(folder)
            except BaseException as error:
                (base / f"{name}.failed").write_text(str(error))
                raise
            (base / f"{name}.made").touch()
    return folder


def make_snapshot(folder):
    """The snapshot of this commit, signed with a key made for it, its
    Windows program signed with a certificate made for it; the release
    checks its folder itself."""
    gnupg = folder / "gnupg"
    gnupg.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(gnupg))
    cilib.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
               "crc8-table CI, thrown away <ci@example.invalid>", "ed25519", "sign", "never"], env=env)
    key = cilib.fingerprint(gnupg)
    (folder / "signing-key.gpg").write_bytes(cilib.run(["gpg", "--batch", "--export", key], env=env).out)
    (folder / "crc8-table-maintainer.asc").write_bytes(
        cilib.run(["gpg", "--batch", "--armor", "--export", key], env=env).out)
    authenticode = folder / "authenticode"
    authenticode.mkdir(mode=0o700)
    cilib.run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-sha256", "-days", "30", "-nodes",
               "-keyout", authenticode / "key.pem", "-out", authenticode / "cert.pem",
               "-subj", "/CN=crc8-table CI, thrown away", "-addext", "keyUsage=critical,digitalSignature",
               "-addext", "extendedKeyUsage=codeSigning"])
    try:
        done = cilib.run([sys.executable, RELEASE, "--snapshot", "--sign", key, "--authenticode",
                          authenticode / "cert.pem", authenticode / "key.pem", folder / "release"], ok=(0, 1), env=env)
    finally:
        cilib.run(["gpgconf", "--homedir", gnupg, "--kill", "gpg-agent"], ok=range(256))
    (folder / "release.log").write_text(done.stdout + done.stderr)
    print(done.stdout[-3000:])
    assert done.status == 0, f"the release failed:\n{done.stdout[-6000:]}\n{done.stderr[-6000:]}"


@pytest.fixture(scope="session")
def snapshot(tmp_path_factory):
    """The release folder, the public key that signed it, and the folder of
    the key, the certificate and the release's work."""
    folder = shared(tmp_path_factory, "snapshot", make_snapshot)
    return cilib.Snapshot(folder / "release" / "dist", folder / "signing-key.gpg", folder)


def make_host_build(folder):
    """The host's build of the checkout, by README's commands, with its .deb."""
    build = folder / "build"
    cilib.run(["cmake", "-S", project.PROJECT_DIR, "-B", build, "--preset", "default"], cwd=project.PROJECT_DIR)
    cilib.run(["cmake", "--build", build])
    cilib.run(["cpack", "-G", "DEB"], cwd=build)


@pytest.fixture(scope="session")
def host_build(tmp_path_factory):
    """The host's build folder of this checkout, with its .deb."""
    return shared(tmp_path_factory, "host-build", make_host_build) / "build"


# The longest tests first, so that the two workers end together.
LONGEST = ("test_a_stranger_rebuilds_the_snapshot_from_the_apt_sources_under_other_conditions",
           "test_each_list_of_readme_is_enough_for_its_command",
           "test_a_package_that_the_sources_lack_is_taken_from_the_folder")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: LONGEST.index(item.originalname) if item.originalname in LONGEST else len(LONGEST))
