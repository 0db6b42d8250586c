# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The notices of a download: from its link's inputs, from its target, and
their text."""

import dataclasses

import pytest

import notices
import project
from report import Failed

RULES = notices.rules()


def target(preset):
    return next(target for target in project.targets() if target.preset == preset)


# What each download's program links, read in the musl and MinGW-w64 sources:
# musl's notice, and the routines of its own processor that carry one.
@pytest.mark.parametrize("preset, wanted", [
    ("default", ["musl:COPYRIGHT", "musl-head:src/thread/x86_64/__set_thread_area.s"]),
    ("arm64", ["musl:COPYRIGHT", "musl-head:src/string/aarch64/memcpy.S", "musl-head:src/string/aarch64/memset.S"]),
    ("armhf", ["musl:COPYRIGHT", "musl-head:src/string/arm/memcpy.S"]),
    ("i386", ["musl:COPYRIGHT"]),
    ("riscv64", ["musl:COPYRIGHT"]),
    ("s390x", ["musl:COPYRIGHT"]),
    ("windows", ["mingw-w64:Lucent", "mingw-w64:ZPL-2.1"]),
])
def test_notices_for_each_target(preset, wanted):
    assert notices.for_target(target(preset), RULES) == wanted


LINK = [
    "CMakeFiles/crc8-table.dir/src/check_table.cpp.o",
    "/usr/lib/gcc/aarch64-linux-gnu/12/crtbeginS.o",
    "/usr/lib/aarch64-linux-musl/rcrt1.o",
    "/usr/lib/aarch64-linux-musl/libc.a(memcpy.lo)",
    "/usr/lib/aarch64-linux-musl/libc.a(printf.lo)",
    "/usr/lib/gcc/aarch64-linux-gnu/12/libgcc.a(lse.o)",
]


MAP = """\
Archive member included to satisfy reference by file (symbol)

libcrc8.a(crc8.cpp.o)         CMakeFiles/crc8-table.dir/check_table.cpp.o (crc8_step(unsigned short))
/usr/lib/aarch64-linux-musl/libc.a(memcpy.lo)
                              /usr/lib/aarch64-linux-musl/libc.a(fwrite.lo) (memcpy)

Discarded input sections

 .text          0x0000000000000000        0x0 /usr/lib/aarch64-linux-musl/crti.o

Memory Configuration

Linker script and memory map

LOAD /usr/lib/aarch64-linux-musl/rcrt1.o
LOAD CMakeFiles/crc8-table.dir/check_table.cpp.o
LOAD libcrc8.a
LOAD /usr/lib/aarch64-linux-musl/libc.a
LOAD linker stubs
"""


def test_the_inputs_of_a_link_map():
    assert notices.link_inputs(MAP) == [
        "libcrc8.a(crc8.cpp.o)", "/usr/lib/aarch64-linux-musl/libc.a(memcpy.lo)",
        "/usr/lib/aarch64-linux-musl/rcrt1.o", "CMakeFiles/crc8-table.dir/check_table.cpp.o"]
    with pytest.raises(Failed, match="the link map names no input"):
        notices.link_inputs("")


def test_notices_of_a_link_each_once_in_the_rules_order():
    assert notices.for_link(LINK, RULES) == ["musl:COPYRIGHT", "musl-head:src/string/aarch64/memcpy.S"]
    assert not notices.for_link(LINK[:3], RULES)


def test_a_link_input_that_no_rule_knows_stops_it():
    with pytest.raises(Failed) as failure:
        notices.for_link(LINK + ["/usr/lib/aarch64-linux-musl/libc.a(dlopen.lo)", "/opt/vendor.o"], RULES)
    assert failure.value.detail == [
        "linked code whose notice release/notices does not know:",
        "the link took object dlopen.lo from library /usr/lib/aarch64-linux-musl/libc.a",
        "the link took object /opt/vendor.o",
    ]


COPYRIGHT = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: *
Copyright: someone
License: ZPL-2.1

License: Lucent
 The author of this software is David M. Gay.
 .
 Permission to use, copy, modify.

License: ZPL-2.1
 Zope Public License (ZPL) Version 2.1
"""


@pytest.fixture
def sources(tmp_path):
    tree = tmp_path / "musl"
    (tree / "src/string/arm").mkdir(parents=True)
    (tree / "COPYRIGHT").write_text("musl as a whole is MIT.\n")
    (tree / "src/string/arm/memcpy.S").write_text("/*\n * Copyright The Android Open Source Project\n */\ncode\n")
    (tmp_path / "copyright").write_text(COPYRIGHT)
    return notices.Sources(tree, "1.2.3-1", tmp_path / "copyright", "10.0.0-3")


def test_the_text_of_the_notices(sources):
    assert notices.third_party_notices(notices.for_target(target("armhf"), RULES), target("armhf"), sources) == (
        notices.HEADING
        + "== musl: COPYRIGHT, of Debian's musl-dev 1.2.3-1\n\nmusl as a whole is MIT.\n\n"
        + "== musl: the notice at the head of src/string/arm/memcpy.S, of Debian's musl-dev 1.2.3-1\n\n"
        + "/*\n * Copyright The Android Open Source Project\n */\n\n")
    assert notices.third_party_notices(["musl:COPYRIGHT"], target("riscv64"), sources).startswith(
        notices.HEADING + "== musl: COPYRIGHT, of Debian's source package musl 1.2.3-1, built for riscv64\n")
    assert notices.third_party_notices(["mingw-w64:Lucent"], target("windows"), sources) == (
        notices.HEADING
        + "== MinGW-w64 runtime: licence Lucent, from the copyright file of Debian's mingw-w64-common 10.0.0-3\n\n"
        + "License: Lucent\nThe author of this software is David M. Gay.\n\nPermission to use, copy, modify.\n\n")


def test_a_notice_without_text_fails(sources):
    (sources.musl_tree / "COPYRIGHT").write_text("\n")
    with pytest.raises(Failed, match="the notice musl:COPYRIGHT has no text"):
        notices.third_party_notices(["musl:COPYRIGHT"], target("i386"), sources)
    with pytest.raises(Failed, match="gives no licence GPL-3"):
        notices.third_party_notices(["mingw-w64:GPL-3"], target("windows"), sources)
    with pytest.raises(Failed, match="no notices for i686-linux"):
        notices.third_party_notices([], target("i386"), sources)
    for notice in ("musl:src/string/x86/memcpy.S", "musl-head:src/string/x86/memcpy.S"):
        with pytest.raises(Failed, match=f"the notice {notice} names src/string/x86/memcpy.S, which its source "
                                         "package does not have"):
            notices.third_party_notices([notice], target("i386"), sources)


def test_a_rule_of_an_unknown_kind_is_refused(tmp_path):
    (tmp_path / "notices").write_text("*/libc.a(x.lo)  LGPL-2.1-or-later  glibc:COPYING  LGPL\n")
    with pytest.raises(ValueError, match="a notice of unknown kind: glibc:COPYING"):
        notices.rules(tmp_path / "notices")


def test_musl_routines_of_an_unknown_processor_stop_it():
    with pytest.raises(Failed, match="musl is not built for a processor named armv6"):
        notices.for_target(dataclasses.replace(target("armhf"), download="armv6-linux"), RULES)


@pytest.mark.parametrize("notice, licence", [
    ("musl:COPYRIGHT", "MIT"),
    ("musl-head:src/string/arm/memcpy.S", "BSD-2-Clause"),
    ("musl-head:src/string/aarch64/memset.S", "MIT"),
    ("musl-head:src/thread/x86_64/__set_thread_area.s", "MIT"),
    ("mingw-w64:ZPL-2.1", "ZPL-2.1"),
])
def test_the_licence_that_a_notice_goes_with(notice, licence):
    assert notices.licence_of(notice, RULES) == licence


def test_the_copyright_of_a_package(sources):
    text = notices.package_copyright(notices.for_target(target("armhf"), RULES), target("armhf"), sources,
                                     "MIT License\n\nPermission is hereby granted.\n")
    assert text == """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: crc8-table

Files: *
Copyright: The crc8-table authors
License: MIT

Files: usr/bin/crc8-table
Copyright: The crc8-table authors, and the authors of the code linked into it
 that the notices below name
License: MIT and BSD-2-Clause
Comment: The program is linked statically. It holds code of the libraries
 whose notices follow, as each asks; they were found from its link, input
 by input.
 .
 == musl: COPYRIGHT, of Debian's musl-dev 1.2.3-1
 .
 musl as a whole is MIT.
 .
 == musl: the notice at the head of src/string/arm/memcpy.S, of Debian's musl-dev 1.2.3-1
 .
 /*
  * Copyright The Android Open Source Project
  */

License: MIT
 MIT License
 .
 Permission is hereby granted.

License: BSD-2-Clause
 The text of this licence, with its copyright, is in the notice of src/string/arm/memcpy.S above.
"""
    # every paragraph parses as Debian's control files do
    from debian import deb822
    paragraphs = list(deb822.Deb822.iter_paragraphs(text.splitlines(keepends=True)))
    assert [paragraph.get("Files", paragraph.get("License", "")).split("\n")[0] for paragraph in paragraphs] == [
        "", "*", "usr/bin/crc8-table", "MIT", "BSD-2-Clause"]
    with pytest.raises(Failed, match="no notices for i686-linux's packages"):
        notices.package_copyright([], target("i386"), sources, "MIT")
