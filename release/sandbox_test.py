# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A program run in the sandbox reaches nothing of the machine's: a small
hostile program compiled here tries; nor does it see the caller's
environment, command line or paths. A run that never ends is stopped, one
that starts processes without end or fills its /tmp is held to its limits,
and what it says reaches the terminal escaped."""

import subprocess

import project
import sandbox

HOST = next(target for target in project.targets() if target.download == "x86_64-linux")

# Prints what it could reach: the network, each file of its arguments, a
# file written into /usr; exits 0 if it reached nothing.
HOSTILE = r"""
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
int main(int argc, char **argv) {
    int reached = 0;
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(53)};
    inet_pton(AF_INET, "192.0.2.1", &address.sin_addr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0 && connect(s, (struct sockaddr *)&address, sizeof address) == 0) {
        puts("a route to the network");
        reached = 1;
    }
    for (int i = 1; i < argc; i++) {
        if (open(argv[i], O_RDONLY) >= 0) {
            printf("read %s\n", argv[i]);
            reached = 1;
        }
    }
    if (open("/usr/crc8-table-was-here", O_WRONLY | O_CREAT, 0644) >= 0) {
        puts("wrote into /usr");
        reached = 1;
    }
    return reached;
}
"""


def test_a_hostile_program_reaches_nothing_of_the_machine(tmp_path):
    (tmp_path / "hostile.c").write_text(HOSTILE)
    program = tmp_path / "program" / "crc8-table"
    program.parent.mkdir()
    subprocess.run(["gcc", "-static-pie", "-o", program, tmp_path / "hostile.c"], check=True)
    secret = tmp_path / "secret"
    secret.write_text("the user's own file\n")
    options, inner = sandbox.program(program, HOST)
    done = sandbox.run(options, inner + [str(secret), str(project.RELEASE_DIR / "check.py")])
    assert (done.returncode, done.stdout) == (0, b""), done.stdout.decode()


def test_a_run_that_never_ends_is_stopped():
    done = sandbox.run(sandbox.words(), ["sleep", "60"], timeout=1)
    assert done.returncode is None


# Prints all that a process of the sandbox can read of how it was started.
SEEN = "for file in /proc/*/environ /proc/*/cmdline /proc/self/mountinfo; do cat $file; echo; done; env"


def test_the_sandbox_sees_nothing_of_the_callers_environment_command_line_or_paths(tmp_path, monkeypatch):
    monkeypatch.setenv("CRC8_TABLE_SECRET", "a token of the caller's")
    given, empty = tmp_path / "given", tmp_path / "empty"
    given.mkdir()
    empty.mkdir()
    (given / "a file").write_text("given\n")
    options = sandbox.words([(given, "/given")], env={"SHOWN": "what the command is given"}, empty=empty)
    done = sandbox.run(options, ["sh", "-c", f"cat '/given/a file'; {SEEN}"])
    seen = done.stdout.decode(errors="replace")
    assert done.returncode == 0 and seen.startswith("given\n") and "what the command is given" in seen, seen
    assert "a token of the caller's" not in seen and str(tmp_path) not in seen, seen


def test_processes_are_limited(tmp_path):
    """Against a small limit: the kernel counts the processes of every run of the user's, and a test that
    reached the release's would starve a build that runs beside it."""
    (tmp_path / "fork.py").write_text("import os, time\nfor n in range(5000):\n    if os.fork() == 0:\n"
                                      "        time.sleep(5)\n        os._exit(0)\n")
    done = sandbox.run(sandbox.words([(tmp_path, "/given")]), ["python3", "/given/fork.py"], processes=50)
    assert done.returncode != 0 and b"Resource temporarily unavailable" in done.stderr, done.stderr


def test_a_tmpfs_holds_no_more_than_its_size():
    options = sandbox.words(tmpfs=[("/tmp", 1 << 20)], chdir="/tmp")
    done = sandbox.run(options, ["dd", "if=/dev/zero", "of=/tmp/big", "bs=64k"])
    assert done.returncode != 0 and b"No space left on device" in done.stderr, done.stderr


def test_what_it_says_reaches_the_terminal_escaped_and_its_output_a_file(tmp_path, capsys):
    with open(tmp_path / "out", "wb") as out:
        done = sandbox.run(sandbox.words(), ["sh", "-c", r"printf 'forged\033[8m\n' >&2; echo the output"],
                           out=out)
    assert done.returncode == 0
    assert capsys.readouterr().out == "  forged\\x1b[8m\n"
    assert (tmp_path / "out").read_text() == "the output\n"
