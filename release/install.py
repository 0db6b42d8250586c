# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checker's --install: the packages of an authenticated folder, each
once every check of its own has passed in the same run, installed into
clean roots, with no root of the machine's.

Each root is a Debian of its own, made by mmdebstrap --mode=unshare from the
machine's apt sources (kept in the cache while the suite's signed index
stays the same), unpacked as the invoking user and entered with bubblewrap
in a user namespace whose root is that user: nobody on the machine, with no
capability outside it, no network, and the limits of every sandboxed run.
In a clean Debian 11, 12 and 13, dpkg installs the host's .deb, its program
prints the table and reports a full disk, dpkg removes and purges it, and
nothing may be left, nor anything else changed (what piuparts does, without
root); lintian of Debian 13 looks at it; and rpm installs each .rpm into an
empty root.
"""

import hashlib
import os
import shutil
import stat
import tempfile
from pathlib import Path

import debian_archive
import debian_roots
import deb
import project
import rpm
import runner
import sandbox
from report import Failed, Findings, checks

KIND = "installation"
CHECKS = checks(KIND, {
    "install-debian-11": "installs, runs, and is removed and purged, leaving nothing, in a clean Debian 11",
    "install-debian-12": "installs, runs, and is removed and purged, leaving nothing, in a clean Debian 12",
    "install-debian-13": "installs, runs, and is removed and purged, leaving nothing, in a clean Debian 13",
    "lintian-debian-13": "lintian of Debian 13, in a root of its own, finds nothing but what the checker accepts",
    "rpm-install": "rpm installs it into an empty root, as its files and nothing else",
})

# The Debian releases still in use that a package must install and run on,
# and the one whose lintian looks at it.
DEBIANS = [("bullseye", 11), ("bookworm", 12), ("trixie", 13)]
LINTIAN = "trixie"
# What a root's state may change as a package comes and goes, and where the
# package is given to it.
STATE = ("var/lib/dpkg", "var/log", "var/cache", "tmp", "proc", "dev", "run", sandbox.INPUT.lstrip("/"))


def make_roots():
    """Makes every clean root that --install takes from the cache, where
    the cache lacks it."""
    for suite, _ in DEBIANS:
        debian_roots.root_tarball(suite)
    debian_roots.root_tarball(LINTIAN, packages=("lintian",))


def unpacked(tarball, work):
    root = Path(tempfile.mkdtemp(prefix="root-", dir=work))
    runner.run(["tar", "-xf", tarball, "-C", root, "--no-same-owner", "--exclude=./dev/*"], timeout=600)
    return root


def in_root(root, command, read=(), stdout=None, as_root=True, timeout=300):
    """Runs COMMAND inside ROOT as the root of a user namespace (or the
    user), with no network and the sandbox's limits."""
    return runner.run(sandbox.root_words(root, read, as_root=as_root) + command, timeout=timeout,
                      stdout=stdout, check=False)


def must(done, what):
    if done.status != 0:
        raise Failed(f"{what}: {done.said()}", *runner.tail(done.out, 8))


def files_of(root):
    """Every file, folder and link of ROOT but its state, with its type, mode
    and content's sum."""
    found = {}
    for folder, folders, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        folders[:] = [name for name in folders
                      if os.path.normpath(os.path.join(relative, name)) not in STATE]
        for name in folders + names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as file:
                    what = hashlib.sha256(file.read()).hexdigest()
            else:
                what = os.readlink(path) if stat.S_ISLNK(info.st_mode) else ""
            found[os.path.normpath(os.path.join(relative, name))] = (stat.S_IFMT(info.st_mode), info.st_mode & 0o7777,
                                                                    what)
    return found


def install_cycle(path, suite, work):
    """dpkg installs the package PATH into a clean root of SUITE, where it
    adds its files alone and its program prints the table and reports a
    full disk; then dpkg removes and purges it, and the root is as before."""
    root = unpacked(debian_roots.root_tarball(suite), work)
    before = files_of(root)
    read = [(path, f"{sandbox.INPUT}/{path.name}")]
    must(in_root(root, ["dpkg", "-i", f"{sandbox.INPUT}/{path.name}"], read), "dpkg -i")
    added = files_of(root)
    listed = in_root(root, ["dpkg", "-L", project.NAME]).stdout.split("\n")
    owned = {os.path.normpath(line.lstrip("/")) for line in listed if line.strip() and line != "/."}
    changed = sorted(path_in for path_in, facts in added.items() if before.get(path_in) not in (None, facts))
    stray = sorted(path_in for path_in in set(added) - set(before) if path_in not in owned)
    if changed or stray:
        raise Failed(*(f"it changed {item}" for item in changed), *(f"it added {item}, which it does not own"
                                                                     for item in stray))
    done = in_root(root, ["/usr/bin/crc8-table"], as_root=False)
    if done.status or done.err or done.out != project.GOLDEN_TABLE.read_bytes():
        raise Failed(f"its program: {done.said()}, not the table")
    with open("/dev/full", "wb") as full:
        done = in_root(root, ["/usr/bin/crc8-table"], stdout=full, as_root=False)
    if done.status != 1 or done.err != project.FULL_DISK_MESSAGE:
        raise Failed(f"its program, its output on /dev/full: {done.said()}")
    must(in_root(root, ["dpkg", "-r", project.NAME]), "dpkg -r")
    must(in_root(root, ["dpkg", "-P", project.NAME]), "dpkg -P")
    after = files_of(root)
    left = sorted(set(after) - set(before)) + sorted(item for item in before if after.get(item) != before[item])
    if left or in_root(root, ["dpkg", "-s", project.NAME]).status == 0:
        raise Failed("purged, it left behind: " + (", ".join(left) or "its entry in dpkg's status"))
    version = (root / "etc" / "debian_version").read_text().strip()
    return f"Debian {version}: its files alone, the table, the full disk reported, nothing left"


def lintian_of(path, suite, work):
    """lintian of the Debian SUITE, in a clean root of it, with no override
    of the package's, finds nothing but what the checker accepts."""
    root = unpacked(debian_roots.root_tarball(suite, packages=("lintian",)), work)
    done = in_root(root, [*deb.LINTIAN, f"{sandbox.INPUT}/{path.name}"], [(path, f"{sandbox.INPUT}/{path.name}")],
                   as_root=False, timeout=600)
    must(done, "lintian")
    deb.lintian_verdict(done.stdout)
    version = in_root(root, ["lintian", "--version"], as_root=False).stdout.strip()
    return f"{version}: only what the checker accepts"


def rpm_install(path, work):
    """rpm, in the sandbox as a user namespace's root, installs the package
    PATH into an empty root, as its files and nothing else."""
    root = Path(tempfile.mkdtemp(prefix="rpm-root-", dir=work))
    done = sandbox.run([runner.find("rpm"), "--root", "/target", "--dbpath", "/var/lib/rpm", "--nodeps",
                        "--ignorearch", "--noscripts", "--notriggers", "-i", f"{sandbox.INPUT}/{path.name}"],
                       read=[(path, f"{sandbox.INPUT}/{path.name}")], write=[(root, "/target")], timeout=300,
                       chroot=True)
    must(done, "rpm -i")
    installed = sorted("/" + str(file.relative_to(root)) for file in root.rglob("*")
                       if file.is_file() and not file.is_relative_to(root / "var"))
    want = sorted(name for name in rpm.FILES if name != "/usr/share/doc/crc8-table")
    if installed != want:
        raise Failed(f"it installed {', '.join(installed)}", f"where {', '.join(want)} belong")
    return f"{len(installed)} files under /usr"


def install(description, view, passed, only, work):
    """Installs the host's .deb and every .rpm of VIEW whose every check
    PASSED; returns the findings."""
    found = []
    host = debian_archive.host_architecture()
    label = description.label
    for target in project.targets():
        name = project.deb_name(label, target.deb) if target.deb == host else None
        if name and name in passed and (not only or name in only):
            findings = Findings(name)
            for suite, number in DEBIANS:
                findings.run(f"install-debian-{number}", install_cycle, view.copy(name), suite, work)
            findings.run("lintian-debian-13", lintian_of, view.copy(name), LINTIAN, work)
            found += findings.found
        name = project.rpm_name(label, target.rpm, project.rpm_release()) if target.rpm else None
        if name and name in passed and (not only or name in only):
            findings = Findings(name)
            findings.run("rpm-install", rpm_install, view.copy(name), work)
            found += findings.found
    for folder in Path(work).glob("root-*"):
        shutil.rmtree(folder, ignore_errors=True)
    return found
