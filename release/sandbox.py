# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Where the checker runs a release's programs: bubblewrap, with no network, no other process to see, the
system read-only, a /tmp and home of its own, and only the program's folder and tests/ of the checker's files;
under release/targets' emulator (qemu-user, Wine, Node.js with tests/wasi.mjs), stopped after TIME_LIMIT s."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import project

HOME, PROGRAM, TESTS, WINE = "/home/sandbox", "/program", "/tests", "/wine"
TIME_LIMIT = 120
# Wine without its boot and the services that it starts, which a console program does not need and which
# would write into the prefix: the prefix is made once and given read-only.
WINE_ENV = {"WINEPREFIX": WINE, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;wineboot.exe=d"}
# A Windows program runs with its Wine server started first, the server's standard error to /dev/null.
WINE_START = ('server=$1; shift; "$server" 2>/dev/null || { echo "the Wine server did not start" >&2; exit 125; }; '
              'exec "$@"')


def words(read=(), write=(), env=None, chdir=HOME):
    """bwrap's words for a command that sees READ read-only, WRITE read-write (each (here, inside)), with ENV."""
    found = ["bwrap", "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
             "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
    for path in (Path("/", name) for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32")):
        if path.is_symlink():  # a merged /usr
            found += ["--symlink", os.readlink(path), str(path)]
        elif path.is_dir():
            found += ["--ro-bind", str(path), str(path)]
    found += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", HOME, "--clearenv"]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": HOME, "TMPDIR": "/tmp", "LC_ALL": "C.UTF-8", **(env or {})}
    found += [word for name, value in env.items() for word in ("--setenv", name, value)]
    found += [word for host, inside in read for word in ("--ro-bind", str(host), inside)]
    found += [word for host, inside in write for word in ("--bind", str(host), inside)]
    return found + ["--chdir", chdir, "--"]


def run(command, timeout=TIME_LIMIT):
    """Runs COMMAND, capturing its output; its returncode is None if it ran past TIMEOUT s and was stopped."""
    try:
        return subprocess.run(command, capture_output=True, timeout=timeout, check=False, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as expired:
        return subprocess.CompletedProcess(command, None, expired.stdout or b"", expired.stderr or b"")


def wine_prefix(wine):
    """A clean prefix of the Wine WINE, made once in the sandbox and kept in ~/.cache/crc8-table by its version."""
    version = subprocess.run([wine, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / project.NAME
    prefix = cache / re.sub(r"[^A-Za-z0-9.~+-]+", "_", version)
    if (prefix / "system.reg").exists():
        return prefix
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".wine-", dir=cache, ignore_cleanup_errors=True) as staged:
        # Wine writes its registry only as its server ends: the run waits for it.
        done = run(words(write=[(staged, WINE)], env={**WINE_ENV, "WINEDLLOVERRIDES": "mscoree,mshtml="})
                   + ["/bin/sh", "-c", '"$1" wineboot --init && "$2" -w', "sh", wine,
                      str(Path(wine).with_name("wineserver64"))], timeout=600)
        if done.returncode != 0 or not Path(staged, "system.reg").exists():
            raise OSError(f"Wine could not make its prefix: {done.stderr.decode(errors='replace')[-500:]}")
        if not prefix.exists():  # another check may have made it meanwhile
            Path(staged).rename(prefix)
    return prefix


def program(path, target):
    """The words that run the program PATH of TARGET in the sandbox: (the sandbox's, the program's)."""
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
    outer, inner = program(path, target)
    return run(outer + ["bash", f"{TESTS}/program_test.sh", case, f"{TESTS}/{project.GOLDEN_TABLE.name}", runs_on,
                        libc(target)] + inner)
