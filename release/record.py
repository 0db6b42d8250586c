# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record of a release, crc8-table-LABEL.buildinfo: Debian's .buildinfo
with the project's own fields, from which a rebuild writes it again. What a
rebuild takes from it is held to the form that it must have first."""

import hashlib
import re
import time

from tools import Refused

# The project's fields, in their order, which a rebuild takes from the record.
FIELDS = ("Commit", "Tag", "Snapshot", "Snapshot-Version", "Musl-Source", "Signing-Key", "Authenticode-Certificate")
SUMS = (("Checksums-Md5", "md5"), ("Checksums-Sha1", "sha1"), ("Checksums-Sha256", "sha256"))
LARGEST = 1 << 24  # bytes; a release's record has about 30,000
MOST_PACKAGES = 2000  # a release's root holds about 350
# What each word of a package of the record must look like: Debian's forms of names, architectures, versions.
PACKAGE = (r"[a-z0-9][a-z0-9.+-]+", r"[a-z0-9]+(-[a-z0-9]+)*", r"([0-9]+:)?[A-Za-z0-9.+~-]+")


def epoch(info):
    return info.get_environment()["SOURCE_DATE_EPOCH"]


def text(info, files, packages, native):
    """The record of the facts INFO, FILES ((name, bytes) each) and the root's PACKAGES, of architecture NATIVE."""
    seconds = epoch(info)
    architectures = sorted(name.rsplit("_", 1)[1].removesuffix(".deb") for name, _ in files if name.endswith(".deb"))
    relations = [f"{name} (= {version})" if architecture in (native, "all") else
                 f"{name}:{architecture} (= {version})" for name, architecture, version in sorted(packages)]
    lines = ["Format: 1.0", "Source: crc8-table", "Binary: crc8-table", f"Architecture: {' '.join(architectures)}",
             f"Version: {info['Version']}"]
    for field, algorithm in SUMS:
        lines.append(f"{field}:")
        lines += [f" {hashlib.new(algorithm, data).hexdigest()} {len(data)} {name}" for name, data in files]
    lines += ["Build-Origin: Debian", f"Build-Architecture: {native}",
              f"Build-Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(int(seconds)))}",
              "Environment:", ' LC_ALL="C"', f' SOURCE_DATE_EPOCH="{seconds}"', ' TZ="UTC"', "Installed-Build-Depends:"]
    lines += [f" {relation}," for relation in relations[:-1]] + [f" {relation}" for relation in relations[-1:]]
    lines += [f"{field}: {info[field]}" for field in FIELDS if field in info]
    return "\n".join(lines) + "\n"


def read(path):
    """The record (or a build's facts) at PATH, which must be UTF-8 text of at most LARGEST bytes."""
    from debian import deb822

    if path.stat().st_size > LARGEST:
        raise Refused(f"{path.name} is larger than any record", check="record")
    data = path.read_bytes()
    try:
        return deb822.BuildInfo(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise Refused(f"{path.name} is no UTF-8 text: its byte {error.start} is {data[error.start]:#04x}",
                      check="record") from None


def field(info, name, pattern):
    """INFO's field NAME, which must be there and match PATTERN."""
    value = info.get(name)
    if value is None or not re.fullmatch(pattern, value):
        raise Refused(f"the record's {name} is {value if value is not None else 'missing'}, "
                      "which is not of its form", check="record")
    return value


def packages(info):
    """(name, architecture, version) of each package; one of all is read as of the build's: apt takes it alike."""
    build_architecture = field(info, "Build-Architecture", PACKAGE[1])
    found = []
    for relation in info.relations["installed-build-depends"]:
        item = relation[0]
        version = item["version"] or ("", "")
        found.append((item["name"], item["archqual"] or build_architecture, version[1]))
        if len(relation) != 1 or version[0] != "=" or not all(map(re.fullmatch, PACKAGE, found[-1])):
            raise Refused(f"the record's Installed-Build-Depends has {relation}, not one package at one "
                          "version", check="record")
    if not 0 < len(found) <= MOST_PACKAGES:
        raise Refused(f"the record names {len(found)} packages, where a release's root holds 1 to {MOST_PACKAGES}",
                      check="record")
    return found
