# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record of a release, crc8-table-LABEL.buildinfo, in Debian's
.buildinfo form: the sums of the release's files, the commit's time as the
build's, the build's environment and every package of the clean root that
built it; with the project's own fields beside them: the commit, the tag
(or the snapshot), the musl source package that riscv64's musl is built
from, and the keys that sign. It holds no path or host name, and the build
takes its time from it, so a rebuild from it writes it again byte for byte.
"""

import time

# The project's fields, in their order: what the release is made from and
# signed with, which a rebuild takes from the record.
FIELDS = ("Commit", "Tag", "Snapshot", "Musl-Source", "Signing-Key", "Authenticode-Certificate")


def epoch(info):
    """The commit's time, SOURCE_DATE_EPOCH, that the record INFO gives."""
    return dict(line.split("=", 1) for line in info["Environment"].split())["SOURCE_DATE_EPOCH"].strip('"')


def text(info, sums, packages, native):
    """The record: INFO, the release's facts (Version, the epoch as
    SOURCE_DATE_EPOCH and the project's FIELDS); SUMS, (SHA-256, size,
    name) of each file that it vouches for; PACKAGES, (name, architecture,
    version) of every package of the root, whose architecture NATIVE is."""
    seconds = epoch(info)
    architectures = " ".join(sorted(name.rsplit("_", 1)[1].removesuffix(".deb") for _, _, name in sums
                                    if name.endswith(".deb")))
    relations = [f"{name} (= {version})" if architecture in (native, "all") else
                 f"{name}:{architecture} (= {version})" for name, architecture, version in sorted(packages)]
    lines = ["Format: 1.0", "Source: crc8-table", "Binary: crc8-table", f"Architecture: {architectures}",
             f"Version: {info['Version']}", "Checksums-Sha256:"]
    lines += [f" {digest} {size} {name}" for digest, size, name in sums]
    lines += ["Build-Origin: Debian", f"Build-Architecture: {native}",
              f"Build-Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(int(seconds)))}",
              "Environment:", ' LC_ALL="C"', f' SOURCE_DATE_EPOCH="{seconds}"', ' TZ="UTC"', "Installed-Build-Depends:"]
    lines += [f" {relation}," for relation in relations[:-1]] + [f" {relations[-1]}"]
    lines += [f"{field}: {info[field]}" for field in FIELDS if field in info]
    return "\n".join(lines) + "\n"


def read(data):
    """The record DATA (bytes) as python-debian's BuildInfo reads it."""
    from debian import deb822

    return deb822.BuildInfo(data.decode("utf-8"))


def packages(info):
    """The packages that the record INFO names, as (name, architecture,
    version): a package named without one is of the build's architecture
    or of all, which apt's name=version takes alike."""
    found = []
    for relation in info.relations["installed-build-depends"]:
        (item,) = relation
        found.append((item["name"], item["archqual"] or info["Build-Architecture"], item["version"][1]))
    return found


def sums(info):
    """The files that the record vouches for, by name: their SHA-256."""
    return {item["name"]: item["sha256"] for item in info["Checksums-Sha256"]}
