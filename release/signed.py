# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A downloaded release folder, authenticated before anything of it is read:
gpgv must accept the copies of SHA256SUMS and its signature first, then each
file is copied out once with its sum taken. Only the copies are read after."""

import hashlib
import re
import shutil
import subprocess
from pathlib import Path

import project


class Refused(Exception):
    """The first argument is the check that refused (signature or sums), the rest what it saw."""


def authenticate(folder, keys, into):
    """FOLDER authenticated by KEYS (a keyring or armoured keys) and copied into
    INTO: (its label, its files' names in SHA256SUMS's order, the signer's fingerprint)."""
    folder = Path(folder)
    for name in (project.SUMS, project.SIGNATURE):
        if not (folder / name).is_file() or (folder / name).is_symlink():
            raise Refused("signature", f"the folder has no file {name}")
        shutil.copyfile(folder / name, into / name, follow_symlinks=False)
    if Path(keys).read_bytes().lstrip().startswith(b"-----BEGIN PGP"):  # gpgv reads no armour
        subprocess.run(["gpg", "--batch", "--yes", "--dearmor", "--output", into / "keyring.gpg", keys], check=True,
                       capture_output=True)
        keys = into / "keyring.gpg"
    done = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keys, "--", into / project.SIGNATURE,
                           into / project.SUMS], capture_output=True, text=True, check=False)
    signer = re.search(r"^\[GNUPG:\] VALIDSIG (\S+)", done.stdout, re.M)
    if done.returncode != 0 or not signer or not re.search(r"^\[GNUPG:\] GOODSIG ", done.stdout, re.M):
        said = [line for line in done.stderr.splitlines() if line.strip()][-3:]
        raise Refused("signature", f"gpgv did not accept {project.SIGNATURE} as a signature of {project.SUMS} "
                      "by a key of the keyring", *said)
    sums = {}  # gpgv has accepted the copy of SHA256SUMS: it can be read now
    for line in (into / project.SUMS).read_bytes().decode("ascii", "replace").split("\n")[:-1]:
        matched = re.fullmatch(r"([0-9a-f]{64})  ([A-Za-z0-9._+-]+)", line)
        if not matched or matched.group(2) in sums or matched.group(2) in (project.SUMS, project.SIGNATURE):
            raise Refused("sums", f"{project.SUMS} has a line that is not a sum of one file: {line!r}")
        sums[matched.group(2)] = matched.group(1)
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
        if (folder / name).is_symlink() or not (folder / name).is_file():
            raise Refused("sums", f"{name} is not a regular file")
        with open(folder / name, "rb") as file, open(into / name, "wb") as copy:
            while chunk := file.read(1 << 20):
                whole.update(chunk)
                copy.write(chunk)
        if whole.hexdigest() != digest:
            raise Refused("sums", f"{name} does not have the SHA-256 that {project.SUMS} gives")
    return label, list(sums), signer.group(1)
