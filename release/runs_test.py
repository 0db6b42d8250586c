# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The process cases' harness is shown able to fail before it judges a
program: each case, made to pass always, is caught."""

import re

import pytest

import project
import runs
from report import Findings

SCRIPT = project.PROGRAM_CASES.read_text()


def test_the_harness_fails_what_it_must():
    assert runs.harness_can_fail.__wrapped__().startswith("plain passes a program that prints the table")
    assert set(runs.WRITE_ERROR_CASES) <= set(runs.cases())


def always_passes(script, case):
    """SCRIPT, the cases' script, with CASE's own test made to pass whatever ran."""
    found = re.search(rf"^{case}\)\n(.*?)^    ;;\n", script, re.M | re.S)
    assert found, case
    return script[:found.start(1)] + '    echo "PASS [$case]"\n    exit 0\n' + script[found.end(1):]


def test_every_case_that_passes_anything_is_caught(tmp_path, monkeypatch):
    """Each case made to pass whatever ran (all at once: each is tried on
    its own) is named."""
    cases = runs.cases()
    script = SCRIPT
    for case in cases:
        script = always_passes(script, case)
    (tmp_path / "program_test.sh").write_text(script)
    monkeypatch.setattr(project, "PROGRAM_CASES", tmp_path / "program_test.sh")
    findings = Findings("crc8-table")
    assert findings.run("process-harness", runs.harness_can_fail.__wrapped__) is None
    failed = findings.failed()
    assert [finding.check for finding in failed] == ["process-harness"]
    for case in cases:
        assert any(f"the case {case} passed a program that prints nothing" in line for line in failed[0].detail)
    for case in runs.WRITE_ERROR_CASES:
        assert any(f"the case {case} passed a program that ignores" in line for line in failed[0].detail)


CORRECT = 'cat "$0" 2>/dev/null || { echo "crc8-table: write error: No space left on device" >&2; exit 1; }'


@pytest.mark.parametrize("script, problem", [
    (CORRECT, None),
    # a dynamic program, whose loader a root of nothing else lacks
    ('echo "crc8-table: cannot execute: required file not found" >&2; exit 127', "required file not found"),
    ('cat "$0" 2>/dev/null; exit 0', "with its output on /dev/full: exit status 0"),
])
def test_the_program_in_a_root_of_nothing_else(script, problem):
    findings = Findings("crc8-table")
    findings.run("empty-root", runs.check_empty_root, ["sh", "-c", script, str(project.GOLDEN_TABLE)])
    failed = findings.failed()
    if problem is None:
        assert not failed, failed
    else:
        assert [finding.check for finding in failed] == ["empty-root"]
        assert any(problem in line for line in failed[0].detail), failed[0].detail
