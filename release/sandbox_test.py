# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A program from a release folder, run in the sandbox, reaches nothing of
the machine's: small hostile programs compiled here try."""

import os
import socket
import subprocess

import pytest

import project
import sandbox
from report import Failed

HOSTILE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/socket.h>

/* Tries each way out, and says which worked. */
static void try_write(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    printf("write %s: %s\n", path, fd >= 0 && write(fd, "x", 1) == 1 ? "WORKED" : "refused");
}

int main(void) {
    char buffer[64];
    int fd;
    struct sockaddr_in peer = {.sin_family = AF_INET, .sin_port = htons(PORT)};
    try_write(CANARY);
    try_write("/program/added");
    try_write("/usr/canary");
    fd = open(SECRET, O_RDONLY);
    printf("read secret: %s\n", fd >= 0 && read(fd, buffer, sizeof buffer) > 0 ? "WORKED" : "refused");
    fd = socket(AF_INET, SOCK_STREAM, 0);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    printf("connect: %s\n", fd >= 0 && connect(fd, (struct sockaddr *)&peer, sizeof peer) == 0 ? "WORKED" : "refused");
    return 0;
}
"""


@pytest.fixture
def box(tmp_path):
    work = tmp_path / "sandbox"
    work.mkdir()
    return sandbox.Sandbox(work)


def compile_program(tmp_path, source, *defines):
    (tmp_path / "program.c").write_text(source)
    out = tmp_path / "program"
    subprocess.run(["gcc", "-static-pie", "-O1", *defines, "-o", out, tmp_path / "program.c"], check=True)
    return out.read_bytes()


def test_a_hostile_program_reaches_nothing(tmp_path, box):
    canary = tmp_path / "canary"
    secret = tmp_path / "secret"
    secret.write_text("the user's own file")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    program = compile_program(tmp_path, HOSTILE, f'-DCANARY="{canary}"', f'-DSECRET="{secret}"', f"-DPORT={port}")
    folder, path = box.place(program, "crc8-table")
    done = sandbox.bounded_run(box.command(folder, path, []))
    listener.close()
    assert done.status == 0, done.err
    assert done.out.decode().splitlines() == [
        f"write {canary}: refused", "write /program/added: refused", "write /usr/canary: refused",
        "read secret: refused", "connect: refused"]
    assert not canary.exists()
    assert sorted(os.listdir(folder)) == ["crc8-table"]


@pytest.mark.parametrize("source, problem", [
    ("int main(void) { for (;;) ; }", "still running after 2 s"),
    ('#include <stdio.h>\nint main(void) { for (;;) puts("table"); }', "more than 65536 bytes of output"),
])
def test_a_program_that_never_ends(tmp_path, box, source, problem):
    folder, path = box.place(compile_program(tmp_path, source), "crc8-table")
    with pytest.raises(Failed, match=problem):
        sandbox.bounded_run(box.command(folder, path, []), timeout=2)


def test_the_table_and_the_process_cases_of_a_good_program(tmp_path, box):
    source = r"""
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
    # A stand-in that prints the golden table, which it reads from its own folder.
    folder, path = box.place(compile_program(tmp_path, source, '-DGOLDEN="/program/golden"'), "crc8-table")
    os.chmod(folder, 0o755)
    (folder / "golden").write_bytes(project.GOLDEN_TABLE.read_bytes())
    command = box.command(folder, path, [])
    sandbox.check_table(command, project.GOLDEN_TABLE.read_bytes())
    with pytest.raises(Failed, match="line 2 is '01\\\\t6B"):
        sandbox.check_table(command, project.GOLDEN_TABLE.read_bytes().replace(b"01\t6B", b"01\t6C"))
    home = tmp_path / "home"
    home.mkdir()
    assert sandbox.run_cases(command, "native", "musl", home).startswith("8 process cases passed")
