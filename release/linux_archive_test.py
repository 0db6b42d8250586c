# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A Linux download and its check, each fault made with the archive's own
writer; the program's runs are the process cases' own, and stand aside."""


import pytest

import archives
import kind_cases
import linux_archive
import notices
import project
import runs
from kind_cases import EPOCH, VERSION

TARGET = next(target for target in linux_archive.targets() if target.preset == "default")
NAME = project.archive_name(VERSION, TARGET)
FOLDER = linux_archive.top(VERSION, TARGET)


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return kind_cases.linux_programs(tmp_path_factory.mktemp("programs"))


@pytest.fixture
def parts(tmp_path, programs):
    """The description, and the files of the archive by name, as the release makes them."""
    description = kind_cases.description(tmp_path)
    text = notices.third_party_notices(notices.for_target(TARGET, notices.rules()), TARGET,
                                       description.notice_sources)
    files = dict(zip(project.archive_files(TARGET), [
        programs["static-pie"], kind_cases.MANUAL, description.docs["LICENSE"], description.docs["README.md"],
        description.docs["docs/downloads.md"], description.docs["NEWS.md"], text.encode()]))
    return description, files


def made(files):
    return linux_archive.make(VERSION, TARGET, [files[name] for name in project.archive_files(TARGET)], EPOCH)


def other_gzip_time(files):
    data = bytearray(made(files))
    data[4:8] = (1).to_bytes(4, "little")  # the gzip header's time, which the writer leaves 0
    return bytes(data)


def program_of_mode_0644(files):
    entries = [archives.Entry(FOLDER, 0o755)] + [archives.Entry(f"{FOLDER}/{name}", 0o644, data)
                                                 for name, data in files.items()]
    return archives.tar_gz(entries, EPOCH)


@pytest.mark.parametrize("fault, failing", [
    (None, []),
    (lambda files: b"not an archive", ["archive-members"]),
    (other_gzip_time, ["archive-written"]),
    (program_of_mode_0644, ["archive-layout"]),
    ({"README.md": b"# another README\n"}, ["archive-documents"]),
    ({"crc8-table.1": kind_cases.MANUAL.replace(b"1.3.0", b"1.2.0")}, ["archive-manual"]),
    ({"THIRD-PARTY-NOTICES": (notices.HEADING + "== musl: COPYRIGHT\n\nmusl\n").encode()}, ["archive-notices"]),
    ("notices without text", ["notices-text"]),
    ("for aarch64", ["program-processor"]),
    ("static", ["static-pie"]),
])
def test_each_check_of_a_linux_archive(tmp_path, parts, programs, monkeypatch, fault, failing):
    description, files = parts
    ran = []
    monkeypatch.setattr(runs, "check_program", lambda findings, program, *rest: ran.append(program))
    if fault == "notices without text":
        kind_cases.break_notice_writer(monkeypatch)
        files["THIRD-PARTY-NOTICES"] = notices.third_party_notices(
            notices.for_target(TARGET, notices.rules()), TARGET, description.notice_sources).encode()
        fault = None
    if fault == "for aarch64":
        fault = {"crc8-table": programs["aarch64"]}
    elif fault == "static":
        fault = {"crc8-table": programs["static"]}
    if isinstance(fault, dict):
        files.update(fault)
    data = made(files) if fault is None or isinstance(fault, dict) else fault(files)
    findings = linux_archive.check(description, kind_cases.View({NAME: data}, tmp_path), NAME)
    assert kind_cases.failed(findings) == failing, findings.failed()
    # the program runs its cases only once it is known to be for its processor and static-pie
    assert len(ran) == (0 if set(failing) & {"archive-members", "archive-layout", "program-processor", "static-pie"}
                        else 1)
