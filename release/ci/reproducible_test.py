# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The release proper cannot be told from the snapshot, and anyone can make
it again from its record. A clone is refused a release with an uncommitted
change, untagged, and with a lightweight tag; tagged, the source tarball
that its build makes under git settings that would change what git archive
writes, umask 077 and a clock twelve days ahead is the snapshot's. Then
release/rebuild.py, as a stranger of a new home and so of an empty cache,
makes the snapshot again from the machine's apt sources under other
conditions (--vary): every file must be the folder's, byte for byte. Given
a mirror's tree of the record's packages with every apt source out of
reach, it refuses by name a package or the musl source package that the
mirror lacks."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import cilib
import cache
import project
import record
import root

REBUILD = project.RELEASE_DIR / "rebuild.py"
VERSION = project.version()


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    """A clone of this checkout, deep in a folder, and the environment of a
    user of its own (an empty git configuration)."""
    base = tmp_path_factory.mktemp("a") / "much" / "deeper" / "folder" / "for" / "a" / "second"
    base.mkdir(parents=True)
    home = tmp_path_factory.mktemp("home")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
           "GIT_CONFIG_GLOBAL": str(home / "gitconfig"), "GIT_CONFIG_NOSYSTEM": "1",
           "XDG_CACHE_HOME": os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")}
    cilib.run(["git", "clone", "-q", "--no-tags", project.PROJECT_DIR, base / "crc8-table"], env=env)
    return base / "crc8-table", env


def refused(clone, work, said):
    checkout, env = clone
    done = cilib.run([sys.executable, checkout / "release" / "release.py", work], ok=(1,), env=env, cwd=checkout)
    assert said in done.stderr, done.stderr


def git(clone, *arguments):
    checkout, env = clone
    return cilib.run(["git", "-C", checkout, "-c", "user.name=CI", "-c", "user.email=ci@example.invalid",
                      *arguments], env=env)


def test_a_release_is_refused_uncommitted_untagged_and_lightweight(clone, tmp_path):
    checkout, _ = clone
    with open(checkout / "README.md", "a") as readme:
        readme.write("a change\n")
    refused(clone, tmp_path, "release: the checkout has uncommitted changes")
    git(clone, "checkout", "-q", "README.md")
    refused(clone, tmp_path, f"does not carry the annotated tag v{VERSION}")
    git(clone, "tag", f"v{VERSION}")
    refused(clone, tmp_path, f"does not carry the annotated tag v{VERSION}")
    git(clone, "tag", "-d", f"v{VERSION}")


def test_the_tags_source_tarball_is_the_snapshots_under_other_git_settings(snapshot, clone):
    checkout, env = clone
    git(clone, "tag", "-f", "-a", "-m", f"crc8-table {VERSION}", f"v{VERSION}")
    config = env["GIT_CONFIG_GLOBAL"]
    for key, value in (("tar.umask", "0077"), ("core.autocrlf", "true"), ("tar.tar.gz.command", "gzip -1")):
        cilib.run(["git", "config", "--file", config, key, value], env=env)
    build = checkout / "build-dist"
    script = (f"umask 077 && faketime -f +12d cmake -S {checkout} -B {build} -DBUILD_TESTING=OFF "
              f"-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON && faketime -f +12d cmake --build {build} --target dist")
    cilib.run(["bash", "-c", script], env=env)
    made = (build / f"crc8-table-{VERSION}.tar.gz").read_bytes()
    assert made == (snapshot.dist / f"{project.NAME}-{cilib.label(snapshot.dist)}.tar.gz").read_bytes()


def link(source, target):
    """TARGET as a hard link to SOURCE where they share a file system, else a copy."""
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def mirror_of_the_snapshot(snapshot, folder, without):
    """The .deb files that the snapshot's root was made of (the release keeps them beside the root) and the
    musl source package, laid out as a mirror keeps them, in pool/main/INITIAL/NAME/; but the files whose
    names start with WITHOUT."""
    info = record.read(snapshot.dist / f"{project.NAME}-{cilib.label(snapshot.dist)}.buildinfo")
    place = cache.folder() / "roots" / root.key(record.packages(info))
    files = [*place.with_name(place.name + ".debs").glob("*.deb"), *(snapshot.made / "release" / "given").glob("musl_*")]
    for path in files:
        if not path.name.startswith(without):
            name = path.name.split("_")[0]
            link(path, folder / "pool" / "main" / name[0] / name / path.name)
    return folder


# No apt source can be reached: every proxy points nowhere.
OFFLINE = {"http_proxy": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9"}


@pytest.mark.parametrize("without, said", [
    ("make_", ["lack these packages that the record names:", "\n  make:amd64=", "apt-get download make:amd64=",
               "debootsnap --buildinfo"]),
    ("musl_", ["the musl source package musl_", "apt-get source --download-only musl=", "or: debsnap musl "]),
], ids=["a package", "the musl source package"])
def test_a_rebuild_from_a_mirror_refuses_what_it_lacks_by_name(snapshot, tmp_path, without, said):
    """Offline, with an empty cache: a mirror's tree of folders is read, and what it lacks is named, with
    the commands that would fetch it."""
    mirror = mirror_of_the_snapshot(snapshot, tmp_path / "mirror", without)
    env = dict(os.environ, **OFFLINE, XDG_CACHE_HOME=str(tmp_path / "cache"))
    done = cilib.run([sys.executable, REBUILD, "--keyring", snapshot.keyring, "--debs", mirror, snapshot.dist],
                     ok=(1,), env=env)
    assert all(words in done.stderr for words in said), done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.splitlines()) < 20, done.stderr


def test_a_stranger_rebuilds_the_snapshot_from_the_apt_sources_under_other_conditions(snapshot, tmp_path):
    """A user of a new home, so of an empty cache, from the machine's apt sources alone."""
    home = tmp_path / "home"
    home.mkdir()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}
    done = subprocess.run([sys.executable, REBUILD, "--vary", "--keyring", snapshot.keyring, snapshot.dist],
                          env=env, capture_output=True, text=True, timeout=3 * cilib.HOUR, check=False)
    print(done.stdout[-4000:], done.stderr[-4000:])
    assert done.returncode == 0
    assert re.search(r"^rebuild: every file of crc8-table \S+ came out identical \(27 files\)$", done.stdout, re.M)
    assert (home / ".cache" / "crc8-table" / "roots").is_dir()
