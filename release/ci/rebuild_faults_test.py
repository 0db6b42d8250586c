# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""release/rebuild.py on copies of CI's signed snapshot, each with one fault
that a hostile folder planted to reach the machine that rebuilds it: each is
refused in a line of why, before anything is made of the folder, and
nothing is written outside the rebuild's own folders."""

import os
import subprocess
import sys
import tarfile
import time

import pytest
from faults_test import Copy, large_record, links_beside_the_source, record_line, record_option, sums_line_ends

import archives
import members
import project

REBUILD = project.RELEASE_DIR / "rebuild.py"


def file_under_a_file(copy):
    """The source tarball, written by the release's own writer, with a file
    under its README.md."""
    path = copy.path(copy.tarball)
    found = members.tarball_members(path.read_bytes())
    epoch = next(line.split()[1] for line in copy.path(copy.record).read_text().splitlines()
                 if line.startswith("Commit-Time:"))
    top = found[0].name.split("/")[0]
    entries = archives.entries_of(found) + [archives.Entry(f"{top}/README.md/under", 0o644, b"")]
    path.write_bytes(archives.tar_gz(entries, epoch))
    copy.resum()


def deep_path(copy):
    def change(entries):
        info = tarfile.TarInfo(f"crc8-table-{copy.version}/" + "d/" * 5000 + "file")
        entries.append([info, b""])
    copy.tar(copy.tarball, change)
    copy.resum()


# What a hostile folder made the rebuild do, each refused, in one line of
# why, before anything is made of the folder.
REBUILD_FAULTS = [
    ("a record's package that apt-cache would take for its option", record_option,
     "not a package as a record names one: --pkg-cache=/home/user/.bashrc:amd64 (= 1),"),
    ("a record's line that runs dpkg as a shell", record_line(b"Installed-Build-Depends:\n", (
        b"Installed-Build-Depends:\n -oDir::Bin::dpkg=/bin/sh:amd64 (= 1),\n -oDPkg::Options::=-c:amd64 (= 1),\n")),
     "not a package as a record names one: -oDir::Bin::dpkg=/bin/sh:amd64 (= 1),"),
    ("a record that is no UTF-8", record_line(b"Build-Architecture: ", b"Build-Architecture: \xff"),
     "a byte that is not printable ASCII"),
    ("a record of 2 MiB", large_record, "more than the 1048576"),
    ("escapes in the record's commit", record_line(b"Commit: ", b"Commit: \x1b]0;owned\x07"),
     "a byte that is not printable ASCII: 'Commit: \\x1b]0;owned\\x07"),
    ("links in the source tarball", links_beside_the_source, "a symbolic link"),
    ("a path 5,000 folders deep in the source tarball", deep_path, "which no file system keeps"),
    ("a file under a file in the source tarball", file_under_a_file, "members under a file"),
    ("SHA256SUMS with a bare CR", sums_line_ends(b"\n", b"\r"), "a carriage return"),
]


@pytest.mark.parametrize("fault", REBUILD_FAULTS, ids=[fault[0] for fault in REBUILD_FAULTS])
def test_the_rebuild_refuses_a_hostile_folder(release, tmp_path, fault):
    what, plant, reason = fault
    copy = Copy(release, tmp_path)
    plant(copy)
    home = tmp_path / "home"
    home.mkdir()
    started = time.monotonic()
    done = subprocess.run([sys.executable, REBUILD, "--unsigned", copy.dir], capture_output=True, timeout=300,
                          check=False, env=dict(os.environ, HOME=str(home), XDG_CACHE_HOME=str(home / ".cache")))
    said = done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")
    assert done.returncode == 1, f"{what}: the rebuild said, with status {done.returncode}:\n{said}"
    assert any(line.startswith("rebuild: ") and reason in line for line in said.splitlines()), f"{what}:\n{said}"
    assert "\x1b" not in said and "Traceback" not in said, said
    assert sorted(os.listdir(home)) == [], f"{what}: the rebuild wrote {os.listdir(home)}"
    assert time.monotonic() - started < 120, f"{what}: refused only after {time.monotonic() - started:.0f} s"
