# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The apt of a root's own state, as apt itself answers: it reads the
machine's sources for every architecture that it is asked, as a rebuild
from the sources asks for the record's."""

import re

import root


def test_apt_reads_every_architecture_that_it_is_asked(tmp_path):
    apt = root.Apt(tmp_path / "apt", ["arm64", "s390x", "all"])
    dump = apt("apt-config", "dump")
    assert re.findall(r'^APT::Architectures:: "(.*)";$', dump, re.M) == sorted({root.native(), "arm64", "s390x"})
    found = apt("apt-cache", "madison", "--", "musl-dev:arm64", "musl-dev:s390x")
    assert {line.split("|")[0].strip() for line in found.splitlines()} == {"musl-dev:arm64", "musl-dev:s390x"}
