# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The cache that the runs of one user share, ~/.cache/crc8-table (XDG_CACHE_HOME): clean roots, each
unpacked under the key of what it holds, a release's with the .deb files that it was made of beside it.
The cache changes only under its lock, as apt and dpkg keep theirs; what a run makes, it makes in a
temporary folder that it holds, then renames into place; a run holds each root that it uses, and a root
that a run holds is never pruned. A run killed at any point leaves only what the next one prunes."""

import contextlib
import fcntl
import os
import re
import tempfile
from pathlib import Path

import tools

KEPT = 2  # roots
HELD = []  # the descriptors of what this run holds, to its end


def folder():
    return Path(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")) / "crc8-table"


@contextlib.contextmanager
def locked(name):
    """The folder NAME of the cache, under the cache's lock."""
    (folder() / name).mkdir(parents=True, exist_ok=True)
    with open(folder() / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield folder() / name


def hold(path, exclusive=False):
    """Holds PATH for the rest of the run: shared, so that no run removes it meanwhile; or EXCLUSIVE, so that no
    other run holds it at all. False where another run holds it."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB if exclusive else fcntl.LOCK_SH)
    except BlockingIOError:
        os.close(descriptor)
        return False
    HELD.append(descriptor)
    return True


def remove(path):
    tools.run("chmod", "-R", "u+rwX", path, ok=None)  # a root keeps some folders read-only
    tools.run("rm", "-rf", path)


@contextlib.contextmanager
def making(name):
    """A temporary folder, held, in the folder NAME of the cache; removed unless it was renamed away."""
    with locked(name) as parent:
        made = Path(tempfile.mkdtemp(prefix=".making.", dir=parent))
        hold(made)
    try:
        yield made
    finally:
        remove(made)  # unless it was renamed into place


def cached_root(key):
    """The root of KEY in the cache, held, or None."""
    with locked("roots") as roots:
        if not (roots / key).is_dir():
            return None
        hold(roots / key)
        os.utime(roots / key)
    return roots / key


def keep_root(made, key, debs=None):
    """The root MADE (of making()) in the cache as KEY, with the folder DEBS beside it as KEY.debs, unless
    the cache has them already; held. The cache keeps the last KEPT roots that no run holds."""
    with locked("roots") as roots:
        place = roots / key
        if not place.exists():
            made.rename(place)
        hold(place)
        os.utime(place)
        if debs and not place.with_name(f"{key}.debs").exists():
            debs.rename(place.with_name(f"{key}.debs"))
        kept = sorted((path for path in roots.iterdir() if re.fullmatch("[0-9a-f]{16}", path.name)),
                      key=lambda path: path.stat().st_mtime, reverse=True)
        for old in [path for path in roots.iterdir() if path.name.startswith(".making.")] + kept[KEPT:]:
            if hold(old, exclusive=True):
                remove(old)
                remove(old.with_name(f"{old.name}.debs"))
    return place
