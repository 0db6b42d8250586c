# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A release's .deb and its check, each fault planted in a package that the
test writes as cpack does (an ar of debian-binary, control.tar.gz and
data.tar.gz, dated by the commit, owned by root); lintian's run and the
program's runs are their own, and stand aside."""

import gzip

import pytest

import archives
import deb
import kind_cases
import linux_archive
import members
import notices
import project
import runs
from kind_cases import EPOCH, VERSION

TARGET = next(target for target in deb.targets() if target.deb == "amd64")
NAME = project.deb_name(VERSION, TARGET.deb)
ARCHIVE = project.archive_name(VERSION, TARGET)
CHANGELOG = b"crc8-table (1.3.0) unstable; urgency=medium\n\n  * The release.\n"


def ar(parts, epoch=EPOCH):
    """An ar archive of PARTS, (name, bytes), as cpack writes a .deb's."""
    out = b"!<arch>\n"
    for name, data in parts:
        out += f"{name:<16}{epoch:<12}{0:<6}{0:<6}{0o100644:<8o}{len(data):<10}`\n".encode() + data
        out += b"\n" if len(data) % 2 else b""
    return out


def folders_of(paths):
    return sorted({"/".join(path.split("/")[:depth]) for path in paths for depth in range(1, path.count("/") + 1)})


def package(description, files, control_change=None, sums=None, extra_control=(), epoch=EPOCH):
    """The .deb of FILES, its data by path, with the control file that the
    packaging makes (CONTROL_CHANGE, (old, new), replaced in it), its sums
    (else SUMS), EXTRA_CONTROL beside them, and its ar members dated EPOCH."""
    entries = [archives.Entry(path, 0o755) for path in folders_of(files)]
    entries += [archives.Entry(path, 0o755 if path == deb.PROGRAM else 0o644, data) for path, data in files.items()]
    data_tar = archives.tar(entries, EPOCH)
    read = members.tar_members(data_tar)
    control = deb.control_text(description, TARGET.deb, deb.installed_size(read))
    if control_change:
        control = control.replace(*control_change)
    control_entries = [archives.Entry("control", 0o644, control),
                       archives.Entry("md5sums", 0o644, sums or deb.md5sums_text(read)), *extra_control]
    return ar([("debian-binary", b"2.0\n"), ("control.tar.gz", archives.tar_gz(control_entries, EPOCH)),
               ("data.tar.gz", archives.compress(data_tar))], epoch)


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return kind_cases.linux_programs(tmp_path_factory.mktemp("programs"))


@pytest.fixture
def release(tmp_path, programs):
    """The description, the package's files by path, and the download whose program it holds."""
    description = kind_cases.description(
        tmp_path, summary="Print the table of CRC-8 check values", package_description="A table.\n\nOf values.\n",
        maintainer="The crc8-table authors <crc8-table@example.org>", debian_changelog=CHANGELOG)
    wanted = notices.for_target(TARGET, notices.rules())
    files = {
        deb.PROGRAM: programs["static-pie"],
        "usr/share/doc/crc8-table/changelog.gz": gzip.compress(CHANGELOG, mtime=0),
        deb.COPYRIGHT: notices.package_copyright(wanted, TARGET, description.notice_sources,
                                                 description.docs["LICENSE"].decode()).encode(),
        "usr/share/man/man1/crc8-table.1.gz": gzip.compress(kind_cases.MANUAL, mtime=0),
        deb.OVERRIDES: description.docs["cmake/lintian-overrides"],
    }
    download = linux_archive.make(VERSION, TARGET, [programs["static-pie"]] + [b"a file\n"] * 6, EPOCH)
    return description, files, download


def with_file(path, data):
    def plant(description, files):
        files[path] = data
        return package(description, files)
    return plant


def with_control(old, new):
    return lambda description, files: package(description, files, control_change=(old, new))


def with_sums_of_another(description, files):
    """md5sums that the writer made before the manual page changed."""
    entries = [archives.Entry(path, 0o644, data) for path, data in files.items()]
    sums = deb.md5sums_text(members.tar_members(archives.tar(entries, EPOCH)))
    files["usr/share/man/man1/crc8-table.1.gz"] = gzip.compress(kind_cases.MANUAL + b".\\\" changed\n", mtime=0)
    return package(description, files, sums=sums)


MANUAL_OF_1_2 = gzip.compress(kind_cases.MANUAL.replace(b"1.3.0", b"1.2.0"), mtime=0)


@pytest.mark.parametrize("plant, failing", [
    (package, []),
    (lambda description, files: b"!<arch>\nnot a header", ["deb-members"]),
    (lambda description, files: package(description, files, epoch=int(EPOCH) + 1), ["deb-ar"]),
    (lambda description, files: package(description, files, extra_control=[
        archives.Entry("postinst", 0o755, b"#!/bin/sh\nrm -rf /\n")]), ["deb-no-maintainer-scripts"]),
    (with_file("usr/share/doc/crc8-table/README", b"extra\n"), ["deb-layout"]),
    (with_control(b"Section: utils", b"Section: admin"), ["deb-control"]),
    (with_sums_of_another, ["deb-md5sums"]),
    (with_file("usr/share/doc/crc8-table/changelog.gz", gzip.compress(b"made up\n", mtime=0)), ["deb-changelog"]),
    (with_file("usr/share/man/man1/crc8-table.1.gz", MANUAL_OF_1_2), ["deb-manual"]),
    (with_file(deb.COPYRIGHT, b"Format: none\n"), ["deb-copyright"]),
    (with_file(deb.OVERRIDES, b"crc8-table: every-tag\n"), ["deb-overrides"]),
    ("a notice without its text", ["deb-copyright"]),
    ("for aarch64", ["program-processor"]),
    ("static", ["static-pie"]),
    ("another program", ["deb-program"]),
])
def test_each_check_of_a_deb(tmp_path, release, programs, monkeypatch, plant, failing):
    description, files, download = release
    ran = []
    monkeypatch.setattr(runs, "check_program", lambda findings, program, *rest: ran.append(program))
    monkeypatch.setattr(deb, "lintian", lambda path: "no tags")
    if plant == "for aarch64":
        plant = with_file(deb.PROGRAM, programs["aarch64"])
    elif plant == "static":
        plant = with_file(deb.PROGRAM, programs["static"])
    elif plant == "a notice without its text":
        kind_cases.break_notice_writer(monkeypatch)
        plant = with_file(deb.COPYRIGHT, notices.package_copyright(
            notices.for_target(TARGET, notices.rules()), TARGET, description.notice_sources,
            description.docs["LICENSE"].decode()).encode())
    elif plant == "another program":  # a static-pie program, not the download's
        plant = with_file(deb.PROGRAM, programs["static-pie"] + b"\0")
    view = kind_cases.View({NAME: plant(description, files), ARCHIVE: download}, tmp_path)
    findings = deb.check(description, view, NAME)
    assert kind_cases.failed(findings) == failing, findings.failed()
    runs_expected = not failing or failing in (["deb-ar"], ["deb-control"], ["deb-md5sums"], ["deb-changelog"],
                                               ["deb-manual"], ["deb-copyright"], ["deb-overrides"])
    assert len(ran) == (1 if runs_expected else 0)


def test_lintian_says_only_what_the_checker_accepts(monkeypatch, tmp_path):
    said = "\n".join([*deb.ACCEPTED, "E: crc8-table: unstripped-binary-or-object [usr/bin/crc8-table]"])
    monkeypatch.setattr(deb.sandbox, "tool", lambda *args, **kwargs: type("Done", (), {"stdout": said})())
    with pytest.raises(deb.Failed) as failure:
        deb.lintian(tmp_path / NAME)
    assert failure.value.detail == ["E: crc8-table: unstripped-binary-or-object [usr/bin/crc8-table]"]
    monkeypatch.setattr(deb.sandbox, "tool", lambda *args, **kwargs: type("Done", (), {"stdout": ""})())
    assert deb.lintian(tmp_path / NAME) == "no tags"
