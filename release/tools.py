# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Running the tools that the release and its checker call.

A tool that is missing is named with the Debian package that brings it; a
tool that fails, runs too long or says nothing where it must say something is
a failure with the tail of what it printed, never an empty answer.
"""

import argparse
import os
import shutil
import subprocess

from report import Failed

# The Debian package of each tool that is called by name.
PACKAGES = {
    "apt-get": "apt",
    "bwrap": "bubblewrap",
    "cmake": "cmake",
    "debootstrap": "debootstrap",
    "dpkg-deb": "dpkg",
    "dpkg-query": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "diffoscope": "diffoscope-minimal",
    "dpkg-source": "dpkg-dev",
    "gpgv": "gpgv",
    "lintian": "lintian",
    "mmdebstrap": "mmdebstrap",
    "osslsigncode": "osslsigncode",
    "piuparts": "piuparts",
    "rpm": "rpm",
    "rpm2cpio": "rpm",
    "/usr/lib/rpm/elfdeps": "rpm",
    "rpmlint": "rpmlint",
    "stdbuf": "coreutils",
    "strace": "strace",
    "wine64": "wine64",
    "/usr/lib/wine/wine64": "wine64",
}
for _cpu in ("aarch64", "arm", "i386", "riscv64", "s390x"):
    PACKAGES[f"qemu-{_cpu}-static"] = "qemu-user-static"

# Python modules from Debian, by the package that brings each.
MODULES = {
    "elftools": "python3-pyelftools",
    "pefile": "python3-pefile",
    "debian": "python3-debian",
    "pytest": "python3-pytest",
}


def find(tool):
    """The path of TOOL, or Failed naming the package that brings it."""
    path = shutil.which(tool)
    if path is None:
        package = PACKAGES.get(tool, "?")
        raise Failed(f"{tool} is not installed; Debian's package {package} brings it")
    return path


def tail(text, lines=20):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return text.rstrip("\n").splitlines()[-lines:]


def shown(command, width=300):
    """COMMAND as one line for a message, cut short where it is long."""
    text = " ".join(str(word) for word in command)
    return text if len(text) <= width else f"{text[:width]} ..."


def run(command, *, timeout=600, ok=(0,), input=None, cwd=None, env=None, log=None, stdout=None):
    """Runs COMMAND and returns its CompletedProcess, its output as text.
    Raises Failed when the tool is missing, runs longer than TIMEOUT seconds
    or exits with a status not in OK. With LOG, the command and its output
    are added to that file instead, and a failure shows its tail and its
    path; with STDOUT too (an open file), its standard output goes there."""
    command = [str(word) for word in command]
    command[0] = find(command[0])
    output = subprocess.PIPE
    if log:
        output = open(log, "a")
        output.write(f"$ {' '.join(command)}\n")
        output.flush()
    try:
        done = subprocess.run(command, input=input, stdout=stdout or output,
                              stderr=output if log else subprocess.PIPE,
                              text=True, errors="replace", timeout=timeout, cwd=cwd, env=env)
    except subprocess.TimeoutExpired:
        raise Failed(f"{shown(command)}: still running after {timeout} s, stopped") from None
    finally:
        if log:
            output.close()
    if done.returncode not in ok:
        if log:
            with open(log, errors="replace") as file:
                said = tail(file.read())
            said.append(f"(the whole output: {log})")
        else:
            said = tail(done.stderr) + tail(done.stdout)
        raise Failed(f"{shown(command)}: exit status {done.returncode}", *said)
    return done


def output(command, **kwargs):
    """The standard output of COMMAND, which must not be empty."""
    done = run(command, **kwargs)
    if not done.stdout.strip():
        raise Failed(f"{shown(command)}: printed nothing", *tail(done.stderr))
    return done.stdout


def tool_environment(home, extra=None):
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


def argument_parser(prog, doc):
    """A parser for the command PROG whose help is its module's DOC: a usage
    paragraph, then the rest. Its options say nothing of their own."""
    usage, description = doc.split("\n\n", 1)
    return argparse.ArgumentParser(prog=prog, usage=usage[len("usage: "):], description=description,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)
