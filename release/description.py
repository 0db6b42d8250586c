# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What a release is, as its record and its source tarball say it: the small,
immutable description that every check of a file of the release is given.

It is made from the folder's record and source tarball once their checks
have passed, with the texts that the checker derives from them itself: the
changelogs that the release notes give, and the notices' sources, fetched at
the versions that built the release.
"""

import dataclasses
import re
import types

import notices
import project
import record
from report import Failed

# The files of the source tarball that the downloads and packages carry or
# that say what they hold.
DOCS = ("LICENSE", "README.md", "docs/downloads.md", "NEWS.md", "cmake/lintian-overrides", "cmake/packaging.cmake",
        "CMakeLists.txt", "release/packages", "release/targets")


# Every fact a check may need, in one immutable place.
@dataclasses.dataclass(frozen=True)
class Description:  # pylint: disable=too-many-instance-attributes
    label: str
    version: str
    snapshot: bool
    commit: str
    epoch: str  # the commit's time, the time stamp of every file
    date: str  # the newest release's date in NEWS.md
    docs: types.MappingProxyType  # the source tarball's files of DOCS, by name
    packages: tuple  # Installed-Build-Depends, as record.Package
    musl_version: str
    musl_dsc_sha256: str
    wasi_version: str
    wasi_dsc_sha256: str
    mingw_version: str
    signing_key: str  # the fingerprint of the key that signed SHA256SUMS, or None
    authenticode: str  # the SHA-256 of the Windows program's signer's certificate, or None
    maintainer: str  # the packages' Maintainer and Packager
    summary: str  # the packages' one line, project()'s DESCRIPTION
    package_description: str  # their longer description, CPACK_PACKAGE_DESCRIPTION
    debian_changelog: bytes  # what the release notes give for the packages
    rpm_changelog: str
    notice_sources: notices.Sources  # None where they could not be fetched

    @property
    def targets(self):
        return project.targets()

    def package(self, name, architecture):
        """The version of the package NAME:ARCHITECTURE that built the release."""
        for package in self.packages:
            if (package.name, package.architecture) == (name, architecture):
                return package.version
        raise Failed(f"the record names no {name}:{architecture} among the packages that built the release")


def packaging_facts(packaging, cmakelists):
    """The Maintainer, the summary and the description of the packages, as
    the source tarball's build files set them."""
    contact = re.search(r'^set\(CPACK_PACKAGE_CONTACT\s*\n?\s*"([^"]*)"\)', packaging, re.M)
    text = re.search(r"^set\(CPACK_PACKAGE_DESCRIPTION \[\[\n(.*?)\]\]\)", packaging, re.M | re.S)
    summary = re.search(r'^project\([^)]*?DESCRIPTION "([^"]*)"', cmakelists, re.M | re.S)
    if not contact or not text or not summary:
        raise Failed("the source tarball's cmake/packaging.cmake or CMakeLists.txt does not say the packages' "
                     "Maintainer, description or summary")
    return contact.group(1), summary.group(1), text.group(1)


def describe(fields, label, docs, changelogs, notice_sources):
    """The Description of the release LABEL: FIELDS, its record's; DOCS, the
    source tarball's DOCS; CHANGELOGS, (Debian's, RPM's, the newest date),
    from its release notes; NOTICE_SOURCES, where the notices' texts are."""
    facts = record.facts(fields, label)
    maintainer, summary, text = packaging_facts(docs["cmake/packaging.cmake"].decode(),
                                                docs["CMakeLists.txt"].decode())
    debian_changelog, rpm_changelog, date = changelogs
    return Description(label=label, version=facts.version, snapshot=facts.snapshot, commit=facts.commit,
                       epoch=facts.epoch, date=date, docs=types.MappingProxyType(dict(docs)),
                       packages=facts.packages, musl_version=facts.musl_version,
                       musl_dsc_sha256=facts.musl_dsc_sha256, wasi_version=facts.wasi_version,
                       wasi_dsc_sha256=facts.wasi_dsc_sha256, mingw_version=facts.mingw_version,
                       signing_key=facts.signing_key, authenticode=facts.authenticode, maintainer=maintainer,
                       summary=summary, package_description=text, debian_changelog=debian_changelog,
                       rpm_changelog=rpm_changelog, notice_sources=notice_sources)
