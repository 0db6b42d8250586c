# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The kinds of file that a release holds, one module each, which holds
their layout, how they are made and how they are checked; and which file of
a release is of which kind. A new kind is a module, its test module and a
line of KINDS.

Each module gives:
- KIND, its name, and CHECKS, its checks (report.checks);
- names(label), the names of its files in the release LABEL;
- MADE_FROM, what its files are made from: "commit" (the source tarball,
  from which all is built), "builds" (the downloads' builds, installed), or
  "files" (the release's other files);
- steps(release), the steps of release.py that make its files: each a name
  and a function of release.py's Release, which writes them with its
  write() and reads the builds through it;
- check(description, view, name), which returns the Findings of its checks
  of the file NAME, given the release's description and a read-only view of
  the folder; none of them calls back into the checker.

Both the release and the checker take the kinds in the order of KINDS: the
steps of one MADE_FROM, the files, the checks."""

import types

import bill
import deb
import image
import linux_archive
import record
import rpm
import source_tarball
import table
import wasm
import windows_zip

KINDS = [source_tarball, record, linux_archive, windows_zip, wasm, deb, rpm, table, image, bill]


MADE_FROM = ("commit", "builds", "files")


def release_files(label):
    """The files of the release LABEL, all of them but SHA256SUMS and its
    signature, kind by kind."""
    return [name for kind in KINDS for name in kind.names(label)]


def steps(release, made_from):
    """The steps that make the files of the kinds that are made from
    MADE_FROM, kind by kind."""
    if made_from not in MADE_FROM:
        raise ValueError(f"no kind of file is made from {made_from}")
    return [step for kind in KINDS if kind.MADE_FROM == made_from for step in kind.steps(release)]


def of_release(label):
    """Every file of the release LABEL but SHA256SUMS and its signature, with
    its kind; a name of two kinds is refused."""
    found: dict[str, types.ModuleType] = {}
    for kind in KINDS:
        for name in kind.names(label):
            if name in found:
                raise ValueError(f"{name} is a file of two kinds: {found[name].KIND} and {kind.KIND}")
            found[name] = kind
    return found
