#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Installing Debian's packages on this machine, as root: what CI and a
release need, and the installed packages moved to the versions that the
apt sources have, so that a release made here can be rebuilt from its
record.

  release/debian_install.py install PACKAGE...     (as root)
  release/debian_install.py align LIST|PACKAGE...  (as root)
"""

import os
import sys
import tempfile

import debian_archive
import runner
from report import Failed


def align(packages):
    """Moves every installed package that PACKAGES need (themselves, and
    what they depend on) and whose installed version the apt sources no
    longer have to the newest version that they have, up or down, so that
    a release made here can be rebuilt from its record. As root."""
    import record

    apt_get("update")
    needed = record.closure_packages(sorted(set(packages) | set(debian_archive.essential())),
                                     record.installed_packages(), debian_archive.host_architecture())
    with tempfile.TemporaryDirectory() as folder:
        gone = debian_archive.not_in_archive(needed, debian_archive.PrivateApt(folder))
    moves = [f"{package.qualified}={newest}" for package, newest in gone if newest]
    lost = [str(package) for package, newest in gone if newest is None]
    if lost:
        raise Failed("the apt sources have no version at all of:", *lost)
    if moves:
        print(f"to the versions that the apt sources have: {' '.join(moves)}", flush=True)
        apt_get("install", "--allow-downgrades", *moves)


def glibc_packages():
    """The installed packages of glibc's source, as name:arch."""
    out = runner.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}:${Architecture}\t"
                      "${source:Package}\n"]).stdout
    return [fields[1] for fields in (line.split("\t") for line in out.splitlines())
            if fields[0].startswith("ii") and fields[2] == "glibc"]


def align_glibc(wanted):
    """Where WANTED includes glibc's libc6 of another architecture, moves
    every installed glibc package to the newest version that the archive has
    for every architecture involved. The archive's architectures are not
    always in step (its s390x libc6 has lagged the others by an update), and
    a Multi-Arch: same package must be of one version on all."""
    architectures = {package.split(":")[1] for package in wanted if package.startswith("libc6:")}
    if not architectures:
        return
    host = debian_archive.host_architecture()
    installed = glibc_packages()
    architectures |= {package.split(":")[1] for package in installed if not package.endswith(":all")} | {host}
    common = set.intersection(*(set(debian_archive.apt_versions(f"libc6:{architecture}"))
                                for architecture in architectures))
    if not common:
        raise Failed(f"no version of libc6 is in the archive for all of: {' '.join(sorted(architectures))}")
    from debian.debian_support import Version

    newest = max(common, key=Version)
    current = debian_archive.installed_of(f"libc6:{host}")
    if current == newest:
        return
    print(f"glibc: {newest} is the newest version that the archive has for {' '.join(sorted(architectures))}; "
          f"the host's glibc packages move to it from {current}", flush=True)
    apt_get("install", "--allow-downgrades", *(f"{package}={newest}" for package in installed))


def install(packages):
    """Installs those of PACKAGES that are missing. A package of another
    architecture (libc6:arm64) brings that architecture in, at the version
    that the host's own copy has (glibc's aligned first): a Multi-Arch: same
    package must be of one version everywhere, and apt would otherwise
    upgrade the host's copy to one that the other architecture may not have."""
    wanted = sorted(set(debian_archive.missing(packages)))
    if not wanted:
        return
    foreign = runner.run(["dpkg", "--print-foreign-architectures"]).stdout.split()
    for architecture in sorted({package.split(":")[1] for package in wanted if ":" in package} - set(foreign)):
        runner.run(["dpkg", "--add-architecture", architecture])
    print(f"installing: {' '.join(wanted)}", flush=True)
    apt_get("update")
    align_glibc(wanted)
    host = debian_archive.host_architecture()
    pinned = []
    for package in wanted:
        version = debian_archive.installed(f"{package.split(':')[0]}:{host}") if ":" in package else None
        pinned.append(f"{package}={version}" if version else package)
    # What a package only recommends is no part of what the lists name.
    apt_get("install", "--no-install-recommends", *pinned)


def apt_get(*arguments):
    """The machine's apt-get, as root, with no questions, its output shown."""
    runner.run(["apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0", "-o", "DPkg::Lock::Timeout=600", *arguments],
               timeout=3600, stdout=sys.stdout, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


USAGE = """usage: release/debian_install.py install PACKAGE...   (as root)
       release/debian_install.py align LIST|PACKAGE...  (as root)
Installs the packages that are missing; or moves what the lists LIST of
release/packages (or the PACKAGEs) need, and the Essential packages, to
versions that the apt sources have."""


if __name__ == "__main__":
    try:
        if sys.argv[1:2] == ["install"]:
            install(sys.argv[2:])
        elif sys.argv[1:2] == ["align"] and len(sys.argv) > 2:
            import project

            lists = project.package_lists()
            align([package for name in sys.argv[2:]
                   for package in (project.requirements(name) if name in lists else [name])])
        else:
            sys.exit(USAGE)
    except Failed as failure:
        sys.exit("\n".join([f"release/debian_install.py: {sys.argv[1]}:", *failure.detail]))
