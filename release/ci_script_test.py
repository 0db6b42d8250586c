# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""CI's shell, .ci/run, stops when a helper that it asks fails: a copy of
it beside helpers that fail as planted, which stands in for the real ones,
must stop with the helper's message before any stage runs."""

import shutil
import subprocess

import pytest

import project

# release/project.py, failing at the question FAILING; release/debian_install.py,
# which says that it ran.
PROJECT = """#!/bin/sh
if [ "$1" = {failing} ]; then echo "release/project.py: planted failure" >&2; exit 1; fi
case "$1" in presets) printf 'default\\narm64\\n' ;; *) echo ccache ;; esac
"""
INSTALL = """#!/bin/sh
echo "debian_install.py ran: $*"
"""


@pytest.mark.parametrize("failing, stages", [
    ("presets", ["targets"]),
    ("ci-packages", ["targets"]),
    ("ci-packages", []),
    ("requirements", []),
    ("requirements", ["release"]),
])
def test_a_helper_that_fails_stops_ci(tmp_path, failing, stages):
    (tmp_path / ".ci").mkdir()
    (tmp_path / "release").mkdir()
    for name in ("run", "lib.sh"):
        shutil.copy(project.PROJECT_DIR / ".ci" / name, tmp_path / ".ci" / name)
    for name, text in (("project.py", PROJECT.replace("{failing}", failing)), ("debian_install.py", INSTALL)):
        (tmp_path / "release" / name).write_text(text)
        (tmp_path / "release" / name).chmod(0o755)
    done = subprocess.run(["bash", tmp_path / ".ci" / "run", *stages], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60, check=False)
    assert done.returncode != 0
    assert "release/project.py: planted failure" in done.stderr
    assert "debian_install.py ran" not in done.stdout and "==>" not in done.stdout, done.stdout
