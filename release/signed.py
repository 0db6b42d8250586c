# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A downloaded release folder, authenticated before anything of it is read:
gpgv must accept the copies of SHA256SUMS and its signature first, by a key of
the keyring named and no other, and the key must be the one that the record
names; then each file is copied out once with its sum taken. Only the copies
are read after."""

import re
import shutil
from pathlib import Path

import project
import record
from tools import Refused, run, sha256


def authenticate(folder, keys, into):
    """FOLDER authenticated by KEYS (a keyring or armoured keys) and copied into
    INTO: (its label, its files' names in SHA256SUMS's order, the signer's primary key's fingerprint)."""
    folder, keys = Path(folder), Path(keys).absolute()  # gpgv looks a name without a slash up in ~/.gnupg
    for name in (project.SUMS, project.SIGNATURE):
        if not (folder / name).is_file() or (folder / name).is_symlink():
            raise Refused(f"the folder has no file {name}", check="signature")
        shutil.copyfile(folder / name, into / name, follow_symlinks=False)
    if keys.read_bytes().lstrip().startswith(b"-----BEGIN PGP"):  # gpgv reads no armour
        run("gpg", "--batch", "--yes", "--dearmor", "--output", into / "keyring.gpg", keys,
            refusal=f"gpg could not read the armoured keys of {keys}")
        keys = into / "keyring.gpg"
    done = run("gpgv", "--status-fd", "1", "--keyring", keys, "--", into / project.SIGNATURE, into / project.SUMS,
               ok=None, text=True, errors="replace")
    signer = re.search(r"^\[GNUPG:\] VALIDSIG (\S+ ){9}(\S+)$", done.stdout, re.M)
    if done.returncode != 0 or not signer or not re.search(r"^\[GNUPG:\] GOODSIG ", done.stdout, re.M):
        said = [line for line in done.stderr.splitlines() if line.strip()][-3:]
        raise Refused(f"gpgv did not accept {project.SIGNATURE} as a signature of {project.SUMS} by a key of the "
                      f"keyring {keys}", *said, check="signature")
    sums = {}  # gpgv has accepted the copy of SHA256SUMS: it can be read now
    for line in (into / project.SUMS).read_bytes().decode("ascii", "replace").split("\n")[:-1]:
        matched = re.fullmatch(r"([0-9a-f]{64})  ([A-Za-z0-9._+-]+)", line)
        if not matched or matched.group(2) in sums or matched.group(2) in (project.SUMS, project.SIGNATURE):
            raise Refused(f"{project.SUMS} has a line that is not a sum of one file: {line!r}", check="sums")
        sums[matched.group(2)] = matched.group(1)
    try:
        label = project.label_of(sums)
    except ValueError as problem:
        raise Refused(str(problem), check="sums") from None
    expected = list(project.release_files(label))
    if list(sums) != expected:
        raise Refused(f"{project.SUMS} does not name the files of release {label}, in their order",
                      *(f"it lacks {name}" for name in expected if name not in sums),
                      *(f"it names {name}, of no release" for name in sums if name not in expected), check="sums")
    present = {path.name for path in folder.iterdir()} - {project.SUMS, project.SIGNATURE}
    if present != set(sums):
        raise Refused("the folder holds other files than SHA256SUMS names",
                      *(f"it lacks {name}" for name in sorted(set(sums) - present)),
                      *(f"it holds {name!r}" for name in sorted(present - set(sums))), check="sums")
    for name, digest in sums.items():
        if (folder / name).is_symlink() or not (folder / name).is_file():
            raise Refused(f"{name} is not a regular file", check="sums")
        shutil.copyfile(folder / name, into / name, follow_symlinks=False)
        if sha256(into / name) != digest:  # what is read from now on is the copy
            raise Refused(f"{name} does not have the SHA-256 that {project.SUMS} gives", check="sums")
    named = record.read(into / f"{project.NAME}-{label}.buildinfo").get("Signing-Key", signer.group(2))
    if named != signer.group(2):
        raise Refused(f"the record names the signing key {named}, and {project.SIGNATURE} is by the key "
                      f"{signer.group(2)}", check="signature")
    return label, list(sums), signer.group(2)
