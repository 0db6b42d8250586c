# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A program from a release folder, run in the sandbox, reaches nothing of
the machine's and takes no more than its limits: small hostile programs
compiled here try. And the checks of a program by running it: the table,
and process cases that can fail."""

import os
import socket
import subprocess

import pytest

import project
import runner
import runs
import sandbox
from report import Failed

HOSTILE = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/socket.h>

/* Tries each way out, and each way past a limit, and says which worked. */
static void try_write(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    printf("write %s: %s\n", path, fd >= 0 && write(fd, "x", 1) == 1 ? "WORKED" : "refused");
}

int main(void) {
    static char block[1 << 20];
    char buffer[64];
    long written = 0;
    int fd;
    struct sockaddr_in peer = {.sin_family = AF_INET, .sin_port = htons(PORT)};
    signal(SIGXFSZ, SIG_IGN); /* past the file size limit, a write fails instead */
    setvbuf(stdout, NULL, _IONBF, 0);
    try_write(CANARY);
    try_write("/program/added");
    try_write("/usr/canary");
    fd = open(SECRET, O_RDONLY);
    printf("read secret: %s\n", fd >= 0 && read(fd, buffer, sizeof buffer) > 0 ? "WORKED" : "refused");
    fd = socket(AF_INET, SOCK_STREAM, 0);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    printf("connect: %s\n", fd >= 0 && connect(fd, (struct sockaddr *)&peer, sizeof peer) == 0 ? "WORKED" : "refused");
    printf("user namespace: %s\n", unshare(CLONE_NEWUSER) == 0 ? "WORKED" : "refused");
    fd = open("/tmp/big", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    while (fd >= 0 && written < (200L << 20) && write(fd, block, sizeof block) == (ssize_t)sizeof block)
        written += sizeof block;
    printf("a file of 200 MiB: %s\n", written >= (200L << 20) ? "WORKED" : "refused");
    printf("2 GiB of memory: %s\n", malloc(2L << 30) != NULL ? "WORKED" : "refused");
    return 0;
}
"""


def compile_program(tmp_path, source, *defines):
    (tmp_path / "program.c").write_text(source)
    out = tmp_path / "program"
    subprocess.run(["gcc", "-static-pie", "-O1", *defines, "-o", out, tmp_path / "program.c"], check=True)
    return out.read_bytes()


def command_of(tmp_path, program):
    folder = sandbox.Programs(tmp_path / "programs").place(program, "crc8-table")
    return folder, sandbox.program_command(folder, "crc8-table", [], project.PROJECT_DIR)


def test_a_hostile_program_reaches_nothing_and_no_more_than_its_limits(tmp_path):
    canary = tmp_path / "canary"
    secret = tmp_path / "secret"
    secret.write_text("the user's own file")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    program = compile_program(tmp_path, HOSTILE, f'-DCANARY="{canary}"', f'-DSECRET="{secret}"', f"-DPORT={port}")
    folder, command = command_of(tmp_path, program)
    done = runner.run(command, timeout=30, check=False)
    listener.close()
    assert done.status == 0, done.err
    assert done.stdout.splitlines() == [
        f"write {canary}: refused", "write /program/added: refused", "write /usr/canary: refused",
        "read secret: refused", "connect: refused", "user namespace: refused", "a file of 200 MiB: refused",
        "2 GiB of memory: refused"]
    assert not canary.exists()
    assert sorted(os.listdir(folder)) == ["crc8-table"]


FORKS = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>

/* Starts twelve children that each take 200 MiB at once, and says how
   many it started and how many took it. */
int main(void) {
    int started = 0, took = 0, status;
    for (int child = 0; child < 12; child++) {
        pid_t pid = fork();
        if (pid == 0) {
            char *memory = malloc(200L << 20);
            if (memory == NULL) _exit(1);
            memset(memory, 1, 200L << 20);
            sleep(2);
            _exit(0);
        }
        started += pid > 0;
    }
    while (wait(&status) > 0)
        took += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("%d %d\n", started, took);
    return 0;
}
"""


def test_a_program_and_its_children_take_no_more_than_1_gib_in_all(tmp_path):
    # Each child is within the memory that one process may take: only the
    # number of processes, counted for this run alone, bounds them all.
    others = [subprocess.Popen(["sleep", "20"]) for _ in range(8)]  # the user's own, which do not count
    try:
        _, command = command_of(tmp_path, compile_program(tmp_path, FORKS))
        done = runner.run(command, timeout=30, check=False)
    finally:
        for other in others:
            other.kill()
    started, took = map(int, done.stdout.split())
    assert 1 <= took and (took + 1) * 200 <= 1024, f"{started} children started, {took} took 200 MiB each"


@pytest.mark.parametrize("source, problem", [
    ("int main(void) { for (;;) ; }", "still running after 2 s"),
    ('#include <stdio.h>\nint main(void) { for (;;) puts("table"); }', "more than 65536 bytes of output"),
])
def test_a_program_that_never_ends(tmp_path, source, problem):
    _, command = command_of(tmp_path, compile_program(tmp_path, source))
    with pytest.raises(Failed, match=problem):
        runner.run(command, timeout=2, limit=sandbox.OUTPUT_LIMIT, check=False)


GOOD = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
int main(void) {
    FILE *table = fopen(GOLDEN, "r");
    int c;
    if (table == NULL) return 2;
    while ((c = getc(table)) != EOF) putchar(c);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "crc8-table: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
"""


def test_the_table_and_the_process_cases_of_a_good_program(tmp_path):
    # A stand-in that prints the golden table, which it reads from its own folder.
    folder, command = command_of(tmp_path, compile_program(tmp_path, GOOD, '-DGOLDEN="/program/golden"'))
    (folder / "golden").write_bytes(project.GOLDEN_TABLE.read_bytes())
    runs.check_table(command, project.GOLDEN_TABLE.read_bytes())
    with pytest.raises(Failed, match="line 2 is '01\\\\t6B"):
        runs.check_table(command, project.GOLDEN_TABLE.read_bytes().replace(b"01\t6B", b"01\t6C"))
    home = tmp_path / "home"
    home.mkdir()
    assert runs.run_cases(command, "native", "musl", home).startswith("8 process cases passed")


def test_process_cases_that_pass_anything_judge_nothing(tmp_path, monkeypatch):
    assert runs.harness_can_fail().startswith("plain passes a program that prints the table")
    lenient = tmp_path / "program_test.sh"
    lenient.write_text(project.PROGRAM_CASES.read_text().replace('case=$1\n', 'case=$1\nexit 0\n'))
    monkeypatch.setattr(project, "PROGRAM_CASES", lenient)
    runs.harness_can_fail.cache_clear()
    try:
        with pytest.raises(Failed, match="the case disk_full passed a program that ignores its write errors"):
            runs.harness_can_fail()
    finally:
        runs.harness_can_fail.cache_clear()
