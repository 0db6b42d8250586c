# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The cache that runs share: runs at once, and runs killed midway, each in
a process of its own on one cache. Nothing that a run holds is pruned or
replaced, what a killed run leaves is pruned by the next, two runs that make
one root at once both take it, and a release's work folder that a running
release holds is refused it."""

import os
import signal
import subprocess
import sys
import tarfile
import textwrap
import time
from pathlib import Path

import pytest

import cache
import release
import root
import tools

STATUS = "Package: {name}\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.0\n"


@pytest.fixture(autouse=True)
def own_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setattr(cache, "HELD", [])


def let_go():
    """What this process holds, let go, as at the end of a run."""
    for held in cache.HELD:
        os.close(held)
    cache.HELD.clear()


def a_root(tmp_path, name):
    """A tarball of a root that holds the one package NAME."""
    tree = tmp_path / f"tree-{name}"
    (tree / "var/lib/dpkg").mkdir(parents=True)
    (tree / "var/lib/dpkg/status").write_text(STATUS.format(name=name))
    with tarfile.open(tmp_path / f"{name}.tar", "w") as archive:
        archive.add(tree, ".")
    return tmp_path / f"{name}.tar", [(name, "amd64", "1.0")]


def in_a_process(code, *arguments, wait=True):
    """Runs CODE (Python, with the release tools importable) in a process of its own on the same cache."""
    words = [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); " + textwrap.dedent(code),
             str(Path(root.__file__).parent), *map(str, arguments)]
    process = subprocess.Popen(words, stdout=subprocess.PIPE, text=True)
    if wait:
        assert process.wait(timeout=60) == 0
    return process


HOLDER = """
import root, time
root.keep(__import__("pathlib").Path(sys.argv[2]))
print("holding", flush=True)
time.sleep(60)
"""


def test_a_root_that_a_run_holds_is_never_pruned_and_the_cache_keeps_the_last_two(tmp_path):
    tarball, _ = a_root(tmp_path, "held")
    holder = in_a_process(HOLDER, tarball, wait=False)
    try:
        assert holder.stdout.readline() == "holding\n"
        places = []
        for name in ("second", "third", "fourth"):
            time.sleep(0.01)  # another time of last use
            places.append(root.keep(a_root(tmp_path, name)[0]))
            let_go()
        roots = cache.folder() / "roots"
        kept = {path.name for path in roots.iterdir() if not path.name.startswith(".")}
        assert kept == {root.key([("held", "amd64", "1.0")]), places[1].name, places[2].name}
    finally:
        holder.kill()
        holder.wait()
    root.keep(a_root(tmp_path, "fifth")[0])
    let_go()
    assert {path.name for path in roots.iterdir() if not path.name.startswith(".")} == {
        places[2].name, root.key([("fifth", "amd64", "1.0")])}


def test_a_run_killed_while_it_unpacks_leaves_what_the_next_one_prunes(tmp_path):
    tarball, packages = a_root(tmp_path, "killed")
    killed = in_a_process("""
        import cache, time
        with cache.making("roots"):
            print("making", flush=True)
            time.sleep(60)
        """, wait=False)
    assert killed.stdout.readline() == "making\n"
    killed.send_signal(signal.SIGKILL)
    killed.wait()
    roots = cache.folder() / "roots"
    assert [path.name.startswith(".making.") for path in roots.iterdir() if path.is_dir()] == [True]
    place = root.keep(tarball)
    assert sorted(path.name for path in roots.iterdir() if path.is_dir()) == [place.name]
    assert root.cached(packages) == place


def test_two_runs_that_make_one_root_at_once_both_take_it(tmp_path):
    tarball, packages = a_root(tmp_path, "twice")
    runs = [in_a_process("import root, pathlib; print(root.keep(pathlib.Path(sys.argv[2])))", tarball, wait=False)
            for _ in range(2)]
    places = {run.communicate(timeout=60)[0].strip() for run in runs}
    assert [run.returncode for run in runs] == [0, 0]
    assert places == {str(cache.folder() / "roots" / root.key(packages))}
    assert [path.name for path in (cache.folder() / "roots").iterdir() if path.is_dir()] == [root.key(packages)]


def test_a_work_folder_that_a_running_release_holds_is_refused_not_emptied(tmp_path):
    work = tmp_path / "work"
    release.work_folder(work)
    let_go()
    (work / "dist" / "made").write_text("what the running release made\n")
    holder = in_a_process("""
        import fcntl, time
        mark = open(sys.argv[2], "a")
        fcntl.flock(mark, fcntl.LOCK_EX)
        print("holding", flush=True)
        time.sleep(60)
        """, work / release.MARK, wait=False)
    try:
        assert holder.stdout.readline() == "holding\n"
        with pytest.raises(tools.Refused, match="is the work folder of a release that is running"):
            release.work_folder(work)
        assert (work / "dist" / "made").exists()
    finally:
        holder.kill()
        holder.wait()
    assert release.work_folder(work) == work and not (work / "dist" / "made").exists()
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "a file").write_text("of no release\n")
    with pytest.raises(tools.Refused, match="holds files that no release made"):
        release.work_folder(tmp_path / "other")
    assert os.listdir(tmp_path / "other") == ["a file"]
