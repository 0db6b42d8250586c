# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The WebAssembly program, crc8-table-LABEL-wasm32-wasi.wasm, released as
it is: a module for WASI preview 1 alone, run under Node.js; and the zip
beside it, crc8-table-LABEL-wasm32-wasi-notices.zip, of one folder with the
licence and the notices that the parts of wasi-libc in it ask for."""

import archives
import linux_archive
import programs
import project
import runs
import texts
from report import Findings, checks

KIND = "WebAssembly program"
CHECKS = checks(KIND, {
    "wasm-module": "is a WebAssembly program for WASI preview 1 that imports nothing else",
    "notices-members": "its members can be read",
    "notices-written": "is what the release's writer makes of its members",
    "notices-layout": "holds exactly its one folder's files, of their modes",
    "notices-licence": "LICENSE is the source tarball's",
})


def target():
    return next(target for target in project.targets() if target.wasi)


MADE_FROM = "builds"


def names(label):
    return [project.archive_name(label, target()), project.notices_name(label, target())]


def steps(_release):
    return [(f"{target().download}-files", write)]


def write(release):
    """The program that the build installed, as it is, and the zip of its
    licence and the notices of what its link took in."""
    licence, notices_text = release.docs(target())["LICENSE"], release.notices[target().preset]
    contents = [(release.installed(target()) / "bin/crc8-table.wasm").read_bytes(), licence, notices_text]
    release.stage_download(target(), contents)
    release.write(project.notices_name(release.label, target()),
                  make_notices(release.version, licence, notices_text, release.epoch))
    return release.write(project.archive_name(release.label, target()), contents[0])


def make_notices(version, licence, notices_text, epoch):
    """The zip of the program's licence and notices."""
    folder = linux_archive.top(version, target())
    return archives.zip_archive([archives.Entry(f"{folder}/LICENSE", 0o644, licence),
                                 archives.Entry(f"{folder}/THIRD-PARTY-NOTICES", 0o644, notices_text)], epoch)


def check(description, view, name):
    if name == project.notices_name(description.label, target()):
        return check_notices(description, view, name)
    findings = Findings(name)
    data = view.read(name)
    if findings.run("wasm-module", programs.check_wasm, data):
        runs.check_program(findings, data, "crc8-table.wasm", target(), project.GOLDEN_TABLE.read_bytes(),
                           target().libc, view.scratch("program"))
    return findings


def check_notices(description, view, name):
    findings = Findings(name)
    content = archives.opened(findings, "notices", view.read(name), description.epoch,
                              linux_archive.top(description.version, target()), project.archive_files(target())[1:],
                              zipped=True)
    if content is None:
        return findings
    findings.run("notices-licence", texts.same, content["LICENSE"], description.docs["LICENSE"])
    findings.run("archive-notices", linux_archive.check_notices, description, target(),
                 content["THIRD-PARTY-NOTICES"])
    findings.run("notices-text", texts.check_notice_texts, content["THIRD-PARTY-NOTICES"])
    return findings
