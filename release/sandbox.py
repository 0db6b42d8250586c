# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Running what came from a release folder, and every tool that reads it,
inside a sandbox, and nothing of it outside.

Every run is under bubblewrap, as the user who runs the checker, in a user
namespace of its own in which it can make no other: no network, no other
process to see, no capabilities, a session of its own; the system's /usr and
/etc read-only; a /tmp and a home of its own, each a tmpfs of bounded size;
of the checker's files only those that the run is given, read-only unless
it is said otherwise; and limits on the number of its processes (threads
included), on each one's memory and address space, on the size of a file
and on CPU time. Every run has a time limit and a bound on its output
(runner.run).

The limits are set inside the run's own user namespace (prlimit, once it is
made), where the kernel counts a process limit over the run's processes
alone: set outside, it would count every process of the user's. So what a
run can take of the machine in all is bounded by its processes times each
one's memory: for a program, about 1 GiB, each kind of program given the
processes that it needs (measured: a static program 1, under qemu 3, Wine
4, Node.js 12 threads of one process) and the memory (4 MiB, 256 MiB,
32 MiB, 128 MiB); for a tool, what lintian, the largest, needs (12 processes
of up to 128 MiB) with room to spare.

Wine gets a prefix that is made once, in the sandbox, for each version of
Wine, kept in the cache, and given to every run read-only: a program can
write nothing into it.
"""

import dataclasses
import functools
import os
import shutil
import tempfile
import threading
from pathlib import Path

import cache
import debian_archive
import runner
from report import Failed

HOME = "/home/sandbox"
INPUT = "/input"  # where a tool finds the files that it reads
PROGRAM = "/program"  # the folder of the program that runs
RUNNER = "/runner"  # a runner of the project's own (tests/wasi.mjs)
WINE = "/wine"

TMP_SIZE = 64 * 1024 * 1024
HOME_SIZE = 16 * 1024 * 1024
MiB, GiB = 1024 * 1024, 1024 * 1024 * 1024

# Memory is bounded by RLIMIT_DATA; the address space only loosely, as
# Node.js reserves 10 GiB of it for a WebAssembly program's memory.
LIMITS = runner.Limits(processes=24, data=256 * MiB, address_space=64 * GiB, file_size=16 * MiB, cpu_seconds=120)
# How long a run of a program may take; and the CPU time of each of its
# processes, above that: a program that spins is stopped by the time limit,
# and said to be still running. (With the two equal, on an idle core the
# CPU limit killed it first, and a program that never exits was reported
# as one that exited with status 137.)
TIME_LIMIT = 30
PROGRAM_CPU_SECONDS = 2 * TIME_LIMIT
# A run of a program, and a process case's run of it, whose files hold a
# table of a few KiB, by how the program runs: the processes that it needs,
# bwrap's own first one among them, with a few to spare, each with memory
# enough, so that together they take no more than 1 GiB. A WebAssembly
# program starts no process: Node.js's threads are of its one process.
PROGRAM_LIMITS = {
    "native": runner.Limits(processes=4, data=256 * MiB, address_space=64 * GiB, file_size=1 * MiB,
                            cpu_seconds=PROGRAM_CPU_SECONDS),
    "emulator": runner.Limits(processes=4, data=256 * MiB, address_space=64 * GiB, file_size=1 * MiB,
                              cpu_seconds=PROGRAM_CPU_SECONDS),
    "windows": runner.Limits(processes=8, data=128 * MiB, address_space=64 * GiB, file_size=1 * MiB,
                             cpu_seconds=PROGRAM_CPU_SECONDS),
    "wasi": runner.Limits(processes=24, data=512 * MiB, address_space=64 * GiB, file_size=1 * MiB,
                          cpu_seconds=PROGRAM_CPU_SECONDS),
}
OUTPUT_LIMIT = 64 * 1024


def system_words():
    """bubblewrap's words for a read-only view of the system's programs and
    libraries, as the system lays them out (merged /usr or not)."""
    words = ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        path = Path("/") / name
        if path.is_symlink():
            words += ["--symlink", os.readlink(path), str(path)]
        elif path.is_dir():
            words += ["--ro-bind", str(path), str(path)]
    return words


def given_words(read, write, env):
    """The words that give a sandbox READ and WRITE, lists of (path on the
    machine, path inside), and the variables of ENV."""
    found = []
    for name, value in (env or {}).items():
        found += ["--setenv", name, str(value)]
    for host, inside in read:
        found += ["--ro-bind", str(host), inside]
    for host, inside in write:
        found += ["--bind", str(host), inside]
    return found


def limit_words(limits):
    """prlimit's words that set LIMITS for the command that follows them."""
    found = ["prlimit"]
    for option, value in (("nproc", limits.processes), ("data", limits.data), ("as", limits.address_space),
                          ("fsize", limits.file_size), ("cpu", limits.cpu_seconds)):
        if value is not None:
            found.append(f"--{option}={value}")
    return found + ["--"]


def words(read=(), write=(), chdir=HOME, env=None, tmp_size=TMP_SIZE, chroot=False, limits=LIMITS, nested=False):
    """The words that start a command in the sandbox. READ and WRITE are
    (path on the machine, path inside) of what it sees read-only and
    read-write; ENV adds to its small environment; LIMITS are set inside.
    With CHROOT, it runs as the root of its user namespace (the user on the
    machine) with the one capability to enter a folder as its root, which
    rpm --root needs; with NESTED, it may make a user namespace of its own
    (for a sandbox inside it, which holds the same limits)."""
    found = [runner.find("bwrap"), "--unshare-all", "--unshare-user", *([] if nested else ["--disable-userns"]),
             "--die-with-parent", "--new-session", "--cap-drop", "ALL",
             *(["--uid", "0", "--gid", "0", "--cap-add", "CAP_SYS_CHROOT"] if chroot else []), *system_words(), "--proc", "/proc", "--dev", "/dev",
             "--size", str(tmp_size), "--tmpfs", "/tmp", "--size", str(HOME_SIZE), "--tmpfs", HOME,
             "--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "HOME", HOME,
             "--setenv", "TMPDIR", "/tmp", "--setenv", "LC_ALL", "C.UTF-8"]
    return found + given_words(read, write, env) + ["--chdir", chdir, "--", *limit_words(limits)]


def root_words(root, read=(), write=(), env=None, as_root=False, network=False, chdir="/", writable=True,
               tmpfs=(), limits=LIMITS):
    """The words that start a command inside ROOT, a Debian system of its
    own that the invoking user unpacked, with a /proc, /dev and bounded /tmp
    of its own and a small environment: as the user, with no capability, or
    with AS_ROOT as the root of a user namespace (the user on the machine,
    with no capability outside it), which can make no other inside; without
    NETWORK, none; without WRITABLE, ROOT read-only,
    and TMPFS, (path, size in bytes), the folders that it may write, each
    of memory of that size at most (ROOT must hold the folders where
    anything is mounted). READ, WRITE, ENV and LIMITS as for words(); ROOT's
    own prlimit sets the limits."""
    found = [runner.find("bwrap"), "--bind" if writable else "--ro-bind", str(root), "/", "--proc", "/proc",
             "--dev", "/dev", "--size", str(TMP_SIZE), "--tmpfs", "/tmp"]
    for path, size in tmpfs:
        found += ["--size", str(size), "--tmpfs", path]
    found += ["--unshare-user", "--unshare-ipc", "--unshare-pid", "--unshare-uts", "--unshare-cgroup-try",
              *([] if network else ["--unshare-net"]), "--die-with-parent", "--new-session", "--clearenv",
              "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "LC_ALL", "C",
              "--setenv", "DEBIAN_FRONTEND", "noninteractive"]
    if as_root:
        found += ["--uid", "0", "--gid", "0", "--setenv", "HOME", "/root"]
    else:
        found += ["--cap-drop", "ALL"]
    return found + ["--disable-userns"] + given_words(read, write, env) + ["--chdir", chdir, "--",
                                                                           *limit_words(limits)]


def run(command, read=(), write=(), env=None, timeout=TIME_LIMIT, limit=OUTPUT_LIMIT, limits=LIMITS, stdout=None,
        chdir=HOME, chroot=False):
    """Runs COMMAND in the sandbox, seeing READ and WRITE, with LIMITS and
    with CHROOT, as words() takes them; returns runner.Done whatever its
    status."""
    return runner.run(words(read, write, chdir, env, chroot=chroot, limits=limits) + list(command), timeout=timeout,
                      limit=limit, stdout=stdout, check=False)


def tool(command, files, ok=(0,), timeout=300, limit=16 * MiB, env=None):
    """Runs the tool COMMAND on the downloaded FILES, a list of paths on the
    machine, which it sees read-only as /input/NAME (the words of COMMAND
    name them so); returns runner.Done. Failed, with the tail of what it
    said, if it exits with a status not in OK."""
    read = [(path, f"{INPUT}/{Path(path).name}") for path in files]
    done = run([runner.find(command[0]), *command[1:]], read=read, env=env, timeout=timeout, limit=limit)
    if done.status not in ok:
        raise Failed(f"{runner.shown(command)}: {done.said().split(';')[0]}", *runner.tail(done.err),
                     *runner.tail(done.out))
    return done


def wine_version():
    return debian_archive.installed_of("wine64")


@functools.cache
def wine_prefix(wine):
    """The clean prefix of the Wine WINE, made once by its wineboot in the
    sandbox and kept in the cache, by Wine's version; checked against its
    sum once a run (by one of the checks that run at once; the others wait)."""
    with WINE_LOCK:
        return made_wine_prefix(wine)


WINE_LOCK = threading.Lock()

# A Windows program runs alone with its Wine server, which the run starts
# first, its standard error to /dev/null, and without Wine's boot. The boot
# (wineboot, and through it services.exe and the drivers of a desktop
# session, which a console program does not need) got from the process
# limit the processes for some services and not others, as the run's
# processes came and went, and a service that could not start held the run
# up for its 30 s start timeout (seen in 1 of 6 whole runs of the program's
# checks on an idle machine). The server, started by the program's Wine, said
# on the program's standard error that it could not save the registry of
# the read-only prefix, whenever it outlived the program (seen once, in a
# process case, in CI's clean root): what the program says is its own.
WINE_PROGRAM_OVERRIDES = "mscoree,mshtml=;wineboot.exe=d"
WINE_START = ('server=$1; shift; "$server" 2>/dev/null || { echo "the Wine server did not start" >&2; exit 125; }; '
              'exec "$@"')


def made_wine_prefix(wine):
    prefix = cache.folder() / f"wine-{wine_version()}"
    if cache.intact(prefix):
        return prefix
    prefix.parent.mkdir(parents=True, exist_ok=True)
    staged = Path(tempfile.mkdtemp(prefix=".wine-", dir=prefix.parent))
    try:
        # Wine writes its whole system folder, about 700 MB, on its first
        # start, and its registry only as its server ends, which the
        # sandbox's end would cut short: so the run waits for it.
        server = Path(runner.find(wine)).with_name("wineserver64")
        done = run(["/bin/sh", "-c", '"$1" wineboot --init && "$2" -w', "sh", runner.find(wine), str(server)],
                   write=[(staged, WINE)], timeout=600,
                   limits=runner.Limits(processes=64, data=1 * GiB, file_size=256 * MiB, cpu_seconds=600),
                   env={"WINEPREFIX": WINE, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
        if done.status != 0 or not (staged / "system.reg").exists():
            raise Failed(f"Wine could not set up its prefix: {done.said()}")
        cache.keep(staged, prefix)
    finally:
        shutil.rmtree(staged, ignore_errors=True)
    return prefix


def program_command(folder, program, emulator, project_dir):
    """The words that run PROGRAM, a file of FOLDER, in the sandbox under
    EMULATOR (a list of words, empty for none; a relative path is a file of
    the project, such as the runner of WebAssembly programs, which the
    sandbox gets read-only), with the limits of its kind of program."""
    read, env, prefix, kind = [(folder, PROGRAM)], {}, [], "native"
    if emulator and "/" in emulator[0] and not emulator[0].startswith("/"):
        runner_file = project_dir / emulator[0]
        read.append((runner_file, f"{RUNNER}/{runner_file.name}"))
        prefix, kind = [f"{RUNNER}/{runner_file.name}", *emulator[1:]], "wasi"
    elif emulator and Path(emulator[0]).name.startswith("wine"):
        wine = runner.find(emulator[0])
        read.append((wine_prefix(emulator[0]), WINE))
        env = {"WINEPREFIX": WINE, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": WINE_PROGRAM_OVERRIDES}
        server = str(Path(wine).with_name("wineserver64"))
        prefix, kind = ["/bin/sh", "-c", WINE_START, "sh", server, wine, *emulator[1:]], "windows"
    elif emulator:
        prefix, kind = [runner.find(emulator[0]), *emulator[1:]], "emulator"
    return words(read, env=env, chdir=PROGRAM, limits=PROGRAM_LIMITS[kind]) + prefix + [f"{PROGRAM}/{program}"]


def bare_command(folder, program, emulator):
    """The words that run PROGRAM under EMULATOR (a static one, or none) in
    a root that holds nothing else: no system, no /proc, no /dev. It is a
    sandbox inside the sandbox, whose limits (a static program's, with the
    inner bubblewrap's two processes besides) it holds: the root that holds
    nothing has no prlimit to set them."""
    limits = PROGRAM_LIMITS["emulator" if emulator else "native"]
    limits = dataclasses.replace(limits, processes=limits.processes + 2)
    found = [runner.find("bwrap"), "--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent",
             "--new-session", "--cap-drop", "ALL", "--ro-bind", str(folder), PROGRAM, "--chdir", PROGRAM]
    if emulator:
        found += ["--ro-bind", runner.find(emulator[0]), "/emulator"]
    inner = found + ["--"] + (["/emulator"] + emulator[1:] if emulator else []) + [f"{PROGRAM}/{program}"]
    return words([(folder, str(folder))], limits=limits, nested=True) + inner


class Programs:
    """Places programs of a folder, each in a new folder of its own under
    WORK, from which the sandbox gets it read-only."""

    def __init__(self, work):
        self.work = Path(work)
        self.count = 0

    def place(self, data, name):
        self.count += 1
        folder = self.work / f"program-{self.count}"
        folder.mkdir(mode=0o755, parents=True)
        path = folder / name
        with open(path, "xb") as file:
            file.write(data)
        path.chmod(0o755)
        return folder
