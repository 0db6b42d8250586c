# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""CI from the release on, as an ordinary user: the signed snapshot that CI
makes once, with a key and a code-signing certificate made for the run and
thrown away with it, and the host's own build of the checkout, which the
modules here share. Under pytest-xdist, the first worker that needs one
makes it and the others wait for it. The clean roots that the tests of
--install and of the rebuild take from the cache are made beside the
snapshot, which keeps both cores busy only some of the time (roots.py), and
a worker holds no test behind the one that it runs but the next, so that a
long test keeps nothing waiting while the other worker is idle."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from xdist.scheduler import LoadScheduling

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cilib  # noqa: E402  (beside this file)
import project  # noqa: E402

RELEASE = project.RELEASE_DIR / "release.py"


def shared(tmp_path_factory, name, make):
    """The folder NAME of this run, which MAKE(folder) fills once for all
    workers; Failed by pytest for every worker if making it failed."""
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
    assert done.status == 0, f"the release failed:\n{done.stdout[-6000:]}\n{done.stderr[-6000:]}"


@pytest.fixture(scope="session")
def snapshot(request, tmp_path_factory):
    """(the release folder, the public key that signed it, the folder of
    the key and the certificate); or those given with --release and
    --keyring."""
    given, keyring = request.config.getoption("--release"), request.config.getoption("--keyring")
    if given and keyring:
        return cilib.Snapshot(Path(given), Path(keyring), None)
    folder = shared(tmp_path_factory, "snapshot", make_snapshot)
    return cilib.Snapshot(folder / "release" / "dist", folder / "signing-key.gpg", folder)


@pytest.fixture(scope="session")
def release(snapshot):
    """The fault table's view of the snapshot: its folder and its key."""
    return str(snapshot.dist), str(snapshot.keyring)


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


# The longest test, which a worker runs alone; then the one that waits
# behind it (the shortest); then the others that take longest, started
# first, so that the workers end together; and last, the others that need
# the clean roots, which are made beside the snapshot and after it.
LONGEST = "test_the_snapshot_is_made_again_from_its_record_under_other_conditions"
BEHIND_IT = "test_a_release_is_refused_uncommitted_untagged_and_lightweight"
LONG = ("test_each_list_of_readme_is_enough_for_its_command", "test_the_checker_as_printed_passes_the_snapshot")
LAST = ("test_install_as_printed_installs_the_packages_of_the_host",
        "test_each_check_of_the_installation_fails_its_fault")


def pytest_collection_modifyitems(items):
    order = [LONGEST, BEHIND_IT, *LONG]

    def place(item):
        if item.originalname in LAST:
            return len(order) + 1
        return order.index(item.originalname) if item.originalname in order else len(order)
    items.sort(key=place)


class OneAhead(LoadScheduling):
    """xdist's load scheduling, but a worker is given only the test after
    the one that it runs (xdist's workers need that one), never a batch."""

    def schedule(self):
        if self.collection is None and self.collection_is_completed and self._check_nodes_have_same_collection():
            self.collection = list(self.node2collection.values())[0]
            self.pending[:] = range(len(self.collection))
            for node in self.nodes:
                self._send_tests(node, 2)
            if not self.pending:
                for node in self.nodes:
                    node.shutdown()
            return
        super().schedule()

    def check_schedule(self, node, duration=0):
        if node.shutting_down:
            return
        if self.pending:
            self._send_tests(node, 2 - len(self.node2pending[node]))
        else:
            node.shutdown()


def pytest_xdist_make_scheduler(config, log):
    return OneAhead(config, log)


ROOTS = "CRC8_TABLE_CI_ROOTS"  # the folder of roots.py's log and outcome


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    """The run's own process, before its workers start: roots.py, in the
    background."""
    if hasattr(session.config, "workerinput") or os.environ.get(ROOTS) or session.config.getoption("--release"):
        return
    folder = Path(tempfile.mkdtemp(prefix="crc8-table-ci-roots-"))
    os.environ[ROOTS] = str(folder)
    with open(folder / "output", "wb") as output:
        session.config.roots_process = subprocess.Popen(  # pylint: disable=consider-using-with
            [sys.executable, Path(__file__).resolve().parent / "roots.py", folder], stdout=output,
            stderr=subprocess.STDOUT, start_new_session=True)


def pytest_sessionfinish(session):
    process = getattr(session.config, "roots_process", None)
    if process is not None and process.poll() is None:
        process.kill()
        process.wait()


@pytest.fixture(scope="session")
def roots(snapshot):  # pylint: disable=unused-argument
    """Waits until roots.py has made the clean roots, where it runs; fails
    the test with why it failed, where it did. The snapshot is made first,
    while roots.py makes them."""
    folder = os.environ.get(ROOTS)
    if not folder:
        return
    done = Path(folder) / "done"
    deadline = time.monotonic() + cilib.HOUR
    while not done.exists() and time.monotonic() < deadline:
        time.sleep(2)
    said = done.read_text() if done.exists() else "not done within an hour"
    if said != "made":
        pytest.fail(f"release/ci/roots.py could not make the clean roots: {said}\n"
                    f"{(Path(folder) / 'output').read_text(errors='replace')[-4000:]}")
