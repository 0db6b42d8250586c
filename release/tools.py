# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What every release tool shares: Refused, the one error, which each main prints as a few lines; running
a tool, which refuses with its command and the end of what it said; and text made safe for a terminal."""

import hashlib
import signal
import subprocess
import sys


class Refused(Exception):
    """Each argument is a line of why it cannot go on; CHECK, the ID of the check that refused, if one did."""

    def __init__(self, *lines, check=None):
        super().__init__(*lines)
        self.check = check


def safe(text):
    """TEXT with its control characters, and what is not ASCII, escaped: nothing printed can steer a terminal."""
    return str(text).encode("unicode_escape").decode("ascii")


def run(*command, ok=(0,), capture=True, timeout=None, refusal=None, **kwargs):
    """Runs the tool COMMAND; Refused, naming it (or saying REFUSAL), with the end of what it said, if its exit
    status is not in OK (None: any) or it ran past TIMEOUT s."""
    named = " ".join(map(str, command))[:200]
    try:
        done = subprocess.run([str(word) for word in command], check=False, capture_output=capture, timeout=timeout,
                              **kwargs)
    except subprocess.TimeoutExpired:
        raise Refused(f"{named}: stopped after {timeout} s") from None
    if ok is not None and done.returncode not in ok:
        said = done.stdout + done.stderr if capture else ""
        said = said.decode(errors="replace") if isinstance(said, bytes) else said
        raise Refused(refusal or f"{named}: exit status {done.returncode}", *said.strip().splitlines()[-15:])
    return done


def output(*command, **kwargs):
    """What the tool COMMAND prints, as text."""
    return run(*command, text=True, **kwargs).stdout


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def main(name, work, argv):
    """WORK(ARGV)'s exit status as the tool NAME; 1 where it refused or could not read a file, which it says
    in a few lines; a reader that stops early ends it quietly, and a run stopped removes its temporary files."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(128 + number))
    try:
        return work(argv)
    except KeyboardInterrupt:
        print(f"{name}: stopped", file=sys.stderr)
        return 130
    except Refused as refusal:
        print(f"{name}: " + "\n  ".join(map(safe, refusal.args)), file=sys.stderr)
    except OSError as error:
        print(f"{name}: {safe(error.filename)}: {error.strerror}", file=sys.stderr)
    return 1
