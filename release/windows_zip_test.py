# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The Windows download and its check, each fault made with the zip's own
writer; the program's runs are the process cases' own, and stand aside."""

import io
import zipfile

import pytest

import archives
import kind_cases
import linux_archive
import notices
import project
import runs
import texts
import windows_zip
from kind_cases import EPOCH, VERSION

TARGET = windows_zip.target()
NAME = project.archive_name(VERSION, TARGET)
FOLDER = linux_archive.top(VERSION, TARGET)
MANUAL = f"CRC8-TABLE(1)\n\ncrc8-table {VERSION}   {kind_cases.DATE}   CRC8-TABLE(1)\n".encode()


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("programs")
    return {"windows": kind_cases.compile_program(folder, "x86_64-w64-mingw32-gcc", "-static"),
            "linux": kind_cases.compile_program(folder, "gcc", "-static-pie", "-nostdlib")}


@pytest.fixture
def parts(tmp_path, programs):
    """The description, and the files of the zip by name, as the release makes them."""
    description = kind_cases.description(tmp_path)
    text = notices.third_party_notices(notices.for_target(TARGET, notices.rules()), TARGET,
                                       description.notice_sources)
    docs = description.docs
    files = dict(zip(project.archive_files(TARGET), [
        programs["windows"], texts.crlf(docs["LICENSE"]), texts.crlf(docs["README.md"]),
        texts.crlf(docs["docs/downloads.md"]), texts.crlf(MANUAL), texts.crlf(text.encode())]))
    return description, files


def made(files):
    return windows_zip.make(VERSION, [files[name] for name in project.archive_files(TARGET)], EPOCH)


def other_level(files):
    """The same members, deflated at another level: what another writer makes."""
    original = zipfile.ZipFile(io.BytesIO(made(files)))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for info in original.infolist():
            archive.writestr(info, original.read(info), compresslevel=1)
    return buffer.getvalue()


def extra_file(files):
    entries = [archives.Entry(f"{FOLDER}/{name}", 0o755 if name == "crc8-table.exe" else 0o644, data)
               for name, data in files.items()]
    return archives.zip_archive(entries + [archives.Entry(f"{FOLDER}/extra.txt", 0o644, b"extra\r\n")], EPOCH)


@pytest.mark.parametrize("fault, failing", [
    ({}, []),
    (lambda files: b"PK\x05\x06 not a zip", ["zip-members"]),
    (other_level, ["zip-written"]),
    (extra_file, ["zip-layout"]),
    ({"README.txt": texts.crlf(b"# another README\n")}, ["zip-documents"]),
    ({"LICENSE.txt": b"MIT License\n\nCopyright The crc8-table authors\n"}, ["zip-crlf", "zip-documents"]),
    ({"MANUAL.txt": texts.crlf(MANUAL.replace(b"1.3.0", b"1.2.0"))}, ["zip-manual"]),
    ({"THIRD-PARTY-NOTICES.txt": texts.crlf((notices.HEADING + "== mingw-w64: Lucent\n\nx\n").encode())},
     ["archive-notices"]),
    ("linux program", ["windows-program"]),
    ("certificate", ["authenticode"]),
])
def test_each_check_of_a_windows_zip(tmp_path, parts, programs, monkeypatch, fault, failing):
    description, files = parts
    ran = []
    monkeypatch.setattr(runs, "check_program", lambda findings, program, *rest: ran.append(program))
    if fault == "linux program":
        fault = {"crc8-table.exe": programs["linux"]}
    elif fault == "certificate":  # the record names a certificate, and the program is not signed
        description.authenticode, fault = "b" * 64, {}
    if isinstance(fault, dict):
        files.update(fault)
    data = made(files) if isinstance(fault, dict) else fault(files)
    findings = windows_zip.check(description, kind_cases.View({NAME: data}, tmp_path), NAME)
    assert kind_cases.failed(findings) == failing, findings.failed()
    assert len(ran) == (0 if set(failing) & {"zip-members", "zip-layout", "windows-program", "authenticode"} else 1)
