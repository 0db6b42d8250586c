# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A program run in the sandbox reaches nothing of the machine's: a small
hostile program compiled here tries. And a run that never ends is stopped."""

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
    outer, inner = sandbox.program(program, HOST)
    done = sandbox.run(outer + inner + [str(secret), str(project.RELEASE_DIR / "check.py")])
    assert (done.returncode, done.stdout) == (0, b""), done.stdout.decode()


def test_a_run_that_never_ends_is_stopped():
    done = sandbox.run(sandbox.words() + ["sleep", "60"], timeout=1)
    assert done.returncode is None
