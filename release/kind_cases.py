# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What the kinds' own tests share: a small release's description, with
sources of every notice that the rules name, and a folder view of files
held in memory. Each test makes its files with its kind's own writer, plants
one fault, and names the check that must fail."""

import hashlib
import shutil
import subprocess
import types

import kinds
import notices
import project

VERSION, EPOCH, DATE = "1.3.0", "1797202158", "2026-12-13"
LABEL = VERSION
MANUAL = (f'.TH CRC8\\-TABLE 1 {DATE} "crc8\\-table {VERSION}" "User Commands"\n'
          ".SH NAME\ncrc8\\-table \\- print a table of check values\n").encode()
MINGW_COPYRIGHT = """\
Files: *
Copyright: none

License: Lucent
 The author of this software is David M. Gay.

License: ZPL-2.1
 Zope Public License (ZPL) Version 2.1
"""


def notice_sources(folder):
    """Sources of every notice that the rules name, under FOLDER: each file
    a short text that says which it is."""
    trees = {"musl": folder / "musl", "musl-head": folder / "musl", "wasi-libc": folder / "wasi-libc"}
    for target in project.targets():
        for notice in notices.for_target(target, notices.rules()):
            kind, _, source = notice.partition(":")
            if kind in trees:
                path = trees[kind] / source
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(f"/*\n * the notice of {source}\n */\ncode\n")
    (folder / "copyright").write_text(MINGW_COPYRIGHT)
    return notices.Sources(trees["musl"], "1.2.3-1", folder / "copyright", "10.0.0-3", trees["wasi-libc"], "0.1-2")


def description(folder, **changed):
    """The description of the release VERSION, the notices' sources under
    FOLDER; CHANGED replaces any of its facts."""
    docs = {"LICENSE": b"MIT License\n\nCopyright The crc8-table authors\n", "README.md": b"# crc8-table\n",
            "docs/downloads.md": b"# Downloads\n", "NEWS.md": f"# {VERSION} ({DATE})\n".encode(),
            "cmake/lintian-overrides": b"crc8-table: some-tag\n"}
    facts = {"label": LABEL, "version": VERSION, "snapshot": False, "epoch": EPOCH, "date": DATE, "docs": docs,
             "notice_sources": notice_sources(folder), "targets": project.targets(), "authenticode": None}
    facts.update(changed)
    return types.SimpleNamespace(**facts)


class View:
    """A release folder of FILES (bytes by name), with a scratch folder."""

    def __init__(self, files, work):
        self.files, self.work = files, work

    def has(self, name):
        return name in self.files

    def read(self, name):
        return self.files[name]

    def copy(self, name):
        path = self.work / "copies" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.files[name])
        return path

    def scratch(self, name):
        path = self.work / "scratch" / name
        path.mkdir(parents=True)
        return path


def failed(findings):
    """The IDs of the checks that failed, in order, each once."""
    return list(dict.fromkeys(finding.check for finding in findings.failed()))


def compile_program(folder, compiler, *flags):
    """A small C program built by COMPILER with FLAGS, as bytes; with
    -nostdlib, a few hundred bytes that start at _start and take no C
    library in."""
    if shutil.which(compiler) is None:
        raise RuntimeError(f"{compiler} is not installed; release/targets names the package that brings it")
    source = "void _start(void) { for (;;) {} }\n" if "-nostdlib" in flags else "int main(void) { return 0; }\n"
    (folder / "main.c").write_text(source)
    out = folder / f"program-{abs(hash((compiler, flags)))}.out"
    subprocess.run([compiler, *flags, "-o", out, folder / "main.c"], check=True)
    return out.read_bytes()


def linux_programs(folder):
    """The Linux programs that the kinds' tests put in their files, by what
    they are: static-pie for x86_64 (what a release holds); static but not
    position-independent; and the first with its ELF header saying aarch64."""
    static_pie = compile_program(folder, "gcc", "-static-pie", "-nostdlib")
    aarch64 = bytearray(static_pie)
    aarch64[18:20] = (183).to_bytes(2, "little")  # e_machine: EM_AARCH64
    return {"static-pie": static_pie, "static": compile_program(folder, "gcc", "-static", "-no-pie", "-nostdlib"),
            "aarch64": bytes(aarch64)}


def break_notice_writer(monkeypatch):
    """The release's notice writer, broken so that every heading has no text
    under it: what it writes then agrees with what the rules give, and only a
    reading of the notices themselves finds the fault."""
    monkeypatch.setattr(notices, "text", lambda notice, target, sources: f"== {notice}\n\n")


def release_folder(path, label):
    """A folder of every file of the release LABEL, each its own name, under
    a SHA256SUMS that lists their sums."""
    path.mkdir()
    sums = ""
    for name in kinds.release_files(label):
        data = f"{name}\n".encode()
        (path / name).write_bytes(data)
        sums += f"{hashlib.sha256(data).hexdigest()}  {name}\n"
    (path / project.SUMS).write_text(sums)
    return path
