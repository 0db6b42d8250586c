# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What CI's modules share: running a command and failing the test with
all that it said, the snapshot's names, and the shell blocks of the
documentation, which CI runs exactly as they are printed."""

import collections
import contextlib
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import project

HOUR = 3600

Snapshot = collections.namedtuple("Snapshot", "dist keyring made")
Done = collections.namedtuple("Done", "status stdout stderr out")


def run(command, ok=(0,), timeout=HOUR, **kwargs):
    """Runs COMMAND; a status not in OK fails the test with all that it said."""
    done = subprocess.run([str(word) for word in command], capture_output=True, timeout=timeout, check=False,
                          **kwargs)
    result = Done(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"),
                  done.stdout)
    assert result.status in ok, (f"{' '.join(map(str, command))}: exit status {result.status}\n"
                                 f"{result.stdout[-8000:]}\n{result.stderr[-8000:]}")
    return result


@contextlib.contextmanager
def short_folder(name):
    """A folder NAME-... directly under /tmp, removed afterwards, for a tool
    that keeps a socket in it (gpg-agent, podman): a socket's path may be at
    most 107 bytes, less than a test's temporary folder leaves."""
    folder = Path(tempfile.mkdtemp(prefix=f"{name}-", dir="/tmp"))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def fingerprint(gnupg):
    """The fingerprint of the one secret key of the gpg home GNUPG."""
    listing = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"],
                  env={"GNUPGHOME": str(gnupg), "PATH": "/usr/bin:/bin"}).stdout
    return next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))


def label(dist):
    return project.label_of([path.name for path in Path(dist).iterdir()])


def target(download):
    return next(target for target in project.targets() if target.download == download)


def blocks(page, heading):
    """The ```sh blocks of the section HEADING of the Markdown file PAGE."""
    found, inside, block = [], False, None
    for line in (project.PROJECT_DIR / page).read_text().splitlines():
        if line.startswith("#"):
            inside = line.lstrip("#").strip() == heading
        elif inside and line == "```sh":
            block = []
        elif block is not None and line == "```":
            found.append("\n".join(block) + "\n")
            block = None
        elif block is not None:
            block.append(line)
    assert found, f"{page} shows no shell block under {heading!r}"
    return found


def for_snapshot(block, dist):
    """BLOCK with the documentation's VERSION in the names of the snapshot
    in DIST: the files' names carry its label, its source tarball's folder
    the version."""
    the_label = label(dist)
    version = re.fullmatch(project.LABEL, the_label).group("version")
    names = {
        "crc8-table-VERSION.tar.gz": f"{project.NAME}-{the_label}.tar.gz",
        "crc8-table-VERSION.buildinfo": f"{project.NAME}-{the_label}.buildinfo",
        "crc8-table_VERSION_amd64.deb": project.deb_name(the_label, target("x86_64-linux")),
        "crc8-table-VERSION-1.x86_64.rpm": project.rpm_name(the_label, target("x86_64-linux")),
        "crc8-table-VERSION-x86_64-windows.zip": project.archive_name(the_label, target("x86_64-windows")),
    }
    for placeholder, name in names.items():
        block = block.replace(placeholder, name)
    assert not re.search(r"VERSION\.|VERSION_|VERSION-1", block), block
    return block.replace("crc8-table-VERSION", f"crc8-table-{version}")
