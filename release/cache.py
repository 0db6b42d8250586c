# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The one folder where the release tools keep what they fetched or made
for later runs: clean roots, source packages, files of packages, Wine's
prefix.

Each thing is kept with the SHA-256 it had when it was made, in a file
beside it, and is checked against that sum before each use: one that is
not as it was made (changed by anything since) is said so, thrown away and
made anew. Nothing that runs from a download is given this folder to write.
"""

import hashlib
import os
import shutil
import stat
import sys
import tempfile
from pathlib import Path


def folder():
    """The folder of the cache: crc8-table under XDG_CACHE_HOME, or ~/.cache."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "crc8-table"


def digest(path):
    """The SHA-256 of the file PATH, or of the folder PATH as a whole: every
    name under it with its type and mode, each file's content and each
    link's target."""
    if not os.path.isdir(path) or os.path.islink(path):
        with open(path, "rb") as file:
            return hashlib.file_digest(file, "sha256").hexdigest()
    whole = hashlib.sha256()
    for top, folders, files in os.walk(path):
        folders.sort()
        for name in sorted(folders + files):
            full = os.path.join(top, name)
            info = os.lstat(full)
            whole.update(os.fsencode(os.path.relpath(full, path)) + b"\0")
            whole.update(f"{stat.S_IFMT(info.st_mode):o} {stat.S_IMODE(info.st_mode):o}\0".encode())
            if stat.S_ISREG(info.st_mode):
                with open(full, "rb") as file:
                    whole.update(hashlib.file_digest(file, "sha256").digest())
            elif stat.S_ISLNK(info.st_mode):
                whole.update(os.fsencode(os.readlink(full)) + b"\0")
    return whole.hexdigest()


def sum_file(path):
    return path.with_name(path.name + ".sha256")


def intact(path):
    """Whether PATH is kept, and as it was made. One that is there but not
    as it was made is said so on standard error and removed."""
    path = Path(path)
    if not path.exists() and not path.is_symlink():
        return False
    try:
        recorded = sum_file(path).read_text().strip()
    except OSError:
        recorded = None
    if recorded and digest(path) == recorded:
        return True
    print(f"the cache's {path.name} is not as it was made; it is thrown away and made anew", file=sys.stderr,
          flush=True)
    remove(path)
    return False


def remove(path):
    path = Path(path)
    sum_file(path).unlink(missing_ok=True)
    if path.is_dir() and not path.is_symlink():
        for top, folders, _ in os.walk(path):  # a build may leave its folders read-only
            for name in folders:
                if not os.path.islink(os.path.join(top, name)):
                    os.chmod(os.path.join(top, name), stat.S_IRWXU)
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)


def keep(made, place):
    """Moves MADE, a file or folder on the cache's file system or another,
    into the cache as PLACE, and records its sum; returns PLACE."""
    place = Path(place)
    place.parent.mkdir(parents=True, exist_ok=True)
    staged = Path(tempfile.mkdtemp(prefix=".new-", dir=place.parent)) / place.name
    shutil.move(made, staged)
    if place.exists() or place.is_symlink():
        remove(place)
    made_sum = digest(staged)
    staged.rename(place)
    staged.parent.rmdir()
    sum_file(place).write_text(made_sum + "\n")
    return place
