# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A release folder as it was downloaded: its names, SHA256SUMS and its
signature, and its files copied out once, into a read-only view.

Only regular files of the folder are ever opened, each without following a
link and without waiting on a fifo, and each is copied into the checker's own
folder while its sum is taken: every later check reads that copy, so what was
summed is what is checked. The signature is checked by gpgv in the sandbox,
which names an expired or revoked key, or a key that the keyring lacks, as
such.
"""

import base64
import binascii
import errno
import hashlib
import os
import re
import stat
import tempfile
from pathlib import Path

import kinds
import project
import sandbox
from report import Failed, checks

CHECKS = checks("folder", {
    "folder-name": "is a plain file name",
    "folder-file": "is a regular file of the folder, no larger than any file of a release",
    "one-record": "holds one record of a release, crc8-table-LABEL.buildinfo",
    "signature-present": "is in the folder, where a keyring is given",
    "signature": "a good signature of SHA256SUMS by a key of the keyring, neither expired nor revoked",
    "sums-format": "lists a SHA-256 sum of each file, one a line",
    "sums-files": "lists exactly the files of the release",
    "file-present": "is in the folder",
    "file-of-release": "belongs to the release",
    "file-sum": "has the SHA-256 sum that SHA256SUMS gives",
})

# The largest file that a release may hold; its largest is the container
# image, about 150 KB.
MAX_FILE = 64 * 1024 * 1024

SUM_LINE = re.compile(r"([0-9a-f]{64})  (.*)")


def name_problem(name):
    """Why NAME is not a plain file name of a release folder, or None."""
    if not name:
        return "an empty name"
    if any(ord(char) < 32 or 127 <= ord(char) < 160 or 0xDC80 <= ord(char) <= 0xDCFF for char in name):
        return "a control character, or a byte that is no UTF-8, in the name"
    if "/" in name:
        return "a / in the name"
    if name.startswith("-"):
        return "a name that starts with -"
    if name in (".", ".."):
        return "not a file's name"
    return None


def copy_out(folder, name, destination, limit=MAX_FILE):
    """Copies the regular file NAME of FOLDER to DESTINATION and returns its
    SHA-256. Failed if NAME is a link, not a regular file, or larger than
    LIMIT bytes."""
    directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        try:
            source = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, dir_fd=directory)
        except OSError as error:
            if error.errno == errno.ELOOP:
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


def parse_sums(data):
    """The sums of SHA256SUMS, DATA (its bytes), by file name. Every line
    must be 64 lower-case hex digits, two spaces and a plain file name, each
    name once, and end in one line feed: a carriage return anywhere is
    refused, for sha256sum -c, which README gives users, reads a line with
    one otherwise than this does. Failed lists every line that is not so."""
    sums, problems = {}, []
    if b"\r" in data:
        problems.append(f"a carriage return at byte {data.index(13)}: its lines end in a line feed alone")
    if not data.endswith(b"\n"):
        problems.append("the last line does not end")
    text = data.decode("utf-8", "surrogateescape")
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
    """The binary form of every ASCII-armoured OpenPGP key block of TEXT, one
    after the other, each block's CRC-24 right: gpgv reads keyrings in binary
    form alone."""
    blocks = re.findall(r"-----BEGIN PGP PUBLIC KEY BLOCK-----\n(.*?)-----END PGP PUBLIC KEY BLOCK-----", text,
                        re.S)
    if not blocks:
        raise Failed("not an armoured public key block")
    return b"".join(dearmor_block(block) for block in blocks)


def dearmor_block(block):
    """The data of the body BLOCK of one armoured block: header lines, an
    empty line, base64 lines and the line of its checksum."""
    lines = block.rstrip("\n").split("\n")
    if "" not in lines:
        raise Failed("an armoured key block without the empty line after its headers")
    lines = lines[lines.index("") + 1:]
    checksum = next((line[1:] for line in lines if line.startswith("=")), None)
    body = "".join(line.strip() for line in lines if not line.startswith("="))
    try:
        data = base64.b64decode(body, validate=True)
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
    it is, an armoured one (of one key block or more) turned into one."""
    data = Path(keyring).read_bytes()
    if data.lstrip().startswith(b"-----BEGIN PGP"):
        data = dearmor(data.decode("ascii", "replace"))
    path = Path(work) / "keyring.gpg"
    path.write_bytes(data)
    return path


# What gpgv says of a signature that it does not take as good, by its status word.
REFUSED = {
    "EXPKEYSIG": "made by a key that has expired",
    "REVKEYSIG": "made by a key that has been revoked",
    "EXPSIG": "a signature that has expired",
    "BADSIG": "a signature that is not of these bytes",
    "NO_PUBKEY": "made by a key that the keyring does not hold",
    "ERRSIG": "a signature that cannot be checked",
}


def verify_signature(sums, signature, keyring, work):
    """gpgv, in the sandbox, finds SIGNATURE a good signature of SUMS by a
    key of KEYRING that has neither expired nor been revoked. Returns the
    fingerprint of the signing key's primary key."""
    ring = keyring_file(keyring, work)
    done = sandbox.tool(["gpgv", "--homedir", "/tmp", "--status-fd", "1", "--keyring", f"{sandbox.INPUT}/{ring.name}",
                         f"{sandbox.INPUT}/{Path(signature).name}", f"{sandbox.INPUT}/{Path(sums).name}"],
                        [ring, signature, sums], ok=(0, 1, 2))
    status = [line.split(" ")[1:] for line in done.stdout.splitlines() if line.startswith("[GNUPG:] ")]
    words = [fields[0] for fields in status if fields]
    reasons = [f"{word}: {REFUSED[word]}" for word in REFUSED if word in words]
    valid = [fields for fields in status if fields and fields[0] == "VALIDSIG"]
    if done.status != 0 or reasons or "GOODSIG" not in words or not valid:
        said = [line for line in done.stderr.splitlines() if "Signature made" not in line]
        raise Failed(*(reasons or [f"gpgv: exit status {done.status}"]), *said)
    fields = valid[0]
    return fields[10] if len(fields) > 10 else fields[1]


class View:
    """A read-only view of a release folder: the copies of its files whose
    sums are right, and SHA256SUMS; and a place of the checker's own where
    checks may write (scratch)."""

    def __init__(self, copies, sums, summed, work, signer=None):
        self._copies = Path(copies)
        self.sums = dict(sums)
        self.summed = frozenset(summed)
        self._work = Path(work)
        self.signer = signer  # the primary key's fingerprint that signed SHA256SUMS, or None
        self.signed = (self._copies / project.SIGNATURE).exists()  # whether the folder holds SHA256SUMS.asc

    def has(self, name):
        """Whether the folder holds NAME with the sum that SHA256SUMS gives."""
        return name in self.summed

    def copy(self, name):
        """The path of the checker's copy of NAME, which must have its sum."""
        if name not in self.summed:
            raise Failed(f"{name} is not here with its sum, so it was not read")
        return self._copies / name

    def read(self, name):
        return self.copy(name).read_bytes()

    def sums_file(self):
        """SHA256SUMS, as the folder holds it."""
        return (self._copies / project.SUMS).read_bytes()

    def scratch(self, name):
        """A new folder of the checker's own, to write in."""
        return Path(tempfile.mkdtemp(prefix=f"{name}-", dir=self._work))


def open_folder(folder, keyring, work, findings):
    """Copies out the release folder FOLDER into WORK, authenticating it
    first with KEYRING (None: not at all), and holds it to its SHA256SUMS and
    to the files of the release that its record's name gives. Adds the
    folder's findings to FINDINGS, a function of a file's name that gives
    its Findings. Returns the View; None where nothing more can be read."""
    work = Path(work)
    copies = work / "folder"
    copies.mkdir()
    names = []
    for name in sorted(os.listdir(folder)):
        problem = name_problem(name)
        if problem:
            findings(name).fail("folder-name", problem)
        else:
            names.append(name)
    records = [name for name in names if project.label_of_record(name)]
    if len(records) != 1:
        findings(str(folder)).fail("one-record", f"it holds {len(records)}: {', '.join(records) or 'none'}")
        return None
    for name in (project.SUMS, project.SIGNATURE):
        if name in names:
            findings(name).run("folder-file", copy_out, folder, name, copies / name, quiet=True)
    signer = None
    if keyring is not None:
        if not (copies / project.SIGNATURE).exists():
            findings(project.SIGNATURE).fail("signature-present", "a keyring was given, but SHA256SUMS is not signed")
            return None
        signer = findings(project.SIGNATURE).run("signature", verify_signature, copies / project.SUMS,
                                                  copies / project.SIGNATURE, keyring, work)
        if signer is None:
            return None
    sums, summed = copy_summed(folder, names, project.label_of_record(records[0]), copies, findings)
    return View(copies, sums, summed, work, signer)


def copy_summed(folder, names, label, copies, findings):
    """Holds NAMES, the plain names of FOLDER, to SHA256SUMS and to the
    files of the release LABEL, and copies each file that SHA256SUMS lists
    into COPIES. Returns the sums by name, and the names of the copies whose
    sum is right."""
    expected = kinds.release_files(label)
    sums = findings(project.SUMS).run("sums-format", lambda: parse_sums((copies / project.SUMS).read_bytes()),
                                      quiet=True) if (copies / project.SUMS).exists() else None
    if sums is None:
        if project.SUMS not in names:
            findings(project.SUMS).fail("file-present", "a release has it; this folder does not")
        sums = {}
    elif set(sums) != set(expected):
        findings(project.SUMS).fail("sums-files", *[f"not listed: {name}" for name in expected if name not in sums],
                                    *[f"not of the release: {name!r}" for name in sorted(set(sums) - set(expected))])
    for name in expected:
        if name not in names:
            findings(name).fail("file-present", "a release has it; this folder does not")
    for name in sorted(set(names) - set(expected) - {project.SUMS, project.SIGNATURE}):
        findings(name).fail("file-of-release", f"not a file of crc8-table {label}")
    summed = set()
    for name in expected:
        if name not in names or name not in sums:
            continue
        digest = findings(name).run("folder-file", copy_out, folder, name, copies / name, quiet=True)
        if digest == sums[name]:
            summed.add(name)
        elif digest is not None:
            findings(name).fail("file-sum", f"SHA256SUMS: {sums[name]}", f"the file:   {digest}")
    if len(summed) == len(expected):
        findings(project.SUMS).passed("file-sum", f"the sums of all {len(expected)} files are right")
    return sums, summed
