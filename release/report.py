# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Checks that say what they found, and a report of every failure.

A check is a function that returns what it found, in a few words, when it
passes, and raises Failed with what it saw when it does not. The report runs
each one: any other exception, or a tool that breaks, is that check's failure
too, so nothing a check could not read passes.
"""

import sys
import traceback


class Failed(Exception):
    """A check found its file wrong; each argument is a line of what it saw."""

    def __init__(self, *detail):
        super().__init__(*detail)
        self.detail = [line for part in detail for line in str(part).splitlines()]


class Report:
    """Runs checks and keeps their failures, printing each as it is decided."""

    def __init__(self, out=None):
        self.out = out or sys.stdout
        self.failures = []

    def check(self, file, what, function, *args, quiet=False, **kwargs):
        """Runs FUNCTION(*ARGS) as the check WHAT of FILE. Returns its result
        when it passed (and says so unless QUIET), None when it failed."""
        try:
            found = function(*args, **kwargs)
        except Failed as failure:
            self.fail(file, what, failure.detail)
            return None
        except Exception as error:  # a check that breaks has not passed
            frames = traceback.extract_tb(error.__traceback__)[-2:]
            where = "; ".join(f"{frame.filename.rsplit('/', 1)[-1]}:{frame.lineno}" for frame in frames)
            self.fail(file, what, [f"the check broke: {type(error).__name__}: {error} ({where})"])
            return None
        if not quiet:
            self.passed(file, what, found)
        return True if found is None else found

    def fail(self, file, what, detail=()):
        """Records that the check WHAT of FILE failed, with the lines DETAIL."""
        lines = [f"{file}: {what}: FAILED"]
        lines += [f"    {line}" for line in list(detail)[:40]]
        if len(detail) > 40:
            lines.append(f"    ({len(detail) - 40} more lines)")
        print("\n".join(lines), file=self.out, flush=True)
        self.failures.append(f"{file}: {what}")

    def passed(self, file, what, found=None):
        print(f"  ok  {file}: {what}" + (f": {found}" if isinstance(found, str) and found else ""),
              file=self.out, flush=True)

    def say(self, text):
        print(text, file=self.out, flush=True)
