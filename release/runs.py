# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checks of a program of a release folder by running it, in the
sandbox, under its emulator: it prints the table; it passes the project's
process cases (exit statuses, exact messages, closed output, full disk,
SIGPIPE); a static program runs in a root that holds nothing else.

The process cases are the project's own script, tests/program_test.sh. A
harness that passes whatever it runs would pass a broken program too, so
before it judges any program of the folder it must fail one made to fail
it: a program that prints the table and ignores every write error.
"""

import functools
import hashlib
import tempfile
import threading
from pathlib import Path

import project
import runner
import sandbox
from report import Failed, Finding, Findings, checks

CHECKS = checks("program", {
    "program-table": "its program prints the table, exactly, and nothing else, in the sandbox",
    "process-cases": "its program passes the process cases (exit statuses, messages, closed output, full disk, "
                     "SIGPIPE) in the sandbox",
    "process-harness": "every process case fails a program that prints nothing, and each case of a write error "
                       "one that ignores its write errors, so they can fail",
    "empty-root": "its program prints the table and reports a full disk in a root that holds nothing else",
})

# A process case may take longer than a run (Wine's first start); one that
# hangs is stopped at this.
CASE_TIME_LIMIT = 120


# What the runs of each program found, by the program's bytes and how it
# ran: a package's program is its download's, byte for byte, and runs the
# same, so a check runs each once and takes the findings again for the rest.
FOUND: dict = {}
LOCKS: dict = {}
LOCK = threading.Lock()


def check_program(findings, data, name, target, expected, libc, scratch):
    """Runs the program DATA, named NAME, of TARGET in the sandbox: the
    table EXPECTED, then (once the harness has shown that it can fail) the
    process cases for its C library LIBC; and for a static Linux program, a
    root that holds nothing else. Adds to FINDINGS; returns whether all
    passed. Where this check has run the same bytes the same way, what
    those runs found is found again, and nothing runs."""
    key = (hashlib.sha256(data).hexdigest(), name, target.preset, hashlib.sha256(expected).hexdigest(), libc)
    with LOCK:
        lock = LOCKS.setdefault(key, threading.Lock())
    with lock:  # one that runs it now, the others wait for what it finds
        if key not in FOUND:
            ran = Findings(findings.file)
            passed = run_program(ran, data, name, target, expected, libc, scratch)
            FOUND[key] = passed, tuple((finding.check, finding.passed, finding.detail) for finding in ran.found)
        passed, found = FOUND[key]
    findings.found += [Finding(findings.file, *finding) for finding in found]
    return passed


def run_program(findings, data, name, target, expected, libc, scratch):
    """check_program's runs, each time."""
    folder = sandbox.Programs(scratch).place(data, name)
    emulator = [target.emulator] if target.emulator else []
    command = sandbox.program_command(folder, name, emulator, project.PROJECT_DIR)
    if not findings.run("program-table", check_table, command, expected):
        return False
    if not findings.run("process-harness", harness_can_fail, quiet=True):
        return False
    runs_on = "windows" if target.windows else "wasi" if target.wasi else "emulator" if target.emulator else "native"
    if not findings.run("process-cases", run_cases, command, runs_on, libc, scratch):
        return False
    if target.windows or target.wasi or libc == "glibc":
        return True
    return findings.run("empty-root", check_empty_root, sandbox.bare_command(folder, name, emulator)) is not None


def check_table(command, expected):
    """COMMAND prints EXPECTED, nothing on standard error, and exits 0."""
    done = runner.run(command, timeout=sandbox.TIME_LIMIT, limit=sandbox.OUTPUT_LIMIT, check=False)
    if done.status != 0 or done.err:
        raise Failed(done.said())
    if done.out != expected:
        raise Failed(*table_difference(done.out, expected))


def check_empty_root(command):
    """COMMAND, which runs a static program in a root that holds nothing
    else, prints the table, and reports a full disk as it should."""
    check_table(command, project.GOLDEN_TABLE.read_bytes())
    with open("/dev/full", "wb") as full:
        done = runner.run(command, timeout=sandbox.TIME_LIMIT, stdout=full, check=False)
    if done.status != 1 or done.err != project.FULL_DISK_MESSAGE:
        raise Failed(f"with its output on /dev/full: {done.said()}")
    return "the table, and a full disk reported"


def table_difference(out, expected):
    got, want = out.splitlines(keepends=True), expected.splitlines(keepends=True)
    for number, (line, wanted) in enumerate(zip(got, want), 1):
        if line != wanted:
            line, wanted = line.decode("utf-8", "replace"), wanted.decode("utf-8", "replace")
            return [f"line {number} is {line!r}, where {wanted!r} belongs"]
    return [f"{len(out)} bytes in {len(got)} lines, where the table has {len(expected)} in {len(want)}"]


def case(name, command, runs_on, libc, env):
    """Runs the process case NAME of the project's script on COMMAND."""
    return runner.run(["bash", project.PROGRAM_CASES, name, project.GOLDEN_TABLE, runs_on, libc, *command],
                      timeout=CASE_TIME_LIMIT, limit=sandbox.OUTPUT_LIMIT, env=env, check=False)


def cases():
    return runner.output(["bash", project.PROGRAM_CASES, "--cases"]).split()


# The cases that ask how the program meets a write error.
WRITE_ERROR_CASES = ("disk_full", "disk_full_line_buffered", "stdout_closed", "broken_pipe_sigpipe_ignored",
                     "broken_pipe_sigpipe_default")


@functools.cache
def harness_can_fail():
    """The process cases pass a program that prints the table, every one of
    them fails a program that prints nothing, and every case of a write
    error fails one that prints the table and ignores its write errors:
    else a case would pass any program, and judge none."""
    silent = ["sh", "-c", "exit 0"]
    ignorant = ["sh", "-c", 'cat "$0" 2>/dev/null; exit 0', str(project.GOLDEN_TABLE)]
    with tempfile.TemporaryDirectory(prefix="crc8-table-harness-") as home:
        env = runner.environment(Path(home))
        plain = case("plain", ignorant, "native", "glibc", env)
        if plain.status != 0:
            raise Failed(f"the case plain fails a program that prints the table: {plain.said()}",
                         *runner.tail(plain.out + plain.err, 8))
        problems = []
        for name in cases():
            done = case(name, silent, "native", "glibc", env)
            if done.status == 0:  # where a case cannot mean the same here, it skips (77), and says so
                problems.append(f"the case {name} passed a program that prints nothing: status {done.status}")
        for name in WRITE_ERROR_CASES:
            done = case(name, ignorant, "native", "glibc", env)
            if done.status == 0:
                problems.append(f"the case {name} passed a program that ignores its write errors: "
                                f"status {done.status}")
    if problems:
        raise Failed(*problems, "a case that passes such a program would pass any, so it judges none")
    return (f"plain passes a program that prints the table; all {len(cases())} cases fail one that prints nothing, "
            f"the {len(WRITE_ERROR_CASES)} of write errors one that ignores them")


def run_cases(command, runs_on, libc, temporary):
    """Runs every process case on COMMAND. Returns what ran, in words;
    Failed with the log of each case that failed."""
    passed, skipped, problems = 0, [], []
    env = runner.environment(temporary)
    for name in cases():
        done = case(name, command, runs_on, libc, env)
        if done.status == 0:
            passed += 1
        elif done.status == 77:
            skipped.append(name)
        else:
            problems.append(f"case {name}: {done.said()}")
            problems += ["  " + line for line in runner.tail(done.out + done.err, 8)]
    if problems:
        raise Failed(*problems)
    return f"{passed} process cases passed" + (f", skipped: {' '.join(skipped)}" if skipped else "")
