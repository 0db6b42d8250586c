# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record of a release, crc8-table-LABEL.buildinfo: Debian's .buildinfo
with the project's own fields, from which a rebuild writes it again."""

import time

# The project's fields, in their order, which a rebuild takes from the record.
FIELDS = ("Commit", "Tag", "Snapshot", "Musl-Source", "Signing-Key", "Authenticode-Certificate")


def epoch(info):
    return dict(line.split("=", 1) for line in info["Environment"].split())["SOURCE_DATE_EPOCH"].strip('"')


def text(info, sums, packages, native):
    """The record of the facts INFO, SUMS (SHA-256, size, name) and the root's PACKAGES, of architecture NATIVE."""
    seconds = epoch(info)
    architectures = sorted(name.rsplit("_", 1)[1].removesuffix(".deb") for _, _, name in sums if name.endswith(".deb"))
    relations = [f"{name} (= {version})" if architecture in (native, "all") else
                 f"{name}:{architecture} (= {version})" for name, architecture, version in sorted(packages)]
    lines = ["Format: 1.0", "Source: crc8-table", "Binary: crc8-table", f"Architecture: {' '.join(architectures)}",
             f"Version: {info['Version']}", "Checksums-Sha256:"]
    lines += [f" {digest} {size} {name}" for digest, size, name in sums]
    lines += ["Build-Origin: Debian", f"Build-Architecture: {native}",
              f"Build-Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(int(seconds)))}",
              "Environment:", ' LC_ALL="C"', f' SOURCE_DATE_EPOCH="{seconds}"', ' TZ="UTC"', "Installed-Build-Depends:"]
    lines += [f" {relation}," for relation in relations[:-1]] + [f" {relations[-1]}"]
    lines += [f"{field}: {info[field]}" for field in FIELDS if field in info]
    return "\n".join(lines) + "\n"


def read(data):
    from debian import deb822

    return deb822.BuildInfo(data.decode("utf-8"))


def packages(info):
    """(name, architecture, version) of each package; one of all is read as of the build's: apt takes it alike."""
    return [(item["name"], item["archqual"] or info["Build-Architecture"], item["version"][1])
            for (item,) in info.relations["installed-build-depends"]]
