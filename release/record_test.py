# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record's closure of the packages that built a release."""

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


def test_the_record_text():
    sources = [("Musl-Source", "musl=1.2.3-1, " + "f" * 64 + " musl_1.2.3-1.dsc"),
               ("Wasi-Libc-Source", "wasi-libc=0.1-2, " + "e" * 64 + " wasi-libc_0.1-2.dsc")]
    assert record.text([("Version", "1.2.0"), ("Tag", "v1.2.0"), ("Commit", "c" * 40)], "1797202158", "amd64",
                       sources, ["a:amd64 (= 1)", "b:all (= 2)"], ["c:amd64 (= 3)"]) == f"""\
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
Installed-Build-Depends:
 a:amd64 (= 1),
 b:all (= 2)
Installed-Check-Depends:
 c:amd64 (= 3)
"""
