# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The WebAssembly program and the zip of its notices, and their checks,
each fault made with the zip's own writer; the program's runs are the
process cases' own, and stand aside."""

import pytest

import archives
import kind_cases
import linux_archive
import notices
import runs
import wasm
from kind_cases import EPOCH, VERSION

TARGET = wasm.target()
PROGRAM, NOTICES = wasm.names(VERSION)
FOLDER = linux_archive.top(VERSION, TARGET)


def module(*imports):
    """A WebAssembly module of one function type, () -> (), that imports
    IMPORTS, each (module, name) a function of that type."""
    def name(text):
        return bytes([len(text)]) + text.encode()
    types = bytes([1, 0x60, 0, 0])
    entries = bytes([len(imports)]) + b"".join(name(where) + name(what) + bytes([0, 0]) for where, what in imports)
    return b"\0asm\1\0\0\0" + bytes([1, len(types)]) + types + bytes([2, len(entries)]) + entries


@pytest.mark.parametrize("program, failing", [
    (module(("wasi_snapshot_preview1", "proc_exit")), []),
    (module(("wasi_snapshot_preview1", "proc_exit"), ("env", "host_call")), ["wasm-module"]),
    (b"\x7fELF" + bytes(60), ["wasm-module"]),
])
def test_the_check_of_the_webassembly_program(tmp_path, monkeypatch, program, failing):
    ran = []
    monkeypatch.setattr(runs, "check_program", lambda findings, data, *rest: ran.append(data))
    findings = wasm.check(kind_cases.description(tmp_path), kind_cases.View({PROGRAM: program}, tmp_path), PROGRAM)
    assert kind_cases.failed(findings) == failing, findings.failed()
    assert ran == ([] if failing else [program])


@pytest.fixture
def parts(tmp_path):
    """The description, and the notices zip's licence and notices."""
    description = kind_cases.description(tmp_path)
    text = notices.third_party_notices(notices.for_target(TARGET, notices.rules()), TARGET,
                                       description.notice_sources)
    return description, {"LICENSE": description.docs["LICENSE"], "THIRD-PARTY-NOTICES": text.encode()}


def extra_file(files):
    entries = [archives.Entry(f"{FOLDER}/{name}", 0o644, data) for name, data in files.items()]
    return archives.zip_archive(entries + [archives.Entry(f"{FOLDER}/crc8-table.wasm", 0o755, b"\0asm")], EPOCH)


def dated_otherwise(files):
    return wasm.make_notices(VERSION, files["LICENSE"], files["THIRD-PARTY-NOTICES"], str(int(EPOCH) + 86400))


@pytest.mark.parametrize("fault, failing", [
    ({}, []),
    (lambda files: b"not a zip", ["notices-members"]),
    (dated_otherwise, ["notices-written"]),
    (extra_file, ["notices-layout"]),
    ({"LICENSE": b"another licence\n"}, ["notices-licence"]),
    ({"THIRD-PARTY-NOTICES": (notices.HEADING + "== wasi-libc: LICENSE\n\nx\n").encode()}, ["archive-notices"]),
    ({"THIRD-PARTY-NOTICES": (notices.HEADING + "== wasi-libc: LICENSE\n\n").encode()},
     ["archive-notices", "notices-text"]),
])
def test_each_check_of_the_notices_zip(tmp_path, parts, fault, failing):
    description, files = parts
    if isinstance(fault, dict):
        files.update(fault)
        data = wasm.make_notices(VERSION, files["LICENSE"], files["THIRD-PARTY-NOTICES"], EPOCH)
    else:
        data = fault(files)
    findings = wasm.check(description, kind_cases.View({NOTICES: data}, tmp_path), NOTICES)
    assert kind_cases.failed(findings) == failing, findings.failed()
