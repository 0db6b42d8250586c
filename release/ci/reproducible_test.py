# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The release proper cannot be told from the snapshot, and anyone can make
it again from its record. A clone is refused a release with an uncommitted
change, untagged, and with a lightweight tag; tagged, the source tarball
that its build makes under git settings that would change what git archive
writes, umask 077 and a clock twelve days ahead is the snapshot's. Then
release/rebuild.py makes the snapshot again from a folder of the .deb files
of its record, with every apt source out of reach, under other conditions
(--vary), in a cache of its own, so that the root is made from the folder:
the record names one package at a version that no apt source has, rebuilt
into the folder, and the folder is signed again for it. Every file must be
the folder's, byte for byte. Without that package in the folder, the
rebuild refuses by name."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import cilib
import project
import record
import root

REBUILD = project.RELEASE_DIR / "rebuild.py"
VERSION = project.version()
# The package that the changed record names at a version of its own.
CHANGED = "make"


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
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def debs_of_the_snapshot(snapshot, folder):
    """A folder of the .deb files that the snapshot's root was made of (the
    release keeps them beside the root) and of the musl source package."""
    label = cilib.label(snapshot.dist)
    info = record.read((snapshot.dist / f"{project.NAME}-{label}.buildinfo").read_bytes())
    place = root.cache() / "roots" / root.key(record.packages(info))
    shutil.copytree(place.with_name(place.name + ".debs"), folder, copy_function=link)
    for path in (root.cache() / "sources").glob("musl_*"):
        shutil.copyfile(path, folder / path.name)
    return folder


def changed_release(snapshot, debs, where):
    """The snapshot with CHANGED at a version of its own in the record, its
    .deb rebuilt so in DEBS, the bill and the sums made to match, signed
    again by the snapshot's key; and the version."""
    (old,) = list(debs.glob(f"{CHANGED}_*.deb"))
    tree = where / "tree"
    cilib.run(["dpkg-deb", "-R", old, tree])
    control = (tree / "DEBIAN" / "control").read_text()
    version = re.search(r"^Version: (\S+)$", control, re.M).group(1)
    new = f"{version}+ci1"
    (tree / "DEBIAN" / "control").write_text(control.replace(f"Version: {version}\n", f"Version: {new}\n"))
    cilib.run(["dpkg-deb", "--root-owner-group", "-b", tree, debs / f"{CHANGED}_{new}_amd64.deb"])
    old.unlink()
    shutil.rmtree(tree)
    folder = where / "dist"
    shutil.copytree(snapshot.dist, folder)
    label = cilib.label(folder)
    record, bill = folder / f"{project.NAME}-{label}.buildinfo", folder / f"{project.NAME}-{label}.cdx.json"
    digest = cilib.run(["sha256sum", record]).stdout.split()[0]
    text = record.read_text()
    assert f" {CHANGED} (= {version}),\n" in text
    record.write_text(text.replace(f" {CHANGED} (= {version}),\n", f" {CHANGED} (= {new}),\n"))
    bill.write_text(bill.read_text().replace(digest, cilib.run(["sha256sum", record]).stdout.split()[0]))
    sums = cilib.run(["sha256sum", "--", *project.release_files(label)], cwd=folder).stdout
    (folder / project.SUMS).write_text(sums)
    with cilib.short_folder("gnupg") as gnupg:
        shutil.copytree(snapshot.made / "gnupg", gnupg / "home")
        env = dict(os.environ, GNUPGHOME=str(gnupg / "home"))
        cilib.run(["gpg", "--batch", "--yes", "--armor", "--detach-sign", "--output", folder / project.SIGNATURE,
                   folder / project.SUMS], env=env)
        cilib.run(["gpgconf", "--homedir", gnupg / "home", "--kill", "gpg-agent"], ok=range(256))
    return folder, new


def test_the_snapshot_is_made_again_offline_from_a_folder_of_its_packages_under_other_conditions(
        snapshot, tmp_path):
    debs = debs_of_the_snapshot(snapshot, tmp_path / "debs")
    folder, version = changed_release(snapshot, debs, tmp_path)
    # No apt source can be reached (every proxy points nowhere), and the
    # cache is empty, so the root is made from the folder alone.
    env = dict(os.environ, http_proxy="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9",
               XDG_CACHE_HOME=str(tmp_path / "cache"))
    lacking = tmp_path / "lacking"
    shutil.copytree(debs, lacking, copy_function=link)
    (lacking / f"{CHANGED}_{version}_amd64.deb").unlink()
    done = cilib.run([sys.executable, REBUILD, "--keyring", snapshot.keyring, "--debs", lacking, folder],
                     ok=(1,), env=env)
    assert f"{CHANGED}:amd64 (= {version})" in done.stderr and "debootsnap --buildinfo" in done.stderr, done.stderr
    done = subprocess.run([sys.executable, REBUILD, "--vary", "--keyring", snapshot.keyring, "--debs", debs, folder],
                          env=env, capture_output=True, text=True, timeout=3 * cilib.HOUR, check=False)
    print(done.stdout[-4000:], done.stderr[-4000:])
    assert done.returncode == 0
    assert "every file of crc8-table" in done.stdout and "came out identical" in done.stdout
