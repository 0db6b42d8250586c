# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What a traced run opened, and which installed packages hold it."""

import os
import shutil
import subprocess

import debian_archive
import provenance


def test_the_paths_of_a_trace(tmp_path):
    script = tmp_path / "script"
    script.write_text("#!/usr/bin/perl\nprint 1;\n")
    traces = tmp_path / "traces"
    traces.mkdir()
    (traces / "trace.100").write_text(
        'open("/usr/include/stdio.h", O_RDONLY) = 3</usr/include/stdio.h>\n'
        'openat(AT_FDCWD</work>, "include/own.h", O_RDONLY) = 3</work/include/own.h>\n'
        'openat(5</usr/lib/gcc>, "crtbegin.o", O_RDONLY) = 3</usr/lib/gcc/crtbegin.o>\n'
        'openat(AT_FDCWD</work>, "/usr/lib/libz.so", O_RDONLY|O_CLOEXEC) = 3</usr/lib/libz.so.1.2.13>\n'
        'openat(AT_FDCWD</work>, "/tmp/a\\"b", O_RDONLY) = 3</tmp/a"b>\n'
        'read(3</usr/include/stdio.h>, "", 4096) = 0\n')
    (traces / "trace.101").write_text(f'execve("{script}", ["{script}"], 0x1 /* 3 vars */) = 0\n')
    assert provenance.paths_of_trace(traces) == {
        "/usr/include/stdio.h", "/work/include/own.h", "/usr/lib/gcc/crtbegin.o", "/usr/lib/libz.so",
        "/usr/lib/libz.so.1.2.13", '/tmp/a"b', str(script), "/usr/bin/perl"}


def test_the_owners_of_files_through_links(tmp_path):
    """A compiler reached through a link of another package, a library
    through a merged /lib, and a file that two architectures share."""
    system = tmp_path / "system"
    (system / "usr/bin").mkdir(parents=True)
    (system / "usr/lib").mkdir()
    (system / "usr/bin/gcc-12").write_text("gcc")
    os.symlink("gcc-12", system / "usr/bin/gcc")
    (system / "usr/lib/libc.so.6").write_text("libc")
    (system / "usr/lib/shared.txt").write_text("both")
    os.symlink("usr/lib", system / "lib")
    info = tmp_path / "info"
    info.mkdir()
    (info / "gcc-12.list").write_text(f"/.\n{system}/usr\n{system}/usr/bin\n{system}/usr/bin/gcc-12\n")
    (info / "gcc.list").write_text(f"{system}/usr/bin/gcc\n")
    (info / "libc6:amd64.list").write_text(f"{system}/lib/libc.so.6\n{system}/usr/lib/shared.txt\n")
    (info / "libc6:i386.list").write_text(f"{system}/usr/lib/shared.txt\n")
    owners = provenance.Owners(info, {"gcc-12": "amd64", "gcc": "amd64"})
    assert owners.of(str(system / "usr/bin/gcc")) == {"gcc:amd64", "gcc-12:amd64"}
    assert owners.of(str(system / "usr/lib/libc.so.6")) == {"libc6:amd64"}
    assert owners.of(str(system / "usr/bin")) == set()  # a folder is nobody's
    paths = [str(system / "usr/lib/shared.txt"), str(system / "usr/bin/gcc-12"), "/nowhere"]
    assert provenance.packages_of(paths, owners, {"libc6:amd64"}) == {
        "libc6:amd64": str(system / "usr/lib/shared.txt"), "gcc-12:amd64": str(system / "usr/bin/gcc-12")}
    assert set(provenance.packages_of(paths, owners)) == {"libc6:amd64", "libc6:i386", "gcc-12:amd64"}


def test_a_traced_run_names_what_it_started_and_read(tmp_path):
    (tmp_path / "input").write_text("text\n")
    command = ["sh", "-c", f"gzip -c {tmp_path / 'input'} >/dev/null"]
    subprocess.run(provenance.traced(command, tmp_path / "trace"), check=True)
    paths = provenance.paths_of_trace(tmp_path / "trace")
    assert {shutil.which("gzip"), str(tmp_path / "input")} <= paths
    host = debian_archive.host_architecture()
    assert f"gzip:{host}" in provenance.packages_of(paths, provenance.Owners(architectures={"gzip": host}))
