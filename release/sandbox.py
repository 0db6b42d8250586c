# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The one sandbox of the release tools, bubblewrap: no network, no other process to see, the system (or a
clean root) read-only, tmpfs of stated sizes, an environment of its own and no terminal; its options given
on a descriptor, never on a command line that it could read; a limit on processes; stopped after a time.
The checker runs a release's programs in it, under release/targets' emulator (qemu-user, Wine, Node.js
with tests/wasi.mjs); a build runs in its clean root in it (release/root.py)."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import cache
import project
import tools

HOME, PROGRAM, TESTS, WINE = "/home/sandbox", "/program", "/tests", "/wine"
TIME_LIMIT = 120
GIB = 1 << 30
PROCESSES = 1000  # what a sandbox may start, beyond what the user runs already: the kernel counts both
# Wine without its boot and the services that it starts, which a console program does not need and which
# would write into the prefix: the prefix is made once and given read-only.
WINE_ENV = {"WINEPREFIX": WINE, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;wineboot.exe=d"}
# A Windows program runs with its Wine server started first, the server's standard error to /dev/null.
WINE_START = ('server=$1; shift; "$server" 2>/dev/null || { echo "the Wine server did not start" >&2; exit 125; }; '
              'exec "$@"')


def words(read=(), write=(), env=None, chdir=HOME, root=None, empty=None, tmpfs=(("/tmp", GIB), (HOME, GIB)),
          host="sandbox"):
    """bwrap's options for a command in ROOT, or the system, read-only, that sees READ read-only and WRITE
    read-write (each (here, inside)), a tmpfs of each (inside, bytes) of TMPFS, only ENV, and HOST as its
    host name. Given the empty folder EMPTY, ROOT and READ are overlays, which name their folders by
    descriptors: no host path shows in the sandbox's mounts."""
    found = ["--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--clearenv",
             "--hostname", host]
    if root:
        found += ["--overlay-src", root, "--overlay-src", empty, "--ro-overlay", "/"]
    else:
        found += ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
        for path in (Path("/", name) for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32")):
            if path.is_symlink():  # a merged /usr
                found += ["--symlink", os.readlink(path), str(path)]
            elif path.is_dir():
                found += ["--ro-bind", str(path), str(path)]
    found += ["--proc", "/proc", "--dev", "/dev"]
    found += [word for inside, size in tmpfs for word in ("--size", str(size), "--tmpfs", inside)]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": HOME, "TMPDIR": "/tmp", "LC_ALL": "C.UTF-8", **(env or {})}
    found += [word for name, value in env.items() for word in ("--setenv", name, value)]
    for path, inside in read:
        found += ["--overlay-src", path, "--overlay-src", empty, "--ro-overlay", inside] if empty else \
            ["--ro-bind", path, inside]
    found += [word for path, inside in write for word in ("--bind", path, inside)]
    return [str(word) for word in found + ["--chdir", chdir]]


def run(options, command, timeout=TIME_LIMIT, given=None, out=None, processes=PROCESSES):
    """Runs COMMAND in the sandbox of OPTIONS, GIVEN (bytes) its standard input, and stops it after TIMEOUT s
    (None: never), with at most PROCESSES more than run now. Its output is captured; or its standard output
    goes into the file OUT while what it says on standard error is printed as it comes, escaped. The
    returncode is None where it was stopped."""
    reading, writing = os.pipe()
    os.write(writing, b"".join(word.encode() + b"\0" for word in options))
    os.close(writing)
    # The kernel counts every process of the user's against the limit, in every sandbox: all that run now, and
    # PROCESSES more, which a run of the user's beside it shares.
    limit = int(Path("/proc/loadavg").read_text().split()[3].split("/")[1]) + processes
    words = ["prlimit", f"--nproc={limit}", "bwrap", "--args", str(reading), "--", *map(str, command)]
    process = subprocess.Popen(words, pass_fds=[reading], env={}, stdin=subprocess.PIPE,
                               stdout=out or subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(reading)
    timer = threading.Timer(timeout or 0, process.kill)
    if timeout:
        timer.start()
    if out:
        process.stdin.write(given or b"")
        process.stdin.close()
        process.stdin = None
        for line in process.stderr:
            print("  " + tools.safe(line.decode(errors="replace").rstrip("\n")), flush=True)
    stdout, stderr = process.communicate(None if out else given or b"")
    stopped = timer.finished.is_set()
    timer.cancel()
    return subprocess.CompletedProcess(words, None if stopped else process.returncode, stdout or b"", stderr)


def wine_prefix(wine):
    """A clean prefix of the Wine WINE, made once in the sandbox and kept in ~/.cache/crc8-table by its version."""
    prefix = cache.folder() / re.sub(r"[^A-Za-z0-9.~+-]+", "_", tools.output(wine, "--version").strip())
    if (prefix / "system.reg").exists():
        return prefix
    prefix.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".wine-", dir=prefix.parent, ignore_cleanup_errors=True) as staged:
        # Wine writes its registry only as its server ends: the run waits for it.
        done = run(words(write=[(staged, WINE)], env={**WINE_ENV, "WINEDLLOVERRIDES": "mscoree,mshtml="}),
                   ["/bin/sh", "-c", '"$1" wineboot --init && "$2" -w', "sh", wine,
                    str(Path(wine).with_name("wineserver64"))], timeout=600)
        if done.returncode != 0 or not Path(staged, "system.reg").exists():
            raise tools.Refused(f"Wine could not make its prefix: {done.stderr.decode(errors='replace')[-500:]}")
        if not prefix.exists():  # another check may have made it meanwhile
            Path(staged).rename(prefix)
    return prefix


def program(path, target):
    """The sandbox's options and the words that run the program PATH of TARGET in it."""
    read, env, inner = [(path.parent, PROGRAM), (project.PROJECT_DIR / "tests", TESTS)], {}, [f"{PROGRAM}/{path.name}"]
    if target.wasi:
        inner = ["node", f"{TESTS}/{Path(target.emulator).name}"] + inner
    elif target.windows:
        wine = shutil.which(target.emulator) or target.emulator
        read.append((wine_prefix(wine), WINE))
        env = WINE_ENV
        inner = ["/bin/sh", "-c", WINE_START, "sh", str(Path(wine).with_name("wineserver64")), wine] + inner
    elif target.emulator:
        inner = [shutil.which(target.emulator) or target.emulator] + inner
    return words(read, env=env, chdir=PROGRAM), inner


def libc(target):
    """tests/program_test.sh's name of TARGET's C library."""
    return "musl" if target.libc.startswith("musl") else target.libc


def run_case(path, target, case):
    """Runs tests/program_test.sh's CASE on the program PATH of TARGET: exit status 0 for a pass, 77 a skip."""
    runs_on = "windows" if target.windows else "wasi" if target.wasi else "emulator" if target.emulator else "native"
    options, inner = program(path, target)
    return run(options, ["bash", f"{TESTS}/program_test.sh", case, f"{TESTS}/{project.GOLDEN_TABLE.name}", runs_on,
                         libc(target)] + inner)
