# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A release's RPM and its check, each fault planted in a package that the
test writes as rpmbuild lays one out (a lead, a signature and a header of
tags, and a cpio payload compressed by gzip); rpmlint's run and the
program's runs are their own, and stand aside."""

import gzip
import struct
import time

import pytest

import kind_cases
import linux_archive
import members
import notices
import project
import rpm
import runs
from kind_cases import EPOCH, VERSION

TARGET = next(target for target in rpm.targets() if target.rpm == "x86_64")
NAME = project.rpm_name(VERSION, TARGET.rpm, project.rpm_release())
ARCHIVE = project.archive_name(VERSION, TARGET)
WHO = "The crc8-table authors <crc8-table@example.org>"
CHANGELOG = (int(EPOCH), f"{WHO} - 1.3.0-1", "- The release.")
TAG_NUMBERS = {label: number for number, label in rpm.HEADER_TAGS.items()}
SIGNATURE_NUMBERS = {label: number for number, label in rpm.SIGNATURE_TAGS.items()}


def header(tags):
    """An RPM header of TAGS, {number: value}: text lists as string arrays,
    numbers as 32-bit, bytes as binary."""
    index, store = b"", b""
    for tag, value in sorted(tags.items()):
        if isinstance(value, bytes):
            kind, data, count = 7, value, len(value)
        elif value and isinstance(value[0], str):
            kind, data, count = 8, b"".join(item.encode() + b"\0" for item in value), len(value)
        else:
            store += bytes(-len(store) % 4)
            kind, data, count = 4, struct.pack(f">{len(value)}I", *value), len(value)
        index += struct.pack(">iiii", tag, kind, len(store), count)
        store += data
    return members.RPM_HEADER + bytes(4) + struct.pack(">II", len(tags), len(store)) + index + store


def cpio(entries):
    """A new-ASCII cpio archive of ENTRIES, (path, mode, data or None for a folder)."""
    out = b""
    for number, (path, mode, data) in enumerate([*entries, ("TRAILER!!!", 0, b"")], 1):
        name = (path if path == "TRAILER!!!" else "." + path).encode() + b"\0"
        body = data or b""
        kind = 0 if path == "TRAILER!!!" else 0o040000 if data is None else 0o100000
        fields = [number, kind | mode, 0, 0, 1, int(EPOCH), len(body), 0, 0, 0, 0, len(name), 0]
        out += b"070701" + b"".join(f"{field:08x}".encode() for field in fields) + name
        out += bytes(-len(out) % 4) + body
        out += bytes(-len(out) % 4)
    return out


def package(description, files, change=None):
    """The RPM of FILES, its payload by path, with every tag that the check
    expects; CHANGE(header_tags), where given, changes them before they are
    written."""
    paths = rpm.FILES
    folders = sorted({path.rsplit("/", 1)[0] + "/" for path in paths})
    file_tags = {1116: [folders.index(path.rsplit("/", 1)[0] + "/") for path in paths],
                 1117: [path.rsplit("/", 1)[1] for path in paths], 1118: folders}
    entries = [(path, 0o755 if path in (rpm.PROGRAM, "/usr/share/doc/crc8-table") else 0o644, files.get(path))
               for path in sorted(files) + ["/usr/share/doc/crc8-table"]]
    payload = gzip.compress(cpio(sorted(entries)), compresslevel=9, mtime=0)
    provisional = members.Rpm(b"", {}, {tag: ("", value) for tag, value in file_tags.items()}, b"", payload)
    read = {"/" + member.name: member for member in members.cpio_members(gzip.decompress(payload))}
    wanted, _ = rpm.expected_tags(description, TARGET, provisional, read)
    tags = {TAG_NUMBERS[label]: value for label, value in wanted.items() if not label.startswith("CHANGELOG")}
    tags.update({63: bytes(16), 100: ["C"], 1080: [CHANGELOG[0]], 1081: [CHANGELOG[1]], 1082: [CHANGELOG[2]]})
    if change:
        change(tags)
    header_bytes = header(tags)
    _, signed = rpm.expected_tags(description, TARGET, members.Rpm(b"", {}, {
        tag: ("", value) for tag, value in file_tags.items()}, header_bytes, payload), read)
    signature = header({62: bytes(16), 1008: bytes(4), **{SIGNATURE_NUMBERS[label]: value
                                                          for label, value in signed.items()}})
    name = f"{project.NAME}-{VERSION}-{project.rpm_release()}".encode()
    lead = (members.RPM_LEAD + b"\x03\x00\x00\x00" + rpm.ARCHITECTURES[TARGET.rpm][2].to_bytes(2, "big")
            + name.ljust(66, b"\0") + b"\x00\x01\x00\x05" + bytes(16))
    return lead + signature + bytes(-len(signature) % 8) + header_bytes + payload


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return kind_cases.linux_programs(tmp_path_factory.mktemp("programs"))


@pytest.fixture
def release(tmp_path, programs):
    """The description, the package's files by path, and the download whose program it holds."""
    when = time.strftime("%a %b %d %Y", time.gmtime(CHANGELOG[0]))
    description = kind_cases.description(
        tmp_path, summary="Print the table of CRC-8 check values", package_description="A table.\n\nOf values.\n",
        maintainer=WHO, rpm_changelog=f"* {when} {CHANGELOG[1]}\n{CHANGELOG[2]}\n",
        package=lambda name, architecture: "4.18.0+dfsg-1+deb12u1")
    wanted = notices.for_target(TARGET, notices.rules())
    files = {
        rpm.PROGRAM: programs["static-pie"],
        "/usr/share/doc/crc8-table/changelog.gz": gzip.compress(b"changelog\n", compresslevel=9, mtime=0),
        rpm.COPYRIGHT: notices.package_copyright(wanted, TARGET, description.notice_sources,
                                                 description.docs["LICENSE"].decode()).encode(),
        "/usr/share/man/man1/crc8-table.1.gz": gzip.compress(kind_cases.MANUAL, compresslevel=9, mtime=0),
    }
    download = linux_archive.make(VERSION, TARGET, [programs["static-pie"]] + [b"a file\n"] * 6, EPOCH)
    return description, files, download


def with_file(path, data):
    def plant(description, files):
        files[path] = data
        return package(description, files)
    return plant


def with_tags(**changed):
    return lambda description, files: package(description, files, lambda tags: tags.update(
        {TAG_NUMBERS[label]: value for label, value in changed.items()}))


@pytest.mark.parametrize("plant, failing", [
    (package, []),
    (lambda description, files: members.RPM_LEAD + bytes(92), ["rpm-members"]),
    (with_file("/usr/share/doc/crc8-table/README", b"extra\n"), ["rpm-layout"]),
    (with_tags(VENDOR=["Somebody else"]), ["rpm-tags"]),
    (lambda description, files: package(description, files, lambda tags: tags.update({1151: ["/bin/sh"]})),
     ["rpm-tags"]),  # a %post script's interpreter, which no release's package has
    (with_tags(CHANGELOGTEXT=["- A made-up entry."]), ["rpm-changelog"]),
    (with_file("/usr/share/man/man1/crc8-table.1.gz", gzip.compress(
        kind_cases.MANUAL.replace(b"1.3.0", b"1.2.0"), compresslevel=9, mtime=0)), ["rpm-manual"]),
    (with_file(rpm.COPYRIGHT, b"MIT License\n"), ["rpm-copyright"]),
    ("a notice without its text", ["rpm-copyright"]),
    ("for aarch64", ["program-processor"]),
    ("static", ["static-pie"]),
    ("another program", ["rpm-program"]),
])
def test_each_check_of_an_rpm(tmp_path, release, programs, monkeypatch, plant, failing):
    description, files, download = release
    ran = []
    monkeypatch.setattr(runs, "check_program", lambda findings, program, *rest: ran.append(program))
    monkeypatch.setattr(rpm, "rpmlint", lambda *args: None)
    if plant == "for aarch64":
        plant = with_file(rpm.PROGRAM, programs["aarch64"])
    elif plant == "static":
        plant = with_file(rpm.PROGRAM, programs["static"])
    elif plant == "a notice without its text":
        kind_cases.break_notice_writer(monkeypatch)
        plant = with_file(rpm.COPYRIGHT, notices.package_copyright(
            notices.for_target(TARGET, notices.rules()), TARGET, description.notice_sources,
            description.docs["LICENSE"].decode()).encode())
    elif plant == "another program":
        plant = with_file(rpm.PROGRAM, programs["static-pie"] + b"\0")
    view = kind_cases.View({NAME: plant(description, files), ARCHIVE: download}, tmp_path)
    findings = rpm.check(description, view, NAME)
    assert kind_cases.failed(findings) == failing, findings.failed()
    assert len(ran) == (0 if set(failing) & {"rpm-members", "rpm-layout", "program-processor", "static-pie",
                                             "rpm-program"} else 1)


def test_rpmlint_must_find_nothing(monkeypatch, tmp_path):
    said = "crc8-table.x86_64: W: no-documentation\n1 packages and 0 specfiles checked; 0 errors, 1 warnings"
    monkeypatch.setattr(rpm.sandbox, "tool", lambda *args, **kwargs: type("Done", (), {"stdout": said})())
    (tmp_path / "in.rpm").write_bytes(b"an rpm")
    (tmp_path / "scratch").mkdir()
    with pytest.raises(rpm.Failed, match="no-documentation"):
        rpm.rpmlint(tmp_path / "in.rpm", TARGET, kind_cases.description(tmp_path), tmp_path / "scratch")
    monkeypatch.setattr(rpm.sandbox, "tool", lambda *args, **kwargs: type("Done", (), {
        "stdout": "1 packages and 0 specfiles checked; 0 errors, 0 warnings"})())
    assert rpm.rpmlint(tmp_path / "in.rpm", TARGET, kind_cases.description(tmp_path), tmp_path / "scratch") is None
