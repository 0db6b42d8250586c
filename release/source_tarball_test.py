# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The source tarball: its entries, and its check, each fault made with the
tarball's own writer."""

import gzip
import types

import pytest

import archives
import kind_cases
import project
import source_tarball
from kind_cases import EPOCH, VERSION
from report import Failed

NAME = project.tarball_name(VERSION)
FILES = {"README.md": ("file", b"# crc8-table\n"), "tests/program_test.sh": ("program", b"#!/bin/sh\n"),
         "src/crc8.cpp": ("file", b"// the step\n")}


def test_the_entries_of_a_source_tarball():
    entries = source_tarball.entries(FILES, VERSION)
    assert [(entry.name, oct(entry.mode)) for entry in entries] == [
        ("crc8-table-1.3.0", "0o755"), ("crc8-table-1.3.0/README.md", "0o644"),
        ("crc8-table-1.3.0/tests", "0o755"), ("crc8-table-1.3.0/tests/program_test.sh", "0o755"),
        ("crc8-table-1.3.0/src", "0o755"), ("crc8-table-1.3.0/src/crc8.cpp", "0o644")]
    with pytest.raises(Failed, match="src/link: a link, where a release holds only files and folders"):
        source_tarball.entries({**FILES, "src/link": ("link", b"../README.md")}, VERSION)


def made():
    return archives.tar_gz(source_tarball.entries(FILES, VERSION), EPOCH)


def recompressed():
    """The same tar, compressed at another level: what another writer makes."""
    return gzip.compress(gzip.decompress(made()), compresslevel=1, mtime=0)


@pytest.mark.parametrize("data, failing", [
    (made, []),
    (lambda: b"\x1f\x8b not a tarball", ["source-members"]),
    (recompressed, ["source-written"]),
])
def test_each_check_of_a_source_tarball(tmp_path, data, failing):
    description = types.SimpleNamespace(epoch=EPOCH, version=VERSION)
    findings = source_tarball.check(description, kind_cases.View({NAME: data()}, tmp_path), NAME)
    assert kind_cases.failed(findings) == failing, findings.failed()
