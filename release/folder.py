# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A release folder as it was downloaded: its names, SHA256SUMS and its
signature, and its files copied out once.

Only regular files of the folder are ever opened, each without following a
link and without waiting on a fifo, and each is copied into the checker's own
folder while its sum is taken: every later check reads that copy, so what was
summed is what is checked.
"""

import hashlib
import os
import re
import stat
from pathlib import Path

import tools
from report import Failed

# The largest file that a release may hold; its largest is the source tarball,
# about 100 KB.
MAX_FILE = 64 * 1024 * 1024

SUM_LINE = re.compile(r"([0-9a-f]{64})  (.*)")


def name_problem(name):
    """Why NAME is not a plain file name of a release folder, or None."""
    if not name:
        return "an empty name"
    if any(ord(char) < 32 or ord(char) == 127 for char in name):
        return "a control character in the name"
    if "/" in name:
        return "a / in the name"
    if name.startswith("-"):
        return "a name that starts with -"
    if name in (".", ".."):
        return "not a file's name"
    return None


def shown(name):
    """NAME as it can be printed on one line."""
    return name if name_problem(name) is None else repr(name)


def copy_out(folder, name, destination, limit=MAX_FILE):
    """Copies the regular file NAME of FOLDER to DESTINATION and returns its
    SHA-256. Failed if NAME is a link, not a regular file, or larger than
    LIMIT bytes."""
    directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        try:
            source = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, dir_fd=directory)
        except OSError as error:
            if error.errno == 40:  # ELOOP: a symbolic link
                raise Failed("a symbolic link, not a file") from None
            raise Failed(f"cannot be opened: {error.strerror}") from None
    finally:
        os.close(directory)
    digest = hashlib.sha256()
    try:
        mode = os.fstat(source).st_mode
        if not stat.S_ISREG(mode):
            raise Failed(f"not a regular file (file type {stat.S_IFMT(mode):o})")
        size = 0
        with open(destination, "xb") as out:
            while chunk := os.read(source, 1024 * 1024):
                size += len(chunk)
                if size > limit:
                    raise Failed(f"more than {limit} bytes, more than any file of a release")
                digest.update(chunk)
                out.write(chunk)
    finally:
        os.close(source)
    return digest.hexdigest()


def parse_sums(text):
    """The sums of SHA256SUMS, by file name. Every line must be 64 lower-case
    hex digits, two spaces and a plain file name, each name once; Failed
    lists every line that is not."""
    sums, problems = {}, []
    if not text.endswith("\n"):
        problems.append("the last line does not end")
    for number, line in enumerate(text.split("\n")[:-1], 1):
        found = SUM_LINE.fullmatch(line)
        if not found:
            problems.append(f"line {number} is not a SHA-256 sum, two spaces and a name: {line!r}")
            continue
        digest, name = found.groups()
        problem = name_problem(name)
        if problem:
            problems.append(f"line {number} names {name!r}: {problem}")
        elif name in sums:
            problems.append(f"line {number} names {name} a second time")
        else:
            sums[name] = digest
    if problems:
        raise Failed(*problems)
    return sums


def dearmor(text):
    """The binary form of an ASCII-armoured OpenPGP key block, whose CRC-24
    must be right: gpgv reads keyrings in binary form alone."""
    import base64
    import binascii

    lines = text.strip().splitlines()
    if not lines or not lines[0].startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----"):
        raise Failed("not an armoured public key block")
    body, checksum, header = [], None, True
    for line in lines[1:]:
        if line.startswith("-----END PGP"):
            break
        if header:
            header = bool(line.strip())
            continue
        if line.startswith("="):
            checksum = line[1:]
        else:
            body.append(line)
    try:
        data = base64.b64decode("".join(body), validate=True)
        if checksum is not None and base64.b64decode(checksum) != crc24(data).to_bytes(3, "big"):
            raise Failed("the armoured key's checksum is wrong")
    except binascii.Error as error:
        raise Failed(f"the armoured key is not base64: {error}") from None
    return data


def crc24(data):
    """OpenPGP's CRC-24 of an armoured block (RFC 4880, section 6.1)."""
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def keyring_file(keyring, work):
    """A keyring that gpgv can read, made from KEYRING: a binary keyring as
    it is, an armoured key turned into one."""
    data = Path(keyring).read_bytes()
    if data.lstrip().startswith(b"-----BEGIN PGP"):
        data = dearmor(data.decode("ascii", "replace"))
    path = Path(work) / "keyring.gpg"
    path.write_bytes(data)
    return path


def verify_signature(sums, signature, keyring, work):
    """gpgv finds SIGNATURE a good signature of SUMS by a key of KEYRING.
    Returns whose key it was."""
    done = tools.run(["gpgv", "--status-fd", "1", "--keyring", keyring_file(keyring, work), signature, sums],
                     ok=(0, 1, 2), env=tools.tool_environment(Path(work)))
    status = [line.split(" ", 2)[1:] for line in done.stdout.splitlines() if line.startswith("[GNUPG:] ")]
    good = [rest for word, *rest in status if word == "GOODSIG"]
    valid = [rest for word, *rest in status if word == "VALIDSIG"]
    if done.returncode != 0 or not good or not valid:
        said = [line for line in done.stderr.splitlines() if "Signature made" not in line]
        raise Failed(f"gpgv: exit status {done.returncode}", *said)
    return f"a good signature by {good[0][0] if good[0] else '?'}"
