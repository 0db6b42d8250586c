# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The one way that the release tools run another program.

Every run has a time limit and a bound on what it may print, runs in a
process group of its own (the whole group is stopped when the limit is
reached), and may be given resource limits for its process. A tool that is
missing is named with the Debian package that brings it; a tool that fails,
runs too long or prints too much is a failure with the tail of what it
printed (and, with a log, the log's path), never an exception of Python's.
"""

import dataclasses
import os
import resource
import selectors
import shutil
import signal
import subprocess
import time
from typing import Any, Optional

from report import Failed

# The Debian package of each tool that is called by name.
PACKAGES = {
    "apt-cache": "apt",
    "apt-get": "apt",
    "bwrap": "bubblewrap",
    "cmake": "cmake",
    "ctest": "cmake",
    "cpack": "cmake",
    "diffoscope": "diffoscope-minimal",
    "dpkg": "dpkg",
    "dpkg-deb": "dpkg",
    "dpkg-query": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "dpkg-source": "dpkg-dev",
    "git": "git",
    "gpg": "gpg",
    "gpgv": "gpgv",
    "groff": "groff-base",
    "lintian": "lintian",
    "make": "make",
    "mmdebstrap": "mmdebstrap",
    "openssl": "openssl",
    "osslsigncode": "osslsigncode",
    "rpm": "rpm",
    "rpm2cpio": "rpm2cpio",
    "rpmlint": "rpmlint",
    "stdbuf": "coreutils",
    "strace": "strace",
    "tar": "tar",
    "wine64": "wine64",
    "/usr/lib/wine/wine64": "wine64",
}
for _cpu in ("aarch64", "arm", "i386", "riscv64", "s390x"):
    PACKAGES[f"qemu-{_cpu}-static"] = "qemu-user-static"

# What a run may take and print unless it is told otherwise.
TIME_LIMIT = 600
OUTPUT_LIMIT = 16 * 1024 * 1024


def find(tool):
    """The path of TOOL, or Failed naming the package that brings it."""
    path = shutil.which(tool)
    if path is None:
        raise Failed(f"{tool} is not installed; Debian's package {PACKAGES.get(tool, '?')} brings it")
    return path


def shown(command, width=300):
    """COMMAND as one line for a message, cut short where it is long."""
    text = " ".join(str(word) for word in command)
    return text if len(text) <= width else f"{text[:width]} ..."


def tail(text, lines=20):
    """The last LINES lines of TEXT (bytes or text), as text."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return text.rstrip("\n").splitlines()[-lines:]


@dataclasses.dataclass(frozen=True)
class Limits:
    """Resource limits for the process that a run starts (and what it
    starts): None leaves one as it is."""

    processes: Optional[int] = None  # RLIMIT_NPROC, counted over all of the user's processes
    data: Optional[int] = None  # RLIMIT_DATA, the memory that it can take, in bytes
    address_space: Optional[int] = None  # RLIMIT_AS, in bytes
    file_size: Optional[int] = None  # RLIMIT_FSIZE, in bytes
    cpu_seconds: Optional[int] = None  # RLIMIT_CPU

    def apply(self):
        for limit, value in ((resource.RLIMIT_NPROC, self.processes), (resource.RLIMIT_DATA, self.data),
                             (resource.RLIMIT_AS, self.address_space), (resource.RLIMIT_FSIZE, self.file_size),
                             (resource.RLIMIT_CPU, self.cpu_seconds)):
            if value is not None:
                resource.setrlimit(limit, (value, value))


@dataclasses.dataclass
class Done:
    """What a run ended with: its status (negative: killed by that signal)
    and what it printed."""

    status: int
    out: bytes
    err: bytes
    command: list

    @property
    def stdout(self):
        return self.out.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self.err.decode("utf-8", "replace")

    def said(self):
        """The status and the standard error, in words."""
        status = f"killed by signal {-self.status}" if self.status < 0 else f"exit status {self.status}"
        text = self.stderr.strip()[:2000]
        return status + (f"; standard error: {text}" if text else "; nothing on standard error")


def run(command, *, timeout=TIME_LIMIT, limit=OUTPUT_LIMIT, ok=(0,), input=None, cwd=None, env=None, log=None,
        stdout=None, limits=None, check=True, watch=None):
    """Runs COMMAND (its first word found on PATH, or a path) and returns
    what it did, as Done. Its standard input is INPUT (text or bytes) or
    nothing. With LOG, the command and all that it prints are added to that
    file; with STDOUT (an open file), its standard output goes there. WATCH,
    where given, is asked about once a second while it runs: what it says
    (None for nothing) stops the run. Failed, with the tail of what it
    printed, if it is missing, runs past TIMEOUT seconds, prints more than
    LIMIT bytes, is stopped by WATCH, or (with CHECK) exits with a status
    not in OK."""
    command = [str(word) for word in command]
    command[0] = find(command[0])
    logged = open(log, "ab") if log else None
    if logged:
        logged.write(f"$ {shown(command, 2000)}\n".encode())
        logged.flush()
    try:
        done = _run(command, timeout, limit, input, cwd, env, logged, stdout, limits, watch)
    finally:
        if logged:
            logged.close()
    if check and done.status not in ok:
        said = tail(done.err) + tail(done.out)
        if log:
            with open(log, "rb") as file:
                said = tail(file.read()) + [f"(the whole output: {log})"]
        raise Failed(f"{shown(command)}: {done.said().split(';')[0]}", *said)
    return done


def _run(command, timeout, limit, input, cwd, env, logged, stdout, limits, watch):  # pylint: disable=too-many-locals
    """Runs COMMAND in a session of its own, reading what it prints as it
    comes, within the time and output limits, and WATCH's."""
    if isinstance(input, str):
        input = input.encode()
    # The limits are set between fork and exec; the tools start no threads.
    process = subprocess.Popen(  # pylint: disable=subprocess-popen-preexec-fn
        command, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL, stdout=stdout or subprocess.PIPE,
        stderr=subprocess.PIPE, cwd=cwd, env=env, start_new_session=True, preexec_fn=limits.apply if limits else None)
    if input is not None:
        assert process.stdin is not None
        try:
            process.stdin.write(input)
            process.stdin.close()
        except BrokenPipeError:
            pass
    streams: dict[Any, list[bytes]] = {stream: [] for stream in (process.stdout, process.stderr) if stream is not None}
    size, problem = 0, None
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        for stream in streams:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map() and not problem:
            left = deadline - time.monotonic()
            if left <= 0:
                problem = f"still running after {timeout} s, so it was stopped"
                break
            if watch:
                problem = watch()
                if problem:
                    break
            for key, _ in selector.select(min(left, 1) if watch else left):
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                streams[key.fileobj].append(chunk)
                if logged:
                    logged.write(chunk)
                    logged.flush()
                size += len(chunk)
                if size > limit:
                    problem = f"more than {limit} bytes of output, so it was stopped"
                    break
    if problem:
        _stop(process)
    try:
        status = process.wait(timeout=10 if problem else max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        _stop(process)
        status = process.wait()
        problem = problem or f"still running after {timeout} s, so it was stopped"
    for stream in streams:
        stream.close()
    if problem:
        raise Failed(f"{shown(command)}: {problem}")
    return Done(status, b"".join(streams.get(process.stdout, [])), b"".join(streams[process.stderr]), command)


def _stop(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def output(command, **kwargs):
    """The standard output of COMMAND, as text, which must not be empty."""
    done = run(command, **kwargs)
    if not done.out.strip():
        raise Failed(f"{shown(command)}: printed nothing", *tail(done.err))
    return done.stdout


def environment(home, extra=None):
    """A small environment for tools: HOME and the temporary folder are
    HOME, so that what a tool keeps of its own stays there."""
    env = {
        "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": str(home),
        "TMPDIR": str(home),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_DATA_HOME": str(home / ".local/share"),
        "LC_ALL": "C.UTF-8",
    }
    for name in ("http_proxy", "https_proxy", "no_proxy"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env
