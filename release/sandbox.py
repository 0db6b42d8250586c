# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Where the checker runs a release's programs: bubblewrap, as the user who
runs it, with no network, no other process to see and a session of its own;
the system's /usr and /etc read-only, a /tmp and a home of its own, and of
the checker's files only the program's folder and tests/, read-only. A
program of another processor runs under qemu-user, the Windows one under
Wine, the WebAssembly one under Node.js with tests/wasi.mjs (release/targets'
emulator column); each run is stopped after TIME_LIMIT seconds."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import project

HOME, PROGRAM, TESTS, WINE = "/home/sandbox", "/program", "/tests", "/wine"
TIME_LIMIT = 120

# A Windows program runs with its Wine server started first, its standard
# error to /dev/null, and without Wine's boot and the services that it
# starts, which a console program does not need and which would write into
# the prefix: the prefix is made once and given read-only.
WINE_OVERRIDES = "mscoree,mshtml=;wineboot.exe=d"
WINE_START = ('server=$1; shift; "$server" 2>/dev/null || { echo "the Wine server did not start" >&2; exit 125; }; '
              'exec "$@"')


def words(read=(), write=(), env=None, chdir=HOME):
    """bubblewrap's words that start a command that sees READ read-only and
    WRITE read-write, each (path here, path inside), with the variables ENV."""
    found = ["bwrap", "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
             "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
    for path in (Path("/", name) for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32")):
        if path.is_symlink():  # a merged /usr
            found += ["--symlink", os.readlink(path), str(path)]
        elif path.is_dir():
            found += ["--ro-bind", str(path), str(path)]
    found += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", HOME, "--clearenv",
              "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "HOME", HOME,
              "--setenv", "TMPDIR", "/tmp", "--setenv", "LC_ALL", "C.UTF-8"]
    for name, value in (env or {}).items():
        found += ["--setenv", name, value]
    for option, binds in (("--ro-bind", read), ("--bind", write)):
        for host, inside in binds:
            found += [option, str(host), inside]
    return found + ["--chdir", chdir, "--"]


def run(command, timeout=TIME_LIMIT):
    """Runs COMMAND, capturing its output: a CompletedProcess, whose
    returncode is None if it ran past TIMEOUT seconds and was stopped."""
    try:
        return subprocess.run(command, capture_output=True, timeout=timeout, check=False, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as expired:
        return subprocess.CompletedProcess(command, None, expired.stdout or b"", expired.stderr or b"")


def wine_prefix(wine):
    """A clean prefix of the Wine WINE, made once by its wineboot in the
    sandbox and kept in ~/.cache/crc8-table by Wine's version."""
    version = subprocess.run([wine, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / project.NAME
    prefix = cache / re.sub(r"[^A-Za-z0-9.~+-]+", "_", version)
    if (prefix / "system.reg").exists():
        return prefix
    cache.mkdir(parents=True, exist_ok=True)
    staged = Path(tempfile.mkdtemp(prefix=".wine-", dir=cache))
    try:
        # Wine writes its registry only as its server ends: the run waits for it.
        done = run(words(write=[(staged, WINE)], env={"WINEPREFIX": WINE, "WINEDEBUG": "-all",
                                                      "WINEDLLOVERRIDES": "mscoree,mshtml="})
                   + ["/bin/sh", "-c", '"$1" wineboot --init && "$2" -w', "sh", wine,
                      str(Path(wine).with_name("wineserver64"))], timeout=600)
        if done.returncode != 0 or not (staged / "system.reg").exists():
            raise OSError(f"Wine could not make its prefix: {done.stderr.decode(errors='replace')[-500:]}")
        if not prefix.exists():  # another check may have made it meanwhile
            staged.rename(prefix)
    finally:
        shutil.rmtree(staged, ignore_errors=True)
    return prefix


def program(path, target):
    """The words that run the program PATH of TARGET in the sandbox, as
    (the sandbox's, the program's), for a wrapper between them."""
    read, env, inner = [(path.parent, PROGRAM), (project.PROJECT_DIR / "tests", TESTS)], {}, [f"{PROGRAM}/{path.name}"]
    if target.wasi:
        inner = ["node", f"{TESTS}/{Path(target.emulator).name}"] + inner
    elif target.windows:
        wine = shutil.which(target.emulator) or target.emulator
        read.append((wine_prefix(wine), WINE))
        env = {"WINEPREFIX": WINE, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": WINE_OVERRIDES}
        inner = ["/bin/sh", "-c", WINE_START, "sh", str(Path(wine).with_name("wineserver64")), wine] + inner
    elif target.emulator:
        inner = [shutil.which(target.emulator) or target.emulator] + inner
    return words(read, env=env, chdir=PROGRAM), inner


def libc(target):
    """tests/program_test.sh's name of TARGET's C library."""
    return "musl" if target.libc.startswith("musl") else target.libc


def cases():
    return subprocess.run(["bash", project.PROGRAM_CASES, "--cases"], capture_output=True, text=True,
                          check=True).stdout.split()


def run_case(path, target, case):
    """Runs tests/program_test.sh's CASE on the program PATH of TARGET in
    the sandbox: exit status 0 for a pass, 77 for a skip."""
    runs_on = "windows" if target.windows else "wasi" if target.wasi else "emulator" if target.emulator else "native"
    outer, inner = program(path, target)
    return run(outer + ["bash", f"{TESTS}/program_test.sh", case, f"{TESTS}/{project.GOLDEN_TABLE.name}", runs_on,
                        libc(target)] + inner)
