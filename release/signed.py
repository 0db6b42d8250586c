# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A downloaded release folder, authenticated before anything of it is read.

Only SHA256SUMS and SHA256SUMS.asc are copied out at first; gpgv must accept
the signature, by a key of the user's keyring, of the copy of SHA256SUMS.
Then each file that it names is copied out once while its SHA-256 is taken,
and must have its sum; the folder must hold nothing else. Everything after
reads the copies alone.
"""

import hashlib
import re
import shutil
import subprocess
from pathlib import Path

import project


class Refused(Exception):
    """The folder is not the signer's; the first argument is the check that
    said so (signature or sums), the rest what was seen."""


def keyring(path, into):
    """The keyring PATH as gpgv reads one: armoured keys are dearmoured."""
    data = Path(path).read_bytes()
    if not data.lstrip().startswith(b"-----BEGIN PGP"):
        return Path(path)
    binary = into / "keyring.gpg"
    subprocess.run(["gpg", "--batch", "--yes", "--dearmor", "--output", binary], input=data, check=True,
                   capture_output=True)
    return binary


def verify(keys, sums, signature):
    """The fingerprint of the key whose good signature SIGNATURE is of SUMS;
    Refused if gpgv does not accept it."""
    done = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keys, "--", signature, sums],
                          capture_output=True, text=True, check=False)
    valid = re.search(r"^\[GNUPG:\] VALIDSIG (\S+)", done.stdout, re.M)
    if done.returncode != 0 or not valid or not re.search(r"^\[GNUPG:\] GOODSIG ", done.stdout, re.M):
        said = [line for line in done.stderr.splitlines() if line.strip()][-3:]
        raise Refused("signature", f"gpgv did not accept {project.SIGNATURE} as a signature of {project.SUMS} "
                      "by a key of the keyring", *said)
    return valid.group(1)


def sums_of(data):
    """The names and sums of SHA256SUMS's DATA, each line `SUM  NAME`."""
    found = {}
    for line in data.decode("ascii", "replace").split("\n")[:-1]:
        matched = re.fullmatch(r"([0-9a-f]{64})  ([A-Za-z0-9._+-]+)", line)
        if not matched or matched.group(2) in found or matched.group(2) in (project.SUMS, project.SIGNATURE):
            raise Refused("sums", f"{project.SUMS} has a line that is not a sum of one file: {line!r}")
        found[matched.group(2)] = matched.group(1)
    return found


def authenticate(folder, keys, into):
    """The release folder FOLDER, authenticated by the keyring KEYS and
    copied into INTO: (its label, its files' names in SHA256SUMS's order,
    the signer's fingerprint)."""
    folder = Path(folder)
    for name in (project.SUMS, project.SIGNATURE):
        if not (folder / name).is_file() or (folder / name).is_symlink():
            raise Refused("signature", f"the folder has no file {name}")
        shutil.copyfile(folder / name, into / name, follow_symlinks=False)
    signer = verify(keyring(keys, into), into / project.SUMS, into / project.SIGNATURE)
    sums = sums_of((into / project.SUMS).read_bytes())
    try:
        label = project.label_of(sums)
    except ValueError as problem:
        raise Refused("sums", str(problem)) from None
    expected = list(project.release_files(label))
    if list(sums) != expected:
        raise Refused("sums", f"{project.SUMS} does not name the files of release {label}, in their order",
                      *(f"it lacks {name}" for name in expected if name not in sums),
                      *(f"it names {name}, of no release" for name in sums if name not in expected))
    present = {path.name for path in folder.iterdir()} - {project.SUMS, project.SIGNATURE}
    if present != set(sums):
        raise Refused("sums", "the folder holds other files than SHA256SUMS names",
                      *(f"it lacks {name}" for name in sorted(set(sums) - present)),
                      *(f"it holds {name!r}" for name in sorted(present - set(sums))))
    for name, digest in sums.items():
        whole = hashlib.sha256()
        source = folder / name
        if source.is_symlink() or not source.is_file():
            raise Refused("sums", f"{name} is not a regular file")
        with open(source, "rb") as file, open(into / name, "wb") as copy:
            while chunk := file.read(1 << 20):
                whole.update(chunk)
                copy.write(chunk)
        if whole.hexdigest() != digest:
            raise Refused("sums", f"{name} does not have the SHA-256 that {project.SUMS} gives")
    return label, list(sums), signer
