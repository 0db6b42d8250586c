# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Checks, what they find, and a report of it that is safe to print.

A check has a stable ID of lower-case words and hyphens (`static-pie`) and a
description; the ID is what tests, documents and scripts name, the
description may be reworded. A check is a function that returns what it
found, in a few words, when it passes, and raises Failed with what it saw
when it does not; any other exception is that check's failure too, so
nothing that a check could not read passes.

Everything that the report prints may have come from a downloaded folder
(names, member names, link targets, what a tool or a program printed), so
every control character (C0, DEL, C1), bidirectional or other format
control, line separator and byte that is no UTF-8 is printed escaped.
"""

import dataclasses
import sys
import traceback
import unicodedata

# Every check: its description, by ID.
CHECKS: dict[str, tuple[str, str]] = {}


def checks(kind, described):
    """Declares the checks DESCRIBED ({ID: description}) of KIND (a name of
    a kind of file, or "folder"), and returns them."""
    for check_id, description in described.items():
        if check_id in CHECKS and CHECKS[check_id] != (kind, description):
            raise ValueError(f"the check {check_id} is declared twice")
        CHECKS[check_id] = (kind, description)
    return described


class Failed(Exception):
    """A check found its file wrong; each argument is a line of what it saw."""

    def __init__(self, *detail):
        super().__init__(*detail)
        self.detail = [line for part in detail for line in str(part).splitlines()]


def safe(text):
    """TEXT (text, or bytes taken as UTF-8) with everything that a terminal
    would act on, or that could hide or reorder what is around it, escaped:
    \\xNN for a control or a byte that is no UTF-8, \\uNNNN for a format
    control or a separator. Printable text, tabs included, is kept."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for char in str(text):
        code = ord(char)
        category = unicodedata.category(char)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that was no UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif category == "Cc" and char != "\t":
            out.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
        elif category in ("Cf", "Cs", "Co", "Cn", "Zl", "Zp"):
            out.append(f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}")
        else:
            out.append(char)
    return "".join(out)


@dataclasses.dataclass(frozen=True)
class Finding:
    """What one check found of one file: passed, with what it found, or
    failed, with what it saw."""

    file: str
    check: str
    passed: bool
    detail: tuple = ()


class Findings:
    """The findings of the checks of one file, as the check of a kind of
    file makes them; nothing of it is printed until the report prints it."""

    def __init__(self, file):
        self.file = file
        self.found = []

    def run(self, check_id, function, *args, quiet=False, **kwargs):
        """Runs FUNCTION(*ARGS) as the check CHECK_ID. Returns its result
        when it passed (True for None), and None when it failed. A QUIET
        check is a step that is reported only when it fails."""
        if check_id not in CHECKS:
            raise ValueError(f"no check {check_id} is declared")
        try:
            result = function(*args, **kwargs)
        except Failed as failure:
            self.fail(check_id, *failure.detail)
            return None
        # A check that breaks has not passed.
        except Exception as error:  # pylint: disable=broad-exception-caught
            frames = traceback.extract_tb(error.__traceback__)[-2:]
            where = "; ".join(f"{frame.filename.rsplit('/', 1)[-1]}:{frame.lineno}" for frame in frames)
            self.fail(check_id, f"the check broke: {type(error).__name__}: {error} ({where})")
            return None
        if not quiet:
            self.found.append(Finding(self.file, check_id, True,
                                      (result,) if isinstance(result, str) and result else ()))
        return True if result is None else result

    def fail(self, check_id, *detail):
        self.found.append(Finding(self.file, check_id, False, tuple(str(line) for line in detail)))

    def passed(self, check_id, found=""):
        self.found.append(Finding(self.file, check_id, True, (found,) if found else ()))

    def failed(self):
        return [finding for finding in self.found if not finding.passed]


def line(finding):
    """The report's line of FINDING: FILE: DESCRIPTION [ID]: ok or FAILED."""
    description = CHECKS[finding.check][1]
    head = f"{safe(finding.file)}: {description} [{finding.check}]"
    if finding.passed:
        return f"  ok  {head}" + (f": {safe(finding.detail[0])}" if finding.detail else "")
    return f"{head}: FAILED"


class Report:
    """Prints findings as they come, and keeps the failures."""

    def __init__(self, out=None):
        self.out = out or sys.stdout
        self.failures = []

    def add(self, findings):
        for finding in findings:
            lines = [line(finding)]
            if not finding.passed:
                detail = list(finding.detail)
                lines += [f"    {safe(text)}" for text in detail[:40]]
                if len(detail) > 40:
                    lines.append(f"    ({len(detail) - 40} more lines)")
                self.failures.append(finding)
            self.say("\n".join(lines))

    def say(self, text):
        print(text, file=self.out, flush=True)

    def summary(self):
        """The lines that list every failure, one each."""
        return [f"  {safe(failure.file)}: {failure.check}" for failure in self.failures]
