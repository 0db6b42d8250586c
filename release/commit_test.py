# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""An unpacked source tarball held to its commit."""

import os
import shutil
import subprocess

import pytest

import commit


@pytest.fixture
def repository(tmp_path):
    """A repository of one commit: a file, a program, a file that git
    archive fills in, and a link; and the tree that git archive makes of it."""
    repository = tmp_path / "repository"
    (repository / "cmake").mkdir(parents=True)
    (repository / "README").write_text("read me\n")
    (repository / "run").write_text("#!/bin/sh\n")
    (repository / "run").chmod(0o755)
    (repository / "cmake" / "time.cmake").write_text('set(time "$Format:%ct$")\n')
    (repository / ".gitattributes").write_text("cmake/time.cmake export-subst\n")
    os.symlink("README", repository / "LINK")
    git = ["git", "-C", repository, "-c", "user.name=T", "-c", "user.email=t@example.invalid"]
    subprocess.run(["git", "init", "-q", repository], check=True)
    subprocess.run(git + ["add", "."], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "one"], check=True)
    epoch = subprocess.run(git + ["log", "-1", "--format=%ct"], check=True, capture_output=True, text=True).stdout
    tree = tmp_path / "tree"
    archive = subprocess.run(git + ["archive", "--format=tar", "HEAD"], check=True, capture_output=True).stdout
    tree.mkdir()
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    return repository, tree, epoch.strip()


@pytest.mark.parametrize("change, problem", [
    (lambda tree: None, None),
    (lambda tree: (tree / "README").write_text("read me!\n"), "README: not the commit's bytes"),
    (lambda tree: (tree / "run").chmod(0o644), "run: not the commit's mode"),
    (lambda tree: (tree / "README").chmod(0o755), "README: not the commit's mode"),
    (lambda tree: (tree / "notes").write_text(""), "not in the commit: notes"),
    (lambda tree: os.symlink("/etc", tree / "cmake" / "log"), "not in the commit: cmake/log"),
    (lambda tree: (tree / "README").unlink(), "README: not in the tarball as a file"),
    (lambda tree: (tree / "cmake" / "time.cmake").write_text('set(time "$Format:%ct$")\n'),
     "cmake/time.cmake: not the commit's bytes"),
    (lambda tree: ((tree / "LINK").unlink(), shutil.copy(tree / "README", tree / "LINK")), "LINK: not the commit's link"),
])
def test_the_tree_is_the_commit(repository, change, problem):
    repository, tree, epoch = repository
    change(tree)
    found = commit.differences(tree, repository, "HEAD", epoch)
    assert found == ([] if problem is None else [problem])
