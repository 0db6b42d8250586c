# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The notices that a released program's licences ask its download to carry.

release/notices lists every input that the link of a released program may
take in, and the notices that each asks for. The release finds a download's
notices from its link map; the checker, which has no link map, from the
download's target: every notice of a rule for its C library, the musl ones
limited to the routines of its processor. The two must agree. Both write the
text the same way, from the same sources: musl's and wasi-libc's source
packages and MinGW-w64's copyright file, each at the version that built the
release.
"""

import dataclasses
import fnmatch
import re
from pathlib import Path

import project
from report import Failed

RULES = project.RELEASE_DIR / "notices"

# musl keeps a processor's own routines under src/<area>/<arch>/, in its
# own names of the processors.
MUSL_ARCHITECTURES = {"x86_64": "x86_64", "aarch64": "aarch64", "armv7": "arm", "i686": "i386",
                      "riscv64": "riscv64", "s390x": "s390x"}

HEADING = """\
crc8-table is under the MIT licence (LICENSE). Its program in this folder
also holds code of the libraries below, linked into it; their copyright
notices and licences follow, as each asks. They were found from the
program's link, input by input.

"""


@dataclasses.dataclass(frozen=True)
class Rule:
    glob: str
    licence: str  # an SPDX expression
    notices: tuple
    why: str


def rules(path=RULES):
    found = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split(None, 3)
        if len(fields) != 4:
            raise ValueError(f"{path}:{number}: an input, its licence, its notices and why, not: {line}")
        glob, licence, notices, why = fields
        licence = licence.replace("_", " ")
        notices = () if notices == "-" else tuple(notices.split(","))
        for notice in notices:
            kind = notice.partition(":")[0]
            if kind not in ("musl", "musl-head", "mingw-w64", "wasi-libc"):
                raise ValueError(f"{path}:{number}: a notice of unknown kind: {notice}")
        found.append(Rule(glob, licence, notices, why))
    return found


def in_order(wanted, rule_list):
    """The notices of WANTED, each once, in the order of the rules."""
    ordered = []
    for rule in rule_list:
        for notice in rule.notices:
            if notice in wanted and notice not in ordered:
                ordered.append(notice)
    return ordered


# The sections of a GNU ld link map that follow its list of archive members.
MAP_SECTIONS = ("Allocating common symbols", "Discarded input sections", "Memory Configuration",
                "Linker script and memory map", "Merging program properties")


def link_inputs(link_map):
    """What the link whose map is LINK_MAP took in: each archive member,
    ARCHIVE(MEMBER), that it included, and each object that it loaded whole.
    GNU ld lists them; lld's map for WebAssembly names each input beside what
    it put out, as INPUT:(SYMBOL)."""
    if link_map.lstrip().startswith("Addr"):
        inputs = []
        for found in re.finditer(r"\s(\S+?):\(", link_map):
            if found.group(1) != "<internal>" and found.group(1) not in inputs:
                inputs.append(found.group(1))
        if not inputs:
            raise Failed("the link map names no input")
        return inputs
    inputs, in_members = [], False
    for line in link_map.splitlines():
        if line.startswith("Archive member included"):
            in_members = True
        elif line.startswith(MAP_SECTIONS):
            in_members = False
        elif in_members and line[:1] not in ("", " ", "\t"):
            inputs.append(line.split()[0])
        elif line.startswith("LOAD ") and not line.startswith(("LOAD linker stubs", "LOAD dll stuff")):
            loaded = line.split()[1]
            if not loaded.endswith(".a"):
                inputs.append(loaded)
    if not inputs:
        raise Failed("the link map names no input")
    return inputs


def rule_for(item, rule_list):
    """The first rule of RULE_LIST whose input pattern matches the link input
    ITEM, or None."""
    return next((rule for rule in rule_list if fnmatch.fnmatchcase(item, rule.glob)), None)


def for_link(inputs, rule_list):
    """The notices that the link inputs INPUTS ask for. Failed naming each
    input that no rule knows: its licence has not been read."""
    wanted, unknown = set(), []
    for item in inputs:
        rule = rule_for(item, rule_list)
        if rule is None:
            unknown.append(item)
        else:
            wanted.update(rule.notices)
    if unknown:
        lines = []
        for item in unknown:
            member = re.fullmatch(r"(.*)\((.*)\)", item)
            lines.append(f"the link took object {member.group(2)} from library {member.group(1)}" if member
                         else f"the link took object {item}")
        raise Failed("linked code whose notice release/notices does not know:", *lines)
    return in_order(wanted, rule_list)


def for_target(target, rule_list):
    """The notices that the rules give for TARGET's download: every notice
    of its C library's rules, a musl routine's own only where it is of the
    target's processor."""
    if target.libc.startswith("musl") and target.processor not in MUSL_ARCHITECTURES:
        raise Failed(f"musl is not built for a processor named {target.processor}")
    wanted = set()
    for rule in rule_list:
        for notice in rule.notices:
            kind, _, source = notice.partition(":")
            if target.libc == kind:  # mingw-w64, wasi-libc
                wanted.add(notice)
            elif target.libc.startswith("musl") and kind.startswith("musl"):
                parts = source.split("/")
                if len(parts) < 4 or parts[2] == MUSL_ARCHITECTURES[target.processor]:
                    wanted.add(notice)
    return in_order(wanted, rule_list)


def family(rule):
    """Which part of a program's link a rule is for: "ours", "runtime"
    (GCC's), or the C library: "musl", "wasi-libc" or "mingw-w64"."""
    if rule.why == "ours":
        return "ours"
    if "GCC-exception" in rule.licence:
        return "runtime"
    if "wasi" in rule.glob:
        return "wasi-libc"
    if "musl" in rule.glob:
        return "musl"
    return "mingw-w64"


def fits(rule, target):
    """Whether RULE can be for TARGET's link: a musl routine of another
    processor's triplet cannot."""
    triplet = re.search(r"\*/([a-z0-9_]+)-linux-musl", rule.glob)
    return not triplet or MUSL_ARCHITECTURES.get(target.processor) == triplet.group(1)


def licences_of(target, libc, rule_list):
    """The licences that the rules give for what TARGET's link may take from
    its C library (LIBC true) or its compiler's runtime, in their order."""
    wanted = target.libc.removesuffix("-source") if libc else "runtime"
    return list(dict.fromkeys(rule.licence for rule in rule_list if family(rule) == wanted and fits(rule, target)))


def copyright_text(target, sources):
    """The copyright file of the package of TARGET's C library."""
    if sources is None:
        raise Failed("the sources of the notices could not be fetched")
    if target.libc.startswith("musl"):
        return (sources.musl_tree / "debian" / "copyright").read_text()
    if target.libc == "wasi-libc":
        return (sources.wasi_tree / "debian" / "copyright").read_text()
    return sources.mingw_copyright.read_text()


@dataclasses.dataclass
class Sources:
    """Where the texts of the notices are: the unpacked musl and wasi-libc
    source packages and MinGW-w64's copyright file, with the versions of
    each."""

    musl_tree: Path = None
    musl_version: str = None
    mingw_copyright: Path = None
    mingw_version: str = None
    wasi_tree: Path = None
    wasi_version: str = None


def musl_origin(target, musl_version):
    if target.libc == "musl-source":
        return f"Debian's source package musl {musl_version}, built for {target.preset}"
    return f"Debian's musl-dev {musl_version}"


def source_text(tree, source, notice):
    """The file SOURCE of the unpacked source package TREE, which NOTICE
    names; Failed where it has none."""
    try:
        return (tree / source).read_text()
    except OSError as error:
        raise Failed(f"the notice {notice} names {source}, which its source package does not have "
                     f"({error.strerror})") from None


def text(notice, target, sources):
    """One notice, with a heading that says where it comes from."""
    kind, _, source = notice.partition(":")
    if kind == "musl":
        body = source_text(sources.musl_tree, source, notice)
        heading = f"== musl: {source}, of {musl_origin(target, sources.musl_version)}"
    elif kind == "musl-head":
        lines = source_text(sources.musl_tree, source, notice).splitlines(keepends=True)
        end = next((number for number, line in enumerate(lines) if "*/" in line), len(lines) - 1)
        body = "".join(lines[:end + 1])
        heading = f"== musl: the notice at the head of {source}, of {musl_origin(target, sources.musl_version)}"
    elif kind == "wasi-libc":
        body = source_text(sources.wasi_tree, source, notice)
        heading = f"== wasi-libc: {source}, of Debian's wasi-libc {sources.wasi_version}"
    else:
        body = copyright_paragraph(sources.mingw_copyright.read_text(), source)
        heading = (f"== MinGW-w64 runtime: licence {source}, from the copyright file of Debian's "
                   f"mingw-w64-common {sources.mingw_version}")
    if not body.strip():
        raise Failed(f"the notice {notice} has no text")
    return f"{heading}\n\n{body}\n"


def copyright_paragraph(copyright_text, licence):
    """The paragraph of a Debian copyright file that gives the text of
    LICENCE, without the one space that starts each of its lines and with
    its empty lines (" .") empty."""
    for paragraph in re.split(r"\n\n+", copyright_text.strip("\n")):
        lines = paragraph.split("\n")
        if f"License: {licence}" in lines:
            return "".join(re.sub(r"^ ", "", "" if line == " ." else line) + "\n" for line in lines)
    raise Failed(f"the copyright file of mingw-w64-common gives no licence {licence}")


def third_party_notices(notices, target, sources):
    """The THIRD-PARTY-NOTICES of TARGET's download, which holds NOTICES."""
    if not notices:
        raise Failed(f"no notices for {target.download}: every download links a C library that asks for one")
    return HEADING + "".join(text(notice, target, sources) for notice in notices)


def licence_of(notice, rule_list):
    """The licence of the code that NOTICE goes with: that of the first rule
    whose notices end with it."""
    for rule in rule_list:
        if rule.notices and rule.notices[-1] == notice:
            return rule.licence
    raise Failed(f"no rule of release/notices says the licence of what {notice} goes with")


def field_text(text):
    """TEXT as the lines that continue a field of a Debian control file:
    each begins with a space, an empty one is a lone dot."""
    return "".join(f" {line}\n" if line.strip() else " .\n" for line in text.rstrip("\n").split("\n"))


def package_copyright(wanted, target, sources, licence):
    """The copyright file of TARGET's packages, whose program holds the code
    that WANTED, its notices, go with: in Debian's machine-readable form, the
    project's licence LICENCE (MIT) for all of it, and for the program a
    paragraph of its own with the licences of its code and, in full, the
    notices of what its link took in."""
    if not wanted:
        raise Failed(f"no notices for {target.download}'s packages: every one links a C library that asks for one")
    rule_list = rules()
    licences = ["MIT"]
    for notice in wanted:
        if licence_of(notice, rule_list) not in licences:
            licences.append(licence_of(notice, rule_list))
    body = "".join(text(notice, target, sources) for notice in wanted)
    paragraphs = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nUpstream-Name: crc8-table\n",
        "Files: *\nCopyright: The crc8-table authors\nLicense: MIT\n",
        "Files: usr/bin/crc8-table\nCopyright: The crc8-table authors, and the authors of the code linked into it\n"
        " that the notices below name\n"
        f"License: {' and '.join(licences)}\n"
        "Comment: The program is linked statically. It holds code of the libraries\n"
        " whose notices follow, as each asks; they were found from its link, input\n"
        " by input.\n .\n" + field_text(body),
        "License: MIT\n" + field_text(licence),
    ]
    for name in licences[1:]:
        where = [notice.partition(":")[2] for notice in wanted if licence_of(notice, rule_list) == name]
        paragraphs.append(f"License: {name}\n" + field_text(
            f"The text of this licence, with its copyright, is in the notice of {', '.join(where)} above."))
    return "\n".join(paragraphs)
