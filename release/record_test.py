# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record's closure of the packages that built a release."""

import types

import pytest

import record
from record import Package

# A small installed system: a compiler that needs a C library through a
# virtual package, alternatives, a foreign architecture, and one package
# that nothing needs.
PACKAGES = [
    Package("g++", "amd64", "12", (), record.relation_names("gcc (>= 12), libstdc++-dev | libc++-dev")),
    Package("gcc", "amd64", "12", (), record.relation_names("libc6-dev | libc-dev, cpp:any")),
    Package("cpp", "amd64", "12", (), ()),
    Package("libstdc++-12-dev", "amd64", "12", ("libstdc++-dev",), record.relation_names("libc6 (>= 2.36)")),
    Package("libc6-dev", "amd64", "2.36", ("libc-dev",), record.relation_names("libc6 (= 2.36)")),
    Package("libc6", "amd64", "2.36", (), ()),
    Package("libc6", "s390x", "2.36", (), ()),
    Package("musl-dev", "s390x", "1.2.3", (), record.relation_names("libc6")),
    Package("tar", "amd64", "1.34", (), ()),
]


@pytest.mark.parametrize("roots, closure", [
    (["g++"], ["cpp:amd64 (= 12)", "g++:amd64 (= 12)", "gcc:amd64 (= 12)", "libc6-dev:amd64 (= 2.36)",
               "libc6:amd64 (= 2.36)", "libstdc++-12-dev:amd64 (= 12)"]),
    # a foreign package's dependency is met by its own architecture's package
    (["musl-dev:s390x"], ["libc6:s390x (= 2.36)", "musl-dev:s390x (= 1.2.3)"]),
    (["libc6:s390x", "tar"], ["libc6:s390x (= 2.36)", "tar:amd64 (= 1.34)"]),
])
def test_closure(roots, closure):
    assert record.closure(roots, PACKAGES, "amd64") == closure


def test_a_root_that_is_not_installed():
    with pytest.raises(record.Failed, match="not installed: zip"):
        record.closure(["tar", "zip"], PACKAGES, "amd64")


def test_relation_names():
    assert record.relation_names("libc6 (>= 2.34), python3:any | python3-minimal [amd64] <!nocheck>, ") == (
        ("libc6",), ("python3:any", "python3-minimal"))


SOURCES = [("Musl-Source", "musl=1.2.3-1, " + "f" * 64 + " musl_1.2.3-1.dsc"),
           ("Wasi-Libc-Source", "wasi-libc=0.1-2, " + "e" * 64 + " wasi-libc_0.1-2.dsc")]
SIGNERS = (("Signing-Key", "A" * 40), ("Authenticode-Certificate", "b" * 64))


def test_the_record_text():
    assert record.text([("Version", "1.2.0"), ("Tag", "v1.2.0"), ("Commit", "c" * 40)], "1797202158", "amd64",
                       SOURCES, SIGNERS, ["a:amd64 (= 1)", "mingw-w64-common:all (= 10)"], ["c:amd64 (= 3)"]) == f"""\
Format: crc8-table-buildinfo 1
Source: crc8-table
Version: 1.2.0
Tag: v1.2.0
Commit: {"c" * 40}
Commit-Time: 1797202158 (2026-12-13 22:49:18 UTC)
Build-Architecture: amd64
Build-Environment: umask 022, LC_ALL=C, TZ=UTC, SOURCE_DATE_EPOCH=Commit-Time, no compiler flags
Musl-Source: musl=1.2.3-1, {"f" * 64} musl_1.2.3-1.dsc
Wasi-Libc-Source: wasi-libc=0.1-2, {"e" * 64} wasi-libc_0.1-2.dsc
Signing-Key: {"A" * 40}
Authenticode-Certificate: {"b" * 64}
Installed-Build-Depends:
 a:amd64 (= 1),
 mingw-w64-common:all (= 10)
Installed-Check-Depends:
 c:amd64 (= 3)
"""


def record_text(label_fields=(("Version", "1.2.0"), ("Tag", "v1.2.0")), signers=SIGNERS):
    return record.text([*label_fields, ("Commit", "c" * 40)], "1797202158", "amd64", SOURCES, signers,
                       ["a:amd64 (= 1)", "mingw-w64-common:all (= 10)"], ["c:amd64 (= 3)"])


def record_of(label_fields=(("Version", "1.2.0"), ("Tag", "v1.2.0")), signers=SIGNERS):
    return record.read(record_text(label_fields, signers).encode())


def test_what_a_record_says():
    facts = record.facts(record_of(), "1.2.0")
    assert (facts.version, facts.snapshot, facts.epoch, facts.musl_version, facts.wasi_dsc_sha256,
            facts.mingw_version, facts.signing_key) == ("1.2.0", False, "1797202158", "1.2.3-1", "e" * 64, "10",
                                                        "A" * 40)
    snapshot = record.facts(record_of((("Version", "1.2.0"), ("Snapshot", "1.2.0-snapshot-cccccccccccc")), ()),
                            "1.2.0-snapshot-cccccccccccc")
    assert snapshot.snapshot and snapshot.signing_key is None and snapshot.authenticode is None


@pytest.mark.parametrize("change, problem", [
    (("Version: 1.2.0", "Version: 9.9.9"), "Version: 9.9.9"),
    (("Tag: v1.2.0", "Snapshot: 1.2.0"), "a release's record names its tag v1.2.0"),
    (("Format: crc8-table-buildinfo 1", "Format: crc8-table-buildinfo 2"), "not a record of crc8-table's"),
    (("Musl-Source: musl=1.2.3-1, ", "Musl-Source: musl=1.2.3-1 "), "Musl-Source: "),
    (("musl=1.2.3-1, ", "musl=../../../x, "), "Musl-Source: "),  # a version names a folder of the cache
    (("Signing-Key: " + "A" * 40, "Signing-Key: somebody"), "Signing-Key: somebody: not the 40"),
    ((" a:amd64 (= 1),", " a (= 1),"), "not a package as a record names one: a (= 1)"),
    # what apt-cache would take for its options, ahead of any name
    ((" a:amd64 (= 1),", " --pkg-cache=/home/user/.bashrc:amd64 (= 1),"), "not a package as a record names one"),
    ((" a:amd64 (= 1),", " -oDir::Bin::dpkg=/bin/sh:amd64 (= 1),"), "not a package as a record names one"),
    ((" a:amd64 (= 1),", " a:amd64 (= -1),"), "not a package as a record names one"),
    ((" a:amd64 (= 1),", " a:amd64 (= 1)"), "not a package as a record names one"),  # a comma short
    (("Installed-Check-Depends:\n c:amd64 (= 3)\n", ""), "Installed-Check-Depends: no package named"),
    (("Build-Architecture", "Built-On"), "line 7: not a field that a record has: 'Built-On: amd64'"),
    (("Tag: v1.2.0\n", "Tag: v1.2.0\nTag: v1.2.0\n"), "line 5: a second Tag"),
    (("Source: crc8-table\n", ""), "not a record of crc8-table's"),
    (("Version: 1.2.0\n", "Source: crc8-table\nVersion: 1.2.0\n"), "line 3: a second Source"),
    (("Tag: v1.2.0\nCommit: ", "Commit: "), "a release's record names its tag"),
    (("Commit: ", "Tag: v1.2.0\nCommit: "), "a second Tag"),
    (("Commit: c", "Commit: \x1b[2Jc"), "line 5: a byte that is not printable ASCII"),
    (("Commit: c", "Commit: \u202ec"), "line 5: a byte that is not printable ASCII"),
    (("Build-Architecture: amd64\n", "Build-Architecture: amd64\r\n"), "line 7: a byte that is not printable"),
    (("Commit: c", "Commit: \xffc"), "line 5: a byte that is not printable ASCII"),
    ((" c:amd64 (= 3)\n", " c:amd64 (= 3)"), "its last line does not end in a line feed"),
    (("Build-Architecture: amd64\n", "Build-Architecture:\n"), "line 7: Build-Architecture has no value"),
    (("Installed-Check-Depends:", "Installed-Check-Depends: c"), "lists packages on the lines after it"),
    (("Build-Architecture: amd64\n", "Build-Architecture: amd64\n more\n"), "line 8: not a field"),
])
def test_a_record_is_read_as_data_and_held_to_what_a_release_writes(change, problem):
    text = record_text().replace(*change)
    data = text.encode("latin-1") if "\xff" in text else text.encode()
    with pytest.raises(record.Failed) as failure:
        record.facts(record.read(data), "1.2.0")
    assert any(problem in line for line in failure.value.detail), failure.value.detail


def test_a_record_is_bounded():
    lines = "".join(f" p{number}:amd64 (= 1),\n" for number in range(record.MAX_PACKAGES + 1))
    too_many = record_text().replace(" a:amd64 (= 1),\n", lines)
    with pytest.raises(record.Failed, match="more than the 2000 that a record may name"):
        record.read(too_many.encode())
    with pytest.raises(record.Failed, match="more than the 1048576 that a record may have"):
        record.read(record_text().encode() + b" " * record.MAX_BYTES)


class View:
    def __init__(self, signed, signer):
        self.signed, self.signer = signed, signer


@pytest.mark.parametrize("key, signed, signer, problem", [
    (None, False, None, None),
    ("A" * 40, True, "A" * 40, None),
    ("A" * 40, True, None, None),  # --unsigned: the signature was not checked, and says so
    ("A" * 40, False, None, "the record names the signing key"),  # asked to sign, and not signed
    (None, True, "B" * 40, "by a key that the record does not name"),
    ("A" * 40, True, "B" * 40, f"where the record names {'A' * 40}"),
])
def test_the_signers_that_a_record_names(key, signed, signer, problem):
    facts = record.facts(record_of(signers=[("Signing-Key", key)] if key else []), "1.2.0")
    if problem is None:
        assert record.check_signers(facts, View(signed, signer))
    else:
        with pytest.raises(record.Failed, match=problem):
            record.check_signers(facts, View(signed, signer))


LISTS = """\
# the lists of a small release
release-build   a mingw-w64-common:all @targets.build
authenticode    osslsigncode
check           c:amd64 a
"""
TARGETS = """\
default  x86_64-linux  musl  amd64  x86_64  -  g++  -  strace  musl-dev:amd64
"""


@pytest.mark.parametrize("build, check, signers, problem", [
    (["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], ["c:amd64 (= 3)"], (), None),
    # what checks it may also have built it
    (["a:amd64 (= 1)", "c:amd64 (= 3)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], ["z:amd64 (= 1)"], (),
     None),
    # a target's build package, left out
    (["a:amd64 (= 1)", "mingw-w64-common:all (= 10)"], ["c:amd64 (= 3)"], (), "Installed-Build-Depends names no g++"),
    # a list's package is named only among what checked it
    (["g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], ["a:amd64 (= 1)", "c:amd64 (= 3)"], (),
     "Installed-Build-Depends names no a"),
    (["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], ["z:amd64 (= 1)"], (),
     "neither list names c:amd64, which checks the release"),
    # a package that a list names with its architecture, of another
    (["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], ["c:i386 (= 3)"], (),
     "neither list names c:amd64, which checks the release"),
    # a signed Windows program, and no signing tool
    (["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], ["c:amd64 (= 3)"],
     (("Authenticode-Certificate", "b" * 64),), "Installed-Build-Depends names no osslsigncode"),
    (["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)", "osslsigncode:amd64 (= 2)"],
     ["c:amd64 (= 3)"], (("Authenticode-Certificate", "b" * 64),), None),
])
def test_a_record_names_every_package_of_the_lists(build, check, signers, problem):
    fields = record.read(record.text([("Version", "1.2.0"), ("Tag", "v1.2.0"), ("Commit", "c" * 40)], "1797202158",
                                     "amd64", SOURCES, signers, build, check).encode())
    facts = record.facts(fields, "1.2.0")
    if problem is None:
        assert record.check_lists(fields, facts, LISTS, TARGETS)
    else:
        with pytest.raises(record.Failed) as failure:
            record.check_lists(fields, facts, LISTS, TARGETS)
        assert failure.value.detail == [problem]


class SignedView:
    """A folder of one record, signed by SIGNER where SIGNED."""

    def __init__(self, data, signed, signer):
        self.data, self.signed, self.signer = data, signed, signer

    def read(self, name):
        assert name == "crc8-table-1.2.0.buildinfo"
        return self.data


@pytest.mark.parametrize("label, key, signer, build, failing", [
    ("1.2.0", "A" * 40, "A" * 40, ["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], []),
    ("1.2.1", "A" * 40, "A" * 40, ["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"],
     ["record-release"]),
    ("1.2.0", "A" * 40, "B" * 40, ["a:amd64 (= 1)", "g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"],
     ["record-signers"]),
    ("1.2.0", "A" * 40, "A" * 40, ["g++:amd64 (= 12)", "mingw-w64-common:all (= 10)"], ["record-lists"]),
])
def test_each_check_of_a_record(label, key, signer, build, failing):
    data = record.text([("Version", label), ("Tag", f"v{label}"), ("Commit", "c" * 40)], "1797202158", "amd64",
                       SOURCES, [("Signing-Key", key)], build, ["c:amd64 (= 3)"]).encode()
    description = types.SimpleNamespace(label="1.2.0", docs={"release/packages": LISTS.encode(),
                                                             "release/targets": TARGETS.encode()})
    findings = record.check(description, SignedView(data, True, signer), "crc8-table-1.2.0.buildinfo")
    assert [finding.check for finding in findings.failed()] == failing
