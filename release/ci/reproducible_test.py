# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The release proper cannot be told from the snapshot, and anyone can make
it again from its record alone. A clone is refused a release with an
uncommitted change, untagged, and with a lightweight tag; tagged, the source
tarball that its build makes under git settings that would change what git
archive writes, umask 077 and a clock twelve days ahead is the snapshot's.
Then release/rebuild.py makes the snapshot again from its record alone, in
a clean Debian 12 root, under other conditions (--vary: umask, time zone,
locale, host name, one build job, the clock ahead, a deeper path): every
file must be the snapshot's, byte for byte; the snapshot's files were
checked as the release made them."""

import os
import sys

import pytest

import cilib
import project

RELEASE = project.RELEASE_DIR / "release.py"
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
    return done.stderr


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
    refused(clone, tmp_path, f"release: no tag v{VERSION}")
    git(clone, "tag", f"v{VERSION}")
    refused(clone, tmp_path, f"release: v{VERSION} is a lightweight tag")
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
    assert made == (snapshot.dist / project.tarball_name(cilib.label(snapshot.dist))).read_bytes()


@pytest.mark.usefixtures("roots")
def test_the_snapshot_is_made_again_from_its_record_under_other_conditions(snapshot):
    done = cilib.run([sys.executable, REBUILD, "--vary", "--keyring", snapshot.keyring, snapshot.dist],
                     timeout=5400)
    print(done.stdout)
    assert "byte for byte" in done.stdout
