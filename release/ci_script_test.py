# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""CI's shell, .ci/run, stops when a helper that it asks fails: a copy of
it beside helpers that fail as planted, which stands in for the real ones,
must stop with the helper's message before any stage runs."""

import shutil
import subprocess

import pytest

import project

# release/ci/facts.py, failing at the question FAILING.
PROJECT = """#!/bin/sh
if [ "$1" = {failing} ]; then echo "release/ci/facts.py: planted failure" >&2; exit 1; fi
case "$1" in presets) printf 'default\\narm64\\n' ;; *) echo ccache ;; esac
"""


@pytest.mark.parametrize("failing, stages", [
    ("presets", ["targets"]),
    ("ci-packages", ["targets"]),
    ("ci-packages", []),
    ("ci-packages", ["release"]),
])
def test_a_helper_that_fails_stops_ci(tmp_path, failing, stages):
    (tmp_path / ".ci").mkdir()
    (tmp_path / "release" / "ci").mkdir(parents=True)
    for name in ("run", "lib.sh"):
        shutil.copy(project.PROJECT_DIR / ".ci" / name, tmp_path / ".ci" / name)
    (tmp_path / "release" / "ci" / "facts.py").write_text(PROJECT.replace("{failing}", failing))
    (tmp_path / "release" / "ci" / "facts.py").chmod(0o755)
    done = subprocess.run(["bash", tmp_path / ".ci" / "run", *stages], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60, check=False)
    assert done.returncode != 0
    assert "release/ci/facts.py: planted failure" in done.stderr
    assert "==>" not in done.stdout, done.stdout
