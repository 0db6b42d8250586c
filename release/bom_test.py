# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The bill of materials: the components of a link, and the document."""

import json
from pathlib import Path

import pytest

import bom
import notices
from report import Failed

RULES = notices.rules()

OWNERS = {
    "/usr/lib/arm-linux-musleabihf/libc.a": ("musl-dev", "armhf", "1.2.3-1"),
    "/usr/lib/arm-linux-musleabihf/rcrt1.o": ("musl-dev", "armhf", "1.2.3-1"),
    "/usr/lib/gcc-cross/arm-linux-gnueabihf/12/libgcc.a": ("libgcc-12-dev-armhf-cross", "all", "12.2.0-14cross1"),
}


@pytest.fixture
def owners(monkeypatch):
    monkeypatch.setattr(bom, "owner", lambda path: OWNERS[path])


def test_the_components_of_a_link(owners):
    inputs = ["CMakeFiles/crc8-table.dir/src/check_table.cpp.o", "libcrc8.a(crc8.cpp.o)",
              "/usr/lib/arm-linux-musleabihf/rcrt1.o", "/usr/lib/arm-linux-musleabihf/libc.a(printf.lo)",
              "/usr/lib/arm-linux-musleabihf/libc.a(memcpy.lo)", "/usr/lib/gcc-cross/arm-linux-gnueabihf/12/libgcc.a(_udivsi3.o)"]
    assert bom.link_components(inputs, RULES) == [
        bom.Component("libgcc-12-dev-armhf-cross", "12.2.0-14cross1", "all", "GPL-3.0-or-later WITH GCC-exception-3.1"),
        bom.Component("musl-dev", "1.2.3-1", "armhf", "MIT AND BSD-2-Clause"),
    ]


def test_musl_built_from_source(owners):
    inputs = ["/work/musl/riscv64/usr/lib/libc.a(printf.lo)", "/work/musl/riscv64/usr/lib/rcrt1.o"]
    found = bom.link_components(inputs, RULES, (Path("/work/musl/riscv64"), "1.2.3-1"))
    assert found == [bom.Component("musl", "1.2.3-1", "source", "MIT",
                                   "built by the release from Debian's source package musl 1.2.3-1")]
    assert found[0].purl == "pkg:deb/debian/musl@1.2.3-1?arch=source"


def test_an_input_that_no_rule_knows(owners):
    with pytest.raises(Failed, match="no rule of release/notices knows /usr/lib/libz.a"):
        bom.link_components(["/usr/lib/libz.a(inflate.o)"], RULES)


class Release:
    label, version, commit, epoch = "1.3.0", "1.3.0", "c" * 40, "1797202158"


def test_the_document_is_the_same_for_the_same_release():
    program = bom.Component("musl-dev", "1.2.3-1", "amd64", "MIT")
    files = [("a.tar.gz", b"archive", [("a/crc8-table", b"program", True), ("a/LICENSE", b"MIT", False)]),
             ("table.txt", b"00\t00\t0\t0\n", [])]
    text = bom.document(Release(), files, {"file:a.tar.gz#a/crc8-table": [program]})
    assert text == bom.document(Release(), files, {"file:a.tar.gz#a/crc8-table": [program]})
    document = json.loads(text)
    assert document["serialNumber"] == json.loads(bom.document(Release(), [], {}))["serialNumber"]
    assert document["metadata"]["timestamp"] == "2026-12-13T22:49:18Z"
    archive = document["components"][0]
    assert [(component["name"], component["type"]) for component in archive["components"]] == [
        ("a/crc8-table", "application"), ("a/LICENSE", "file")]
    assert document["components"][2]["purl"] == "pkg:deb/debian/musl-dev@1.2.3-1?arch=amd64"
    assert document["dependencies"][0] == {"ref": "file:a.tar.gz#a/crc8-table",
                                           "dependsOn": ["deb:musl-dev:amd64@1.2.3-1"]}
