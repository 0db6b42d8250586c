# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The bill of materials: the components of a link, the document, and its
check, each fault made with the bill's own writer."""

import json
import types
from pathlib import Path

import pytest

import bill
import notices
import project

from report import Failed

RULES = notices.rules()
TARGETS = {target.preset: target for target in project.targets()}

OWNERS = {
    "/usr/lib/arm-linux-musleabihf/libc.a": ("musl-dev", "armhf", "1.2.3-1"),
    "/usr/lib/arm-linux-musleabihf/rcrt1.o": ("musl-dev", "armhf", "1.2.3-1"),
    "/usr/lib/gcc-cross/arm-linux-gnueabihf/12/libgcc.a": ("libgcc-12-dev-armhf-cross", "all", "12.2.0-14cross1"),
}
ARMHF_INPUTS = ["CMakeFiles/crc8-table.dir/src/check_table.cpp.o", "libcrc8.a(crc8.cpp.o)",
                "/usr/lib/arm-linux-musleabihf/rcrt1.o", "/usr/lib/arm-linux-musleabihf/libc.a(printf.lo)",
                "/usr/lib/arm-linux-musleabihf/libc.a(memcpy.lo)",
                "/usr/lib/gcc-cross/arm-linux-gnueabihf/12/libgcc.a(_udivsi3.o)"]
MUSL = bill.Component("musl-dev", "1.2.3-1", "armhf", "MIT AND BSD-2-Clause")
GCC = bill.Component("libgcc-12-dev-armhf-cross", "12.2.0-14cross1", "all", "GPL-3.0-or-later WITH GCC-exception-3.1")


@pytest.fixture
def owners(monkeypatch):
    monkeypatch.setattr(bill, "owner", lambda path: OWNERS[path])


@pytest.mark.usefixtures("owners")
def test_the_components_of_a_link():
    assert bill.link_components(ARMHF_INPUTS, RULES, TARGETS["armhf"]) == [GCC, MUSL]


@pytest.mark.parametrize("inputs, problem", [
    (["/usr/lib/libz.a(inflate.o)"], "no rule of release/notices knows /usr/lib/libz.a"),
    (ARMHF_INPUTS[:4], "the link of armhf took in musl-dev:armhf\nwhere release/targets names "
                       "musl-dev:armhf, libgcc-12-dev-armhf-cross:all"),
])
@pytest.mark.usefixtures("owners")
def test_a_link_that_takes_in_what_no_list_names(inputs, problem):
    with pytest.raises(Failed) as failure:
        bill.link_components(inputs, RULES, TARGETS["armhf"])
    assert problem in "\n".join(failure.value.detail)


def test_musl_built_from_source(monkeypatch):
    monkeypatch.setattr(bill, "owner", lambda path: ("libgcc-12-dev-riscv64-cross", "all", "12.2.0-13cross1"))
    inputs = ["/work/musl/riscv64/usr/lib/libc.a(printf.lo)", "/work/musl/riscv64/usr/lib/rcrt1.o",
              "/usr/lib/gcc-cross/riscv64-linux-gnu/12/libgcc.a(x.o)"]
    found = bill.link_components(inputs, RULES, TARGETS["riscv64"], (Path("/work/musl/riscv64"), "1.2.3-1"))
    assert found[1] == bill.Component("musl", "1.2.3-1", "source", "MIT",
                                      "built by the release from Debian's source package musl 1.2.3-1")
    assert found[1].purl == "pkg:deb/debian/musl@1.2.3-1?arch=source"


def test_the_document_is_the_same_for_the_same_release():
    program = bill.Component("musl-dev", "1.2.3-1", "amd64", "MIT")
    files = [("a.tar.gz", b"archive", [("a/crc8-table", b"program", True), ("a/LICENSE", b"MIT", False)]),
             ("table.txt", b"00\t00\t0\t0\n", [])]
    made = bill.document("1.3.0", "1.3.0", "c" * 40, "1797202158", files, {"file:a.tar.gz#a/crc8-table": [program]})
    assert made == bill.document("1.3.0", "1.3.0", "c" * 40, "1797202158", files,
                                 {"file:a.tar.gz#a/crc8-table": [program]})
    document = json.loads(made)
    assert document["metadata"]["timestamp"] == "2026-12-13T22:49:18Z"
    assert [(entry["name"], entry["type"]) for entry in document["components"][0]["components"]] == [
        ("a/crc8-table", "application"), ("a/LICENSE", "file")]
    assert document["dependencies"][0] == {"ref": "file:a.tar.gz#a/crc8-table",
                                           "dependsOn": ["deb:musl-dev:amd64@1.2.3-1"]}


def test_only_the_program_is_a_program():
    assert bill.is_program("archive", "crc8-table-1.3.0-x86_64-linux/crc8-table")
    assert bill.is_program("package", "usr/bin/crc8-table")
    assert not bill.is_program("package", "usr/share/lintian/overrides/crc8-table")
    assert not bill.is_program("source", "crc8-table-1.3.0/src/crc8-table")


# --- The check of the components, one fault each ----------------------------------

def description_of(musl_copyright):
    """What the check reads of a release: the record's packages and the
    notices' sources, here a musl source of the copyright MUSL_COPYRIGHT."""
    return types.SimpleNamespace(
        musl_version="1.2.3-1", notice_sources=notices.Sources(musl_tree=musl_copyright),
        package=lambda name, architecture: {("musl-dev", "armhf"): "1.2.3-1",
                                            ("libgcc-12-dev-armhf-cross", "all"): "12.2.0-14cross1"}[
                                                (name, architecture)])


@pytest.fixture
def musl_tree(tmp_path):
    (tmp_path / "debian").mkdir()
    (tmp_path / "debian" / "copyright").write_text(
        "Files: *\nLicense: MIT\n\nFiles: src/string/arm/memcpy.S\nLicense: BSD-2-clause\n")
    return tmp_path


@pytest.mark.parametrize("components, problem", [
    ([MUSL, GCC], None),
    ([bill.Component("musl-dev", "1.2.3-1", "armhf", "GPL-2.0-only"), GCC],
     "deb:musl-dev:armhf@1.2.3-1: licence GPL-2.0-only, which the notice rules give for none of what it may take"),
    ([bill.Component("musl-dev", "1.2.2-1", "armhf", "MIT"), GCC],
     "deb:musl-dev:armhf@1.2.2-1: the record's version is 1.2.3-1"),
    ([MUSL], "its components are musl-dev:armhf, where release/targets names "
             "musl-dev:armhf, libgcc-12-dev-armhf-cross:all"),
    ([MUSL, bill.Component("libgcc-12-dev-armhf-cross", "12.2.0-14cross1", "all", "MIT")],
     "licence MIT, which the notice rules give for none of what it may take from it"),
])
def test_the_components_that_a_bill_names(musl_tree, components, problem):
    description = description_of(musl_tree)
    if problem is None:
        bill.check_components(description, components, TARGETS["armhf"])
    else:
        with pytest.raises(Failed) as failure:
            bill.check_components(description, components, TARGETS["armhf"])
        assert any(problem in line for line in failure.value.detail), failure.value.detail


def test_a_licence_that_the_packages_copyright_file_does_not_name(musl_tree):
    (musl_tree / "debian" / "copyright").write_text("Files: *\nLicense: MIT\n")
    with pytest.raises(Failed, match="licence BSD-2-Clause, which its package's copyright file names nowhere"):
        bill.check_components(description_of(musl_tree), [MUSL, GCC], TARGETS["armhf"])


# --- The check of the document's bytes, one fault each ----------------------------

def bill_text(**changes):
    files = [("a.tar.gz", b"archive", [("a/crc8-table", b"program", True)])]
    document = json.loads(bill.document("1.3.0", "1.3.0", "c" * 40, "1797202158", files,
                                        {"file:a.tar.gz#a/crc8-table": [MUSL]}))
    for change in changes.values():
        change(document)
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode()


@pytest.mark.parametrize("change", [
    lambda bill_data: bill_data["metadata"]["component"].update(licenses=[{"expression": "GPL-3.0-only"}]),
    lambda bill_data: bill_data["metadata"]["component"].update(supplier={"name": "somebody"}),
    lambda bill_data: bill_data.update(services=[{"name": "telemetry", "endpoints": ["https://example.invalid"]}]),
    lambda bill_data: bill_data["components"][0]["hashes"][0].update(content="0" * 64),
])
def test_a_bill_that_is_not_what_the_writer_makes(change):
    made = bill_text()
    assert bill.check_written(made, made)
    with pytest.raises(Failed) as failure:
        bill.check_written(bill_text(change=change), made)
    assert failure.value.detail[1].startswith("where the release's writer writes")


def test_claimed_components_are_read_from_the_bill():
    assert bill.claimed(bill_text().decode()) == {"file:a.tar.gz#a/crc8-table": [MUSL]}
