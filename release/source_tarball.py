#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The source tarball, crc8-table-LABEL.tar.gz: the files of the commit under
one folder crc8-table-VERSION/, as the release's writer writes them.

  release/source_tarball.py COMMIT OUT   writes the source tarball of COMMIT
                                         of this checkout to OUT (what the
                                         build's dist target runs)

Its bytes depend on the commit alone: its files are git's objects, whatever
git's settings would make of them in a checkout or an archive; every one is
dated by the commit and owned by root.
"""

import sys
from pathlib import Path

import archives
import commit
import members
import project
from report import Failed, Findings, checks

KIND = "source tarball"
CHECKS = checks(KIND, {
    "source-members": "its members can be read",
    "source-written": "is what the release's writer makes of its members",
    "source-layout": "one folder crc8-table-VERSION/ of files and folders, of their modes and owner, "
                     "and its release notes of this version",
})


MADE_FROM = "commit"


def names(label):
    return [project.tarball_name(label)]


def steps(_release):
    return [("source-tarball", write)]


def write(release):
    """The release's source tarball, of the commit that it is made from (a
    rebuild's is the one that it was given)."""
    if release.rebuild:
        name = release.write(names(release.label)[0], release.rebuild[0].read_bytes())
        return f"{name}: the one that was given"
    name = release.write(names(release.label)[0], make(project.PROJECT_DIR, release.commit, release.version))
    return f"{name}: commit {release.commit[:12]}"


def entries(files, version):
    """The entries of the source tarball of FILES (commit.commit_files)."""
    top = f"{project.NAME}-{version}"
    found = {top: archives.Entry(top, 0o755)}
    for path, (kind, content) in files.items():
        if kind == "link":
            raise Failed(f"{path}: a link, where a release holds only files and folders")
        parts = path.split("/")
        for depth in range(1, len(parts)):
            folder = f"{top}/{'/'.join(parts[:depth])}"
            found.setdefault(folder, archives.Entry(folder, 0o755))
        found[f"{top}/{path}"] = archives.Entry(f"{top}/{path}", 0o755 if kind == "program" else 0o644, content)
    return list(found.values())


def make(repository, revision, version):
    """The source tarball of the commit REVISION of REPOSITORY, of VERSION."""
    epoch = commit.git(repository, "log", "-1", "--format=%ct", revision).decode().strip()
    return archives.tar_gz(entries(commit.commit_files(repository, revision, epoch), version), epoch)


def read(data, version):
    """The files of the source tarball DATA of VERSION, by their path in its
    one folder; Failed where it is not one folder of files and folders."""
    found = members.tarball_members(data)
    top = f"{project.NAME}-{version}"
    members.check_top_folder(found, top)
    return {member.name[len(top) + 1:]: member.data for member in found if member.kind == "file"}


def check(description, view, name):
    """The source tarball NAME holds one folder of files, as the release's
    writer writes them. (Its release notes and record give the description,
    so they are read before it is made; check_notes says what they gave.)"""
    findings = Findings(name)
    found = findings.run("source-members", members.tarball_members, view.read(name))
    if found is None:
        return findings
    findings.run("source-written", lambda: archives.check_written(
        view.read(name), archives.tar_gz(archives.entries_of(found), description.epoch)))
    return findings


def main(argv):
    if len(argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        data = make(project.PROJECT_DIR, argv[0], project.version())
    except Failed as failure:
        print("\n".join(f"source_tarball: {line}" for line in failure.detail), file=sys.stderr)
        return 1
    Path(argv[1]).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
