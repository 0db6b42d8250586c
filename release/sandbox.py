# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Running a program that came from a release folder, and nothing else.

Each run is under bubblewrap, as the user who runs the checker: no network,
no other process, the system's files read-only, an empty /tmp and home of its
own, and of the checker's files only the folder that holds the program, also
read-only. Wine gets a prefix of its own in the checker's temporary folder.
Every run has a time limit and a bound on its output.
"""

import os
import resource
import selectors
import signal
import subprocess
import time
from pathlib import Path

import project
import tools
from report import Failed

# What the table's run may take and print: the table is 3,364 bytes (3,620 with
# CR LF), and a run takes well under a second, Wine's or an emulator's too.
TIME_LIMIT = 30
OUTPUT_LIMIT = 64 * 1024
# A process case writes into files of its own; none may grow past this.
FILE_SIZE_LIMIT = 1024 * 1024
CASE_TIME_LIMIT = 120

SANDBOX_HOME = "/home/sandbox"
PROGRAM_FOLDER = "/program"
RUNNER_FOLDER = "/runner"
WINE_PREFIX = "/wine"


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


class Sandbox:
    """Runs programs under bubblewrap; WORK is a private folder of the
    checker's where each program gets a folder of its own."""

    def __init__(self, work):
        self.work = Path(work)
        self.runs = 0
        self.prefix = None

    def place(self, data, name):
        """Writes the program DATA as NAME into a new folder of its own, and
        returns its path inside the sandbox."""
        self.runs += 1
        folder = self.work / f"program-{self.runs}"
        folder.mkdir(mode=0o755)
        path = folder / name
        with open(path, "xb") as file:
            file.write(data)
        path.chmod(0o755)
        return folder, f"{PROGRAM_FOLDER}/{name}"

    def words(self, folder, wine=None):
        """The words that start a command inside the sandbox, with FOLDER as
        its one folder of the checker's, and for a command of the Wine WINE,
        its prefix."""
        words = [tools.find("bwrap"), "--unshare-all", "--die-with-parent", "--new-session",
                 "--cap-drop", "ALL", *system_words(), "--proc", "/proc", "--dev", "/dev",
                 "--tmpfs", "/tmp", "--dir", SANDBOX_HOME, "--setenv", "HOME", SANDBOX_HOME,
                 "--setenv", "TMPDIR", "/tmp", "--ro-bind", str(folder), PROGRAM_FOLDER,
                 "--chdir", PROGRAM_FOLDER]
        if wine:
            words += ["--bind", str(self.wine_prefix(wine)), WINE_PREFIX, "--setenv", "WINEPREFIX", WINE_PREFIX,
                      "--setenv", "WINEDEBUG", "-all", "--setenv", "WINEDLLOVERRIDES", "mscoree,mshtml="]
        return words + ["--"]

    def wine_prefix(self, wine):
        """A Wine prefix of the checker's own, made once, inside the sandbox
        by the Wine WINE: Wine sets it up on its first start, and says so."""
        if self.prefix is None:
            prefix = self.work / "wine"
            prefix.mkdir(mode=0o700)
            self.prefix = prefix
            folder = self.work / "wine-boot"
            folder.mkdir(mode=0o755)
            done = bounded_run(self.words(folder, wine) + [tools.find(wine), "wineboot", "--init"],
                               timeout=300, limit=OUTPUT_LIMIT)
            if done.status != 0:
                raise Failed(f"Wine could not set up its prefix: exit status {done.status}",
                             *tools.tail(done.err))
        return self.prefix

    def bare_command(self, folder, program, emulator):
        """The words that run PROGRAM under EMULATOR (a static one, or none)
        in a root that holds nothing else: no system, no /proc, no /dev."""
        words = [tools.find("bwrap"), "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
                 "--ro-bind", str(folder), PROGRAM_FOLDER, "--chdir", PROGRAM_FOLDER]
        if emulator:
            words += ["--ro-bind", tools.find(emulator[0]), "/emulator"]
        return words + ["--"] + (["/emulator"] + emulator[1:] if emulator else []) + [program]

    def command(self, folder, program, emulator):
        """The words that run PROGRAM (its path inside the sandbox) under
        EMULATOR (a list of words, empty for none; a relative path is a file
        of the project, such as the runner of WebAssembly programs, which the
        sandbox gets read-only)."""
        if emulator and "/" in emulator[0] and not emulator[0].startswith("/"):
            runner = project.PROJECT_DIR / emulator[0]
            inside = f"{RUNNER_FOLDER}/{runner.name}"
            words = self.words(folder)[:-1] + ["--ro-bind", str(runner), inside, "--"]
            return words + [inside] + emulator[1:] + [program]
        wine = emulator[0] if emulator and Path(emulator[0]).name.startswith("wine") else None
        return self.words(folder, wine) + [tools.find(word) for word in emulator[:1]] + emulator[1:] + [program]


class Done:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err


def bounded_run(command, timeout=TIME_LIMIT, limit=OUTPUT_LIMIT, env=None, preexec_fn=None, stdout=None):
    """Runs COMMAND with no input, in a process group of its own, and returns
    its status and output; Failed if it runs past TIMEOUT seconds or prints
    more than LIMIT bytes, and then the whole group is killed. With STDOUT
    (a file), its standard output goes there."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout or subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True, env=env,
                               preexec_fn=preexec_fn)
    chunks = {stream: [] for stream in (process.stdout, process.stderr) if stream is not None}
    size = 0
    deadline = time.monotonic() + timeout
    problem = None
    with selectors.DefaultSelector() as selector:
        for stream in chunks:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                problem = f"still running after {timeout} s, so it was stopped"
                break
            for key, _ in selector.select(left):
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                chunks[key.fileobj].append(chunk)
                size += len(chunk)
                if size > limit:
                    problem = f"more than {limit} bytes of output, so it was stopped"
                    break
            if problem:
                break
    if problem:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        status = process.wait(timeout=10 if problem else max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        problem = problem or f"still running after {timeout} s, so it was stopped"
    for stream in chunks:
        stream.close()
    if problem:
        raise Failed(problem)
    return Done(status, b"".join(chunks.get(process.stdout, [])), b"".join(chunks[process.stderr]))


def describe(done):
    status = done.status
    said = done.err.decode("utf-8", "replace").strip()[:2000]
    text = f"killed by signal {-status}" if status < 0 else f"exit status {status}"
    return f"{text}" + (f"; standard error: {said}" if said else "; nothing on standard error")


def check_table(command, expected, env=None):
    """COMMAND prints EXPECTED, nothing on standard error, and exits 0."""
    done = bounded_run(command, env=env)
    if done.status != 0 or done.err:
        raise Failed(describe(done))
    if done.out != expected:
        raise Failed(*table_difference(done.out, expected))


def check_empty_root(command, env=None):
    """COMMAND, which runs a static program in a root that holds nothing
    else, prints the table, and reports a full disk as it should."""
    check_table(command, project.GOLDEN_TABLE.read_bytes(), env)
    with open("/dev/full", "wb") as full:
        done = bounded_run(command, stdout=full, env=env)
    if done.status != 1 or done.err != project.FULL_DISK_MESSAGE:
        raise Failed(f"with its output on /dev/full: {describe(done)}")
    return "the table, and a full disk reported"


def table_difference(out, expected):
    got, want = out.splitlines(keepends=True), expected.splitlines(keepends=True)
    for number, (line, wanted) in enumerate(zip(got, want), 1):
        if line != wanted:
            line, wanted = line.decode("utf-8", "replace"), wanted.decode("utf-8", "replace")
            return [f"line {number} is {line!r}, where {wanted!r} belongs"]
    return [f"{len(out)} bytes in {len(got)} lines, where the table has {len(expected)} in {len(want)}"]


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


def run_cases(command, runs_on, libc, temporary):
    """Runs every case of the project's process tests (exit statuses, exact
    messages, closed output, full disk, SIGPIPE) on COMMAND. Returns what ran,
    in words; Failed with the log of each case that failed."""
    cases = tools.output(["bash", project.PROGRAM_CASES, "--cases"]).split()
    passed, skipped, problems = 0, [], []
    env = tools.tool_environment(temporary)
    for case in cases:
        done = bounded_run(["bash", project.PROGRAM_CASES, case, project.GOLDEN_TABLE, runs_on, libc, *command],
                           timeout=CASE_TIME_LIMIT, env=env, preexec_fn=limit_file_size)
        if done.status == 0:
            passed += 1
        elif done.status == 77:
            skipped.append(case)
        else:
            problems.append(f"case {case}: {describe(done)}")
            problems += ["  " + line for line in tools.tail(done.out + done.err, 8)]
    if problems:
        raise Failed(*problems)
    return f"{passed} process cases passed" + (f", skipped: {' '.join(skipped)}" if skipped else "")
