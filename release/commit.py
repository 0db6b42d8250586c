# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The commit that a release is made from, as git holds it, and whether an
unpacked source tarball is exactly that commit."""

import os
import stat
from pathlib import Path

import runner
from report import Failed

# What git archive writes in place of this in the files that .gitattributes
# marks export-subst: the commit's time, the only placeholder the project uses.
COMMIT_TIME = b"$Format:%ct$"


def git(repository, *arguments, data=None):
    """What git prints for ARGUMENTS in REPOSITORY, as bytes."""
    return runner.run(["git", "-C", str(repository), *arguments], input=data, timeout=120,
                      limit=256 * 1024 * 1024).out


def blobs(repository, objects):
    """The content of each blob of OBJECTS, in order, read by one git."""
    out = git(repository, "cat-file", "--batch", data="".join(f"{name}\n" for name in objects).encode())
    contents, offset = [], 0
    for _ in objects:
        header_end = out.index(b"\n", offset)
        size = int(out[offset:header_end].split()[2])
        contents.append(out[header_end + 1:header_end + 1 + size])
        offset = header_end + 1 + size + 1
    return contents


def commit_files(repository, commit, epoch):
    """The files of COMMIT of the git REPOSITORY, by path: ("file", "program"
    or "link", content), as git archive would give them, the commit's time
    EPOCH in place of its placeholder in the files marked export-subst."""
    entries = []
    for entry in git(repository, "ls-tree", "-r", "-z", "--full-tree", commit).split(b"\0"):
        if entry:
            meta, path = entry.split(b"\t", 1)
            mode, _, name = meta.decode().split()
            entries.append((mode, name, path.decode()))
    paths = [path for _, _, path in entries]
    attributes = git(repository, "check-attr", "-z", "--stdin", "export-subst", data="\0".join(paths).encode())
    fields = attributes.split(b"\0")
    substituted = {fields[index].decode() for index in range(0, len(fields) - 2, 3) if fields[index + 2] == b"set"}
    files = {}
    for (mode, _, path), content in zip(entries, blobs(repository, [name for _, name, _ in entries])):
        if path in substituted:
            content = content.replace(COMMIT_TIME, str(epoch).encode())
            if b"$Format:" in content:
                raise Failed(f"{path}: a placeholder of git archive's other than {COMMIT_TIME.decode()}")
        files[path] = ("link" if mode == "120000" else "program" if mode == "100755" else "file", content)
    return files


def differences(tree, repository, commit, epoch):
    """How the unpacked tree TREE differs from COMMIT of the git REPOSITORY:
    every file must be the commit's, byte for byte and mode for mode, and it
    holds nothing else."""
    return tree_differences(tree, commit_files(repository, commit, epoch), "the commit's")


def tarball_contents(members, top):
    """What the members of a source tarball whose one folder is TOP hold,
    as tree_differences takes it."""
    expected = {}
    for member in members:
        if member.kind == "file" and member.name.startswith(top + "/"):
            kind = "program" if member.mode & stat.S_IXUSR else "file"
            expected[member.name[len(top) + 1:]] = (kind, member.data)
    return expected


def tree_differences(tree, expected, whose):
    """How the tree TREE differs from EXPECTED: for each path, "file",
    "program" or "link" and its content (a link's target). Nothing else may
    be in it. WHOSE says whose the expected files are, in the problems."""
    tree = Path(tree)
    problems = []
    for path, (kind, content) in expected.items():
        file = tree / path
        if kind == "link":
            if not file.is_symlink() or os.readlink(file).encode() != content:
                problems.append(f"{path}: not {whose} link")
            continue
        if file.is_symlink() or not file.is_file():
            problems.append(f"{path}: not in the tarball as a file")
            continue
        if file.read_bytes() != content:
            problems.append(f"{path}: not {whose} bytes")
        executable = bool(file.stat().st_mode & stat.S_IXUSR)
        if executable != (kind == "program"):
            problems.append(f"{path}: not {whose} mode")
    for file in sorted(tree.rglob("*")):
        if not file.is_dir() or file.is_symlink():
            path = str(file.relative_to(tree))
            if path not in expected:
                problems.append(f"not in the commit: {path}")
    return problems
