# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checks of a download: a Linux archive or the Windows zip, read member
by member, its texts held to the source tarball's, its notices to what the
notice rules give for its target, its program to its processor, and run."""

import re

import members
import notices
import programs
import project
import sandbox
import tools
from report import Failed


def check_archive(checker, target, name):
    """Checks the download NAME of TARGET; CHECKER holds what the release's
    record and source tarball say."""
    if target.wasi:
        return check_wasm(checker, target, name)
    release = checker.release
    top = f"{project.NAME}-{release.version}-{target.download}"
    files = project.archive_files(target)
    read = members.zip_members if target.windows else members.tarball_members
    found = checker.check(name, "its members can be read", read, checker.copy(name).read_bytes())
    if found is None:
        return
    # A zip keeps no owner, and need not list its folder.
    program = files[0]
    if not checker.check(name, f"holds exactly its folder {top}/ and files, of their modes and owner",
                         members.check_layout, found, top, files, {program}, not target.windows, None,
                         target.windows):
        return
    content = {member.name[len(top) + 1:]: member.data for member in found if member.kind == "file"}
    if target.windows:
        check_windows_texts(checker, name, content)
    else:
        for doc in ("LICENSE", "README.md", "NEWS.md"):
            checker.check(name, f"{doc} is the source tarball's", same, content[doc], release.docs[doc])
        checker.check(name, f"its manual page is of version {release.version}, dated {release.date}",
                      checker.check_manual, content["crc8-table.1"])
    checker.check(name, f"{files[-1]} holds exactly the notices of {target.download}'s link",
                  check_notices, checker, target, content[files[-1]])
    if target.windows:
        if not checker.check(name, "its program is for 64-bit x86 Windows and needs only what Windows has",
                             programs.check_windows, content[program]):
            return
        if programs.signed(content[program]):
            signed = checker.work / "signed.exe"
            signed.write_bytes(content[program])
            if not checker.check(name, "its program's Authenticode signature is of its bytes",
                                 programs.check_authenticode, signed, tools.tool_environment(checker.home)):
                return
        expected = crlf(project.GOLDEN_TABLE.read_bytes())
    else:
        facts = checker.check(name, f"its program is for {target.processor}", programs.check_processor,
                              content[program], target.processor)
        if not facts or not checker.check(name, "its program is static-pie", programs.check_static_pie, facts):
            return
        expected = project.GOLDEN_TABLE.read_bytes()
    libc = target.libc.removesuffix("-source")
    if checker.run_program(name, target, content[program], program, expected, libc) and not target.windows:
        folder, path = checker.sandbox.place(content[program], program)
        checker.check(name, "its program runs in a root that holds nothing else", sandbox.check_empty_root,
                      checker.sandbox.bare_command(folder, path, checker.emulator(target)),
                      tools.tool_environment(checker.home))


def check_wasm(checker, target, name):
    """The WebAssembly program NAME, released as it is: a module for WASI
    alone, which prints the table and passes the process cases under the
    runner that release/targets names (Node.js), in the sandbox."""
    data = checker.copy(name).read_bytes()
    if checker.check(name, "is a WebAssembly program for WASI", programs.check_wasm, data):
        checker.run_program(name, target, data, "crc8-table.wasm", project.GOLDEN_TABLE.read_bytes(), target.libc)


def check_wasm_notices(checker, target, name):
    """The zip NAME beside the WebAssembly program holds its one folder with
    the source tarball's LICENSE and exactly the notices that the rules give
    for the program's link."""
    release = checker.release
    top = f"{project.NAME}-{release.version}-{target.download}"
    found = checker.check(name, "its members can be read", members.zip_members, checker.copy(name).read_bytes())
    files = project.archive_files(target)[1:]
    if found is None or not checker.check(name, f"holds exactly its folder {top}/ and files, of their modes",
                                          members.check_layout, found, top, files, (), False, None, True):
        return
    content = {member.name[len(top) + 1:]: member.data for member in found if member.kind == "file"}
    checker.check(name, "LICENSE is the source tarball's", same, content["LICENSE"], release.docs["LICENSE"])
    checker.check(name, f"THIRD-PARTY-NOTICES holds exactly the notices of {target.download}'s link",
                  check_notices, checker, target, content["THIRD-PARTY-NOTICES"])


def download_file(checker, target, file):
    """The file FILE (crc8-table, LICENSE, ...) of TARGET's download, which a
    package or an image of it must hold too."""
    name = project.archive_name(checker.release.label, target)
    if name not in checker.summed:
        raise Failed(f"{name}, whose {file} it must hold, is not here with its sum")
    top = f"{project.NAME}-{checker.release.version}-{target.download}"
    found = members.files_of(members.tarball_members(checker.copy(name).read_bytes()))
    if f"{top}/{file}" not in found:
        raise Failed(f"{name} holds no {file}")
    return found[f"{top}/{file}"]


def program_of(checker, target):
    """The program of TARGET's download."""
    return download_file(checker, target, project.archive_files(target)[0])


def same(data, want):
    if data != want:
        raise Failed(f"{len(data)} bytes that differ from the {len(want)} where they belong")


def check_windows_texts(checker, name, content):
    release = checker.release
    for text in ("LICENSE.txt", "README.txt", "MANUAL.txt", "THIRD-PARTY-NOTICES.txt"):
        checker.check(name, f"{text} ends its lines in one CR and LF", check_crlf, content[text])
    checker.check(name, "LICENSE.txt is the source tarball's LICENSE", same, content["LICENSE.txt"],
                  crlf(release.docs["LICENSE"]))
    checker.check(name, "README.txt is the source tarball's README.md", same, content["README.txt"],
                  crlf(release.docs["README.md"]))

    def manual():
        text = content["MANUAL.txt"].decode("utf-8", "replace")
        if not re.search(rf"crc8-table {re.escape(release.version)} +{re.escape(release.date)}", text):
            raise Failed(*text.splitlines()[-2:])
    checker.check(name, f"MANUAL.txt is of version {release.version}, dated {release.date}", manual)


def check_notices(checker, target, data):
    """DATA is exactly the text of the notices that the rules give for
    TARGET's download, from the sources that built the release."""
    if checker.notice_sources is None:
        raise Failed("the sources of the notices could not be fetched")
    wanted = notices.for_target(target, checker.notice_rules)
    want = notices.third_party_notices(wanted, target, checker.notice_sources).encode()
    if target.windows:
        want = crlf(want)
    if data != want:
        got, expected = data.decode("utf-8", "replace").splitlines(), want.decode().splitlines()
        headings = [line for line in got if line.startswith("== ")]
        wanted_headings = [line for line in expected if line.startswith("== ")]
        detail = [f"it holds: {line}" for line in headings] + [f"the rules give: {line}" for line in wanted_headings]
        if headings == wanted_headings:
            first = next(number for number, (a, b) in enumerate(zip(got + [""], expected + [""])) if a != b)
            detail.append(f"line {first + 1} differs: {got[first] if first < len(got) else '(none)'!r}")
        raise Failed(*detail)
    return ", ".join(wanted)


def check_crlf(data):
    lines = data.split(b"\n")
    if lines[-1] != b"":
        raise Failed("the last line has no line end")
    lf_only = sum(1 for line in lines[:-1] if not line.endswith(b"\r"))
    cr_cr = sum(1 for line in lines[:-1] if line.endswith(b"\r\r"))
    if lf_only or cr_cr:
        raise Failed(f"lines that end in LF alone: {lf_only}, in CR CR LF: {cr_cr}")


def crlf(data):
    """DATA as Windows writes text, each line ended by CR LF."""
    return data.replace(b"\n", b"\r\n")
