# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The apt of a root's own state, as apt itself answers: it reads the
machine's sources for every architecture that it is asked, as a rebuild
from the sources asks for the record's. And a source package, which is
taken only whole."""

import re
import subprocess

import pytest

import root


def test_apt_reads_every_architecture_that_it_is_asked(tmp_path):
    apt = root.Apt(tmp_path / "apt", ["arm64", "s390x", "all"])
    dump = apt("apt-config", "dump")
    assert re.findall(r'^APT::Architectures:: "(.*)";$', dump, re.M) == sorted({root.native(), "arm64", "s390x"})
    found = apt("apt-cache", "madison", "--", "musl-dev:arm64", "musl-dev:s390x")
    assert {line.split("|")[0].strip() for line in found.splitlines()} == {"musl-dev:arm64", "musl-dev:s390x"}


DSC = ("Format: 3.0 (quilt)\nSource: musl\nChecksums-Sha256:\n {} {} musl_1.2.3.orig.tar.gz\n"
       " {} {} musl_1.2.3-1.debian.tar.xz\n")


def source_package(folder, broken=None):
    """A source package's files in FOLDER, its sums sha256sum's; BROKEN: the file to leave out or change."""
    folder.mkdir(parents=True, exist_ok=True)
    files = {"musl_1.2.3.orig.tar.gz": b"the upstream tarball\n", "musl_1.2.3-1.debian.tar.xz": b"Debian's changes\n"}
    words = []
    for name, data in files.items():
        words += [subprocess.run(["sha256sum"], input=data, capture_output=True, check=True).stdout.split()[0].decode(),
                  len(data)]
        if name != broken:
            (folder / name).write_bytes(data)
    if broken == "musl_1.2.3-1.dsc":
        return folder / "musl_1.2.3-1.dsc"
    if broken == "changed":
        (folder / "musl_1.2.3.orig.tar.gz").write_bytes(b"another upstream tarball\n")
    (folder / "musl_1.2.3-1.dsc").write_text(DSC.format(*words))
    return folder / "musl_1.2.3-1.dsc"


@pytest.mark.parametrize("broken, whole", [
    (None, True),
    ("musl_1.2.3-1.debian.tar.xz", False),  # an interrupted fetch
    ("changed", False),
    ("musl_1.2.3-1.dsc", False),
])
def test_a_source_package_is_whole_only_with_every_file_and_its_sum(tmp_path, broken, whole):
    assert root.whole(source_package(tmp_path / "source", broken)) is whole
