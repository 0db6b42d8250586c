# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record of a release, crc8-table-LABEL.buildinfo: what was built, from
which commit, and every installed Debian package that built it, in the
spirit of Debian's .buildinfo. It holds no path, host name or time of the
build, so two builds of one commit write the same record."""

import dataclasses
import re
import subprocess
import time

from report import Failed


@dataclasses.dataclass(frozen=True)
class Package:
    name: str
    architecture: str
    version: str
    provides: tuple  # the names it provides
    depends: tuple  # its Depends and Pre-Depends: each a tuple of alternatives, each "name" or "name:arch"
    essential: bool = False  # Essential: yes, which no package needs to name

    @property
    def qualified(self):
        return f"{self.name}:{self.architecture}"

    def __str__(self):
        return f"{self.qualified} (= {self.version})"


def relation_names(field):
    """The dependencies of a Depends field as tuples of alternatives, each
    a package name with its architecture qualifier, without versions."""
    relations = []
    for relation in field.split(","):
        alternatives = tuple(re.sub(r"\([^)]*\)|\[[^]]*\]|<[^>]*>|\s", "", alternative)
                             for alternative in relation.split("|"))
        alternatives = tuple(alternative for alternative in alternatives if alternative)
        if alternatives:
            relations.append(alternatives)
    return tuple(relations)


def installed_packages():
    """Every package that dpkg has installed."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}\t${Architecture}\t${Version}\t"
                           "${Provides}\t${Depends}, ${Pre-Depends}\t${Essential}\n"], capture_output=True, text=True,
                          check=True)
    found = []
    for line in done.stdout.splitlines():
        status, name, architecture, version, provides, depends, essential = line.split("\t")
        if status.startswith("ii"):
            provided = tuple(alternatives[0] for alternatives in relation_names(provides))
            found.append(Package(name, architecture, version, provided, relation_names(depends), essential == "yes"))
    return found


def closure(roots, packages, native):
    """Every package of PACKAGES that the packages named ROOTS need, through
    Depends and Pre-Depends, themselves included, as "name:arch (= version)",
    sorted."""
    return sorted(str(package) for package in closure_packages(roots, packages, native))


def closure_packages(roots, packages, native):
    """Every package of PACKAGES that the packages named ROOTS need, through
    Depends and Pre-Depends, themselves included. A dependency is met by the
    installed package or provider of the depending package's architecture,
    else of "all", else of the machine's (NATIVE), else of any; of
    alternatives, by the first that is installed."""
    named, provided = {}, {}
    for package in packages:
        named.setdefault(package.name, []).append(package)
        for name in package.provides:
            provided.setdefault(name, []).append(package)

    def meet(name, architecture):
        name = re.sub(r":(any|native)$", "", name)
        if ":" in name:
            name, architecture = name.split(":", 1)
        candidates = named.get(name, []) + provided.get(name, [])
        for wanted in (architecture, "all", native):
            for candidate in candidates:
                if candidate.architecture == wanted:
                    return candidate
        return candidates[0] if candidates else None

    queue = []
    for root in roots:
        package = meet(root, native)
        if package is None:
            raise Failed(f"not installed: {root}")
        queue.append(package)
    seen = set(queue)
    for package in queue:
        for alternatives in package.depends:
            for alternative in alternatives:
                met = meet(alternative, package.architecture)
                if met is not None:
                    if met not in seen:
                        seen.add(met)
                        queue.append(met)
                    break
    return seen


def fields(text):
    """The fields of a record, by name: a field of many lines keeps them."""
    from debian import deb822

    return deb822.Deb822(text)


def text(release_fields, epoch, architecture, sources, depends, check_depends):
    """The record: RELEASE_FIELDS (Version, and Tag or Snapshot, and Commit, in
    that order), the commit's time EPOCH, the build ARCHITECTURE, SOURCES (the
    musl and wasi-libc source packages, each as PACKAGE=VERSION, the .dsc's
    sum and its name), DEPENDS, the packages that built it, and
    CHECK_DEPENDS, those that its own check ran with besides."""
    when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(epoch)))
    lines = ["Format: crc8-table-buildinfo 1", "Source: crc8-table"]
    lines += [f"{field}: {value}" for field, value in release_fields]
    lines += [f"Commit-Time: {epoch} ({when})", f"Build-Architecture: {architecture}",
              "Build-Environment: umask 022, LC_ALL=C, TZ=UTC, SOURCE_DATE_EPOCH=Commit-Time, no compiler flags"]
    lines += [f"{field}: {value}" for field, value in sources]
    for field, packages in (("Installed-Build-Depends", depends), ("Installed-Check-Depends", check_depends)):
        lines += [f"{field}:"] + [f" {package}," for package in packages[:-1]] + [f" {packages[-1]}"]
    return "\n".join(lines) + "\n"
