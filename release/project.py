# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The facts of crc8-table that its release tools share: where the project's
files are, its version and the RPM release number (each read from the one
build file that sets it), the targets of release/targets, the Debian
packages of release/packages, and the names of a release's files, which
nothing else spells.
"""

import dataclasses
import re
import time
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parent.parent
RELEASE_DIR = PROJECT_DIR / "release"
GOLDEN_TABLE = PROJECT_DIR / "tests" / "check_table.golden"
PROGRAM_CASES = PROJECT_DIR / "tests" / "program_test.sh"

NAME = "crc8-table"
SUMS = "SHA256SUMS"
SIGNATURE = "SHA256SUMS.asc"

# A release's label: its version, or for a snapshot the version, -snapshot-
# and the first twelve hex digits of the commit.
LABEL = r"(?P<version>[0-9]+\.[0-9]+\.[0-9]+)(?:-snapshot-[0-9a-f]{12})?"


def version(project_dir=PROJECT_DIR):
    """The VERSION that project() in CMakeLists.txt gives."""
    text = (project_dir / "CMakeLists.txt").read_text()
    found = re.search(r"^project\([^)]*?^\s*VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)\s*$", text, re.M | re.S)
    if not found:
        raise ValueError(f"{project_dir / 'CMakeLists.txt'} gives no VERSION in project()")
    return found.group(1)


def rpm_release(project_dir=PROJECT_DIR):
    """The release number of the RPM packages, as cmake/packaging.cmake sets it."""
    found = re.search(r"^set\(CPACK_RPM_PACKAGE_RELEASE ([0-9]+)\)$",
                      (project_dir / "cmake" / "packaging.cmake").read_text(), re.M)
    if not found:
        raise ValueError("cmake/packaging.cmake sets no CPACK_RPM_PACKAGE_RELEASE")
    return found.group(1)


@dataclasses.dataclass(frozen=True)
class Target:
    """One line of release/targets; its header comment says what each field is."""

    preset: str
    download: str
    libc: str
    deb: str
    rpm: str
    emulator: str
    build: tuple
    run: tuple
    test: tuple

    @property
    def processor(self):
        """The processor of the download's name: x86_64 of x86_64-linux."""
        return self.download.split("-")[0]

    @property
    def windows(self):
        return self.download.endswith("-windows")

    @property
    def wasi(self):
        return self.download.endswith("-wasi")


def targets(path=RELEASE_DIR / "targets"):
    """The targets of release/targets, in the file's order."""
    fields = [field.name for field in dataclasses.fields(Target)]
    found = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        words = ["" if word == "-" else word for word in line.split()]
        if len(words) != len(fields):
            raise ValueError(f"{path}:{number}: {len(words)} fields, not {len(fields)}: {line}")
        values = dict(zip(fields, words))
        values.update({name: tuple(filter(None, values[name].split(","))) for name in ("build", "run", "test")})
        found.append(Target(**values))
    return found


def package_lists(path=RELEASE_DIR / "packages"):
    """The lists of release/packages, by name: each a list of its words."""
    lists = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.strip() and not line.startswith("#"):
            name, *words = line.split()
            if name in lists:
                raise ValueError(f"{path}:{number}: a second list {name}")
            lists[name] = words
    return lists


def requirements(name, lists=None, target_list=None):
    """The Debian packages of the list NAME of release/packages, the lists
    and targets' fields that it takes in resolved, sorted, each once."""
    lists = package_lists() if lists is None else lists
    target_list = targets() if target_list is None else target_list
    found, path = set(), []

    def take(list_name):
        if list_name not in lists:
            raise ValueError(f"release/packages has no list {list_name}")
        if list_name in path:
            raise ValueError(f"release/packages: the list {list_name} takes itself in, through {' '.join(path)}")
        path.append(list_name)
        for word in lists[list_name]:
            if word.startswith("@targets."):
                field = word.removeprefix("@targets.")
                if field not in ("build", "run", "test"):
                    raise ValueError(f"release/packages: {word}: release/targets has no such field")
                for target in target_list:
                    found.update(getattr(target, field))
            elif word.startswith("@"):
                take(word[1:])
            else:
                found.add(word)
        path.pop()

    take(name)
    return sorted(found)


# --- The names of a release's files --------------------------------------------

def archive_name(label, target):
    """A target's download: an archive, but the WebAssembly program, which
    is released as it is."""
    ending = ".zip" if target.windows else ".wasm" if target.wasi else ".tar.gz"
    return f"{NAME}-{label}-{target.download}{ending}"


def notices_name(label, target):
    """The zip of the licence and notices beside the WebAssembly program."""
    return f"{NAME}-{label}-{target.download}-notices.zip"


def snapshot_version(version, released, epoch, commit):
    """The Debian version of the packages of a snapshot of COMMIT, of the time EPOCH: after VERSION, if it is
    RELEASED, else before it."""
    return f"{version}{'+' if released else '~'}git{time.strftime('%Y%m%d', time.gmtime(int(epoch)))}.{commit[:12]}"


def package_versions(info):
    """The Debian and the RPM version of the packages of the release whose record is INFO: its version, or a
    snapshot's own, VERSION+gitDATE.COMMIT, in RPM VERSION^DATEgitCOMMIT (~ for + before a release)."""
    deb = info.get("Snapshot-Version") or info["Version"]
    return deb, re.sub(r"([+~])git([0-9]+)\.", lambda found: f"{'^' if found[1] == '+' else '~'}{found[2]}git", deb)


def deb_name(label, target):
    return f"{NAME}_{label}_{target.deb}.deb"


def rpm_name(label, target):
    return f"{NAME}-{label}-{rpm_release()}.{target.rpm}.rpm"


def release_files(label):
    """Every file of the release LABEL but SHA256SUMS and its signature, by
    name, with the target that it is of (None for none): the source
    tarball, the record, each download, the packages, the table, the image
    and the bill of materials."""
    files = {f"{NAME}-{label}.tar.gz": None, f"{NAME}-{label}.buildinfo": None}
    for target in targets():
        files[archive_name(label, target)] = target
        if target.wasi:
            files[notices_name(label, target)] = target
    for target in targets():
        if target.deb:
            files[deb_name(label, target)] = target
    for target in targets():
        if target.rpm:
            files[rpm_name(label, target)] = target
    files.update({f"{NAME}-{label}-table.txt": None, f"{NAME}-{label}-oci.tar": None, f"{NAME}-{label}.cdx.json": None})
    return files


def label_of(names):
    """The label of the release whose files NAMES are: the one that the
    name of its source tarball or record gives."""
    labels = {found.group(1) for name in names
              if (found := re.fullmatch(rf"{NAME}-({LABEL})\.(?:tar\.gz|buildinfo)", name))}
    if len(labels) != 1:
        raise ValueError(f"these files name {len(labels)} releases, not one: {' '.join(sorted(names))}")
    return labels.pop()
