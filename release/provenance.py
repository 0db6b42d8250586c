# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Which installed Debian packages a release's steps opened.

The release runs its tools under strace, which writes, one file per process,
every file that a tool or any of its children opened or started; what the
release's own Python process loaded is read from /proc/self/maps and its
modules. Each such file is looked up in dpkg's lists of the files of every
installed package, through every symbolic link on its way (a compiler's
/usr/bin/cc, a library's .so link of its -dev package), and a script's
interpreter counts as started with it. What no package holds (the build's own
files, /etc/ld.so.cache) belongs to none.
"""

import os
import re
import sys
from pathlib import Path

import runner

INFO = Path("/var/lib/dpkg/info")

# strace's words: every process (-ff: a file each, so no line is split), only
# the calls that succeeded, each descriptor with the path that it opened.
STRACE = ["-ff", "-qq", "--seccomp-bpf", "-e", "trace=execve,execveat,open,openat,openat2",
          "-e", "status=successful", "-e", "signal=none", "-y", "-s", "4096"]

# open("/path", ...) = 3</path>; openat(AT_FDCWD</cwd>, "path", ...) = 3</path>;
# openat(5</dir>, "name", ...) = 3</dir/name>; execve("/usr/bin/cc", [...], ...) = 0
_OPEN = re.compile(r'^open(?:at2?)?\((?:(?:AT_FDCWD|\d+)<(?P<dir>[^>]*)>, )?"(?P<path>(?:[^"\\]|\\.)*)".* = \d+<(?P<got>.*)>$')
_EXEC = re.compile(r'^execve(?:at)?\((?:(?:AT_FDCWD|\d+)<(?P<dir>[^>]*)>, )?"(?P<path>(?:[^"\\]|\\.)*)"')


def traced(command, folder):
    """COMMAND, run under strace, its trace in files of FOLDER."""
    folder.mkdir(parents=True, exist_ok=True)
    return [runner.find("strace"), *STRACE, "-o", str(folder / "trace"), *command]


def unescape(text):
    """A path as strace prints it, its escapes undone."""
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode(
        "utf-8", "surrogateescape")


def paths_of_trace(folder):
    """Every path that the traces in FOLDER opened or started, as given and as opened."""
    found = set()
    for trace in Path(folder).glob("trace.*"):
        for line in trace.read_text(errors="surrogateescape").splitlines():
            opened = _OPEN.match(line)
            started = None if opened else _EXEC.match(line)
            match = opened or started
            if not match:
                continue
            path = unescape(match["path"])
            if not path.startswith("/") and match["dir"]:
                path = os.path.join(match["dir"], path)
            if path.startswith("/"):
                found.add(os.path.normpath(path))
            if opened:
                found.add(unescape(opened["got"]))
            elif path.startswith("/"):
                found.update(interpreter(path))
    return found


def interpreter(path):
    """The interpreter that a script started as PATH asks for, if it is one."""
    try:
        with open(path, "rb") as file:
            head = file.read(256)
    except OSError:
        return []
    if not head.startswith(b"#!"):
        return []
    words = head[2:].split(b"\n", 1)[0].split()
    return [os.fsdecode(words[0])] if words and words[0].startswith(b"/") else []


def python_paths(started_with=()):
    """What this Python process loaded: the interpreter, its libraries, and
    its modules but those named STARTED_WITH."""
    found = {os.path.realpath(sys.executable)}
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                found.add(fields[5].strip())
    for name, module in list(sys.modules.items()):
        file = getattr(module, "__file__", None)
        if file and name not in started_with:
            found.add(os.path.abspath(file))
    return found


class Owners:
    """The installed package(s) that hold each file, from dpkg's lists, by
    the file's path with every folder on the way resolved."""

    def __init__(self, info=INFO, architectures=None):
        self._folders = {}
        self.by_path = {}
        for listing in Path(info).glob("*.list"):
            package = listing.name[:-len(".list")]
            if ":" not in package and architectures:
                package = f"{package}:{architectures.get(package, '')}".rstrip(":")
            for line in listing.read_text(errors="surrogateescape").splitlines():
                if line and line != "/." and not (os.path.isdir(line) and not os.path.islink(line)):
                    self.by_path.setdefault(self.key(line), set()).add(package)

    def key(self, path):
        folder, name = os.path.split(path)
        real = self._folders.get(folder)
        if real is None:
            real = self._folders[folder] = os.path.realpath(folder)
        return os.path.join(real, name)

    def of(self, path):
        """The packages that hold PATH, or any symbolic link on the way from
        it to the file that it names."""
        found = set()
        for _ in range(40):  # as many links as the kernel follows
            found |= self.by_path.get(self.key(path), set())
            if not os.path.islink(path):
                break
            path = os.path.join(os.path.dirname(path), os.readlink(path))
        found |= self.by_path.get(os.path.realpath(path), set())
        return found


def packages_of(paths, owners, allowed=()):
    """The packages that hold PATHS, each with one path of its own. Where
    packages share a file (a Multi-Arch: same library's documents), those
    of ALLOWED are taken, if any."""
    found = {}
    for path in sorted(paths):
        holders = owners.of(path)
        preferred = holders & set(allowed)
        for package in sorted(preferred or holders):
            found.setdefault(package, path)
    return found
