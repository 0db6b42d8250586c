# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A Linux download, crc8-table-LABEL-PROCESSOR-linux.tar.gz: one folder
crc8-table-VERSION-PROCESSOR-linux/ of the static program, its manual page,
the licence, README, release notes and the notices of what its link took
in, as the release's writer writes them."""

import functools

import archives
import members
import notices
import programs
import project
import runs
import texts
from report import Failed, Findings, checks

KIND = "Linux archive"
CHECKS = checks(KIND, {
    "archive-members": "its members can be read",
    "archive-written": "is what the release's writer makes of its members",
    "archive-layout": "holds exactly its one folder and files, of their modes and owner",
    "archive-documents": "LICENSE, README.md, DOWNLOADS.md and NEWS.md are the source tarball's",
    "archive-manual": "its manual page is of the release's version and date",
    "archive-notices": "THIRD-PARTY-NOTICES holds exactly the notices of its program's link",
    "notices-text": "every notice's heading is followed by its text",
})


def targets():
    return [target for target in project.targets() if not target.windows and not target.wasi]


def target_of(label, name):
    """The target whose file NAME is."""
    return next(target for target in targets() if project.archive_name(label, target) == name)


MADE_FROM = "builds"


def names(label):
    return [project.archive_name(label, target) for target in targets()]


def steps(_release):
    return [(f"{target.download}-archive", functools.partial(write, target=target)) for target in targets()]


def write(release, target):
    """TARGET's archive: the program that its build installed, with its
    manual page, the licence, README, release notes and the notices of what
    its link took in."""
    installed, docs = release.installed(target), release.docs(target)
    contents = [(installed / "bin/crc8-table").read_bytes(), release.manual(target), docs["LICENSE"],
                docs["README.md"], docs["DOWNLOADS.md"], docs["NEWS.md"], release.notices[target.preset]]
    release.stage_download(target, contents)
    return release.write(project.archive_name(release.label, target),
                         make(release.version, target, contents, release.epoch))


def top(version, target):
    return f"{project.NAME}-{version}-{target.download}"


def make(version, target, contents, epoch):
    """The archive of TARGET: CONTENTS, the bytes of each of its files in
    the order of project.archive_files, the program first."""
    folder = top(version, target)
    entries = [archives.Entry(folder, 0o755)]
    for name, data in zip(project.archive_files(target), contents):
        entries.append(archives.Entry(f"{folder}/{name}", 0o755 if name == project.archive_files(target)[0] else 0o644,
                                      data))
    return archives.tar_gz(entries, epoch)


def files(description, view, target):
    """The files of TARGET's archive in VIEW, by name in its folder."""
    name = project.archive_name(description.label, target)
    folder = top(description.version, target)
    found = members.files_of(members.tarball_members(view.read(name)))
    return {path[len(folder) + 1:]: data for path, data in found.items() if path.startswith(folder + "/")}


def program(description, view, target):
    """The program of TARGET's archive, which its packages and image hold too."""
    name = project.archive_name(description.label, target)
    if not view.has(name):
        raise Failed(f"{name}, whose program this must be, is not here with its sum")
    return files(description, view, target)[project.archive_files(target)[0]]


def expected_notices(description, target):
    """The text of the notices that the rules give for TARGET's program."""
    if description.notice_sources is None:
        raise Failed("the sources of the notices could not be fetched")
    wanted = notices.for_target(target, notices.rules())
    return notices.third_party_notices(wanted, target, description.notice_sources).encode()


def check_notices(description, target, data):
    want = expected_notices(description, target)
    if target.windows:
        want = texts.crlf(want)
    if data == want:
        return None
    got, expected = data.decode("utf-8", "replace").splitlines(), want.decode().splitlines()
    headings = [line for line in got if line.startswith("== ")]
    wanted_headings = [line for line in expected if line.startswith("== ")]
    detail = [f"it holds: {line}" for line in headings] + [f"the rules give: {line}" for line in wanted_headings]
    if headings == wanted_headings:
        first = next(number for number, (a, b) in enumerate(zip(got + [""], expected + [""])) if a != b)
        detail.append(f"line {first + 1} differs: {got[first] if first < len(got) else '(none)'!r}")
    raise Failed(*detail)


def check(description, view, name):
    target = target_of(description.label, name)
    findings = Findings(name)
    names_in = project.archive_files(target)
    content = archives.opened(findings, "archive", view.read(name), description.epoch,
                              top(description.version, target), names_in, {names_in[0]})
    if content is None:
        return findings

    def documents():
        for name, doc in project.archive_docs(target).items():
            if content[name] != description.docs[doc]:
                raise Failed(f"{name}: not the source tarball's {doc}")
    findings.run("archive-documents", documents)
    findings.run("archive-manual", texts.check_manual, content["crc8-table.1"], description.version,
                 description.date)
    findings.run("archive-notices", check_notices, description, target, content["THIRD-PARTY-NOTICES"])
    findings.run("notices-text", texts.check_notice_texts, content["THIRD-PARTY-NOTICES"])
    if programs.check_linux_program(findings, content[names_in[0]], target.processor):
        runs.check_program(findings, content[names_in[0]], names_in[0], target, project.GOLDEN_TABLE.read_bytes(),
                           target.libc.removesuffix("-source"), view.scratch("program"))
    return findings
