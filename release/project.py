#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The facts of crc8-table that its release tools share.

Where the project's files are, its version and the RPM release number (each
read from the one build file that sets it), the targets of release/targets,
and the names of a release's files, which nothing else spells.
"""

import argparse
import dataclasses
import re
import signal
import sys
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parent.parent
RELEASE_DIR = PROJECT_DIR / "release"
GOLDEN_TABLE = PROJECT_DIR / "tests" / "check_table.golden"
# What the program says when its output goes to a full disk.
FULL_DISK_MESSAGE = b"crc8-table: write error: No space left on device\n"
PROGRAM_CASES = PROJECT_DIR / "tests" / "program_test.sh"

NAME = "crc8-table"

# What `cmake --install` puts under its prefix, which the packages hold
# under /usr (a Windows build's program is crc8-table.exe).
INSTALLED_FILES = ["bin/crc8-table", "share/doc/crc8-table/changelog.gz", "share/doc/crc8-table/copyright",
                   "share/man/man1/crc8-table.1.gz"]


def archive_files(target):
    """The files of TARGET's download, under its one folder, the program
    first (for the WebAssembly program, which is released as it is, the
    files of its notices' zip follow it)."""
    if target.wasi:
        return ["crc8-table.wasm", "LICENSE", "THIRD-PARTY-NOTICES"]
    if target.windows:
        return ["crc8-table.exe", "LICENSE.txt", "README.txt", "DOWNLOADS.txt", "MANUAL.txt", "THIRD-PARTY-NOTICES.txt"]
    return ["crc8-table", "crc8-table.1", "LICENSE", "README.md", "DOWNLOADS.md", "NEWS.md", "THIRD-PARTY-NOTICES"]


def archive_docs(target):
    """The files of TARGET's download (but the WebAssembly program's) that
    are the source tarball's, by name: the zip's with CR LF line ends."""
    if target.windows:
        return {"LICENSE.txt": "LICENSE", "README.txt": "README.md", "DOWNLOADS.txt": "docs/downloads.md"}
    return {"LICENSE": "LICENSE", "README.md": "README.md", "DOWNLOADS.md": "docs/downloads.md", "NEWS.md": "NEWS.md"}


# What the checker reads of the project besides its own modules.
CHECKER_FILES = ["CMakeLists.txt", "cmake", "release", "tests"]

# A release's label: its version, or for a snapshot the version, -snapshot-
# and the first twelve hex digits of the commit.
LABEL = re.compile(r"(?P<version>[0-9]+\.[0-9]+\.[0-9]+)(?P<snapshot>-snapshot-[0-9a-f]{12})?")


def version(project_dir=PROJECT_DIR):
    """The VERSION that project() in CMakeLists.txt gives."""
    text = (project_dir / "CMakeLists.txt").read_text()
    found = re.search(r"^project\([^)]*?^\s*VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)\s*$", text, re.M | re.S)
    if not found:
        raise ValueError(f"{project_dir / 'CMakeLists.txt'} gives no VERSION in project()")
    return found.group(1)


def rpm_release(project_dir=PROJECT_DIR):
    """The release number of the RPM packages, as cmake/packaging.cmake sets it."""
    text = (project_dir / "cmake" / "packaging.cmake").read_text()
    found = re.search(r"^set\(CPACK_RPM_PACKAGE_RELEASE ([0-9]+)\)$", text, re.M)
    if not found:
        raise ValueError(f"{project_dir / 'cmake/packaging.cmake'} sets no CPACK_RPM_PACKAGE_RELEASE")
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
    link: tuple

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

    @property
    def archive(self):
        """The ending of the download's name: the WebAssembly program is
        released as it is, the others in an archive."""
        return ".zip" if self.windows else ".wasm" if self.wasi else ".tar.gz"


TARGET_FIELDS = [field.name for field in dataclasses.fields(Target)]
LIBCS = ("musl", "musl-source", "mingw-w64", "wasi-libc")


def targets(path=RELEASE_DIR / "targets"):
    """The targets of release/targets, in the file's order."""
    return targets_of(path.read_text(), path)


def targets_of(text, path="release/targets"):
    """The targets that TEXT, a release/targets, names, in its order."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != len(TARGET_FIELDS):
            raise ValueError(f"{path}:{number}: {len(fields)} fields, not {len(TARGET_FIELDS)}: {line}")
        values = dict(zip(TARGET_FIELDS, ("" if field == "-" else field for field in fields)))
        for name in ("build", "run", "test", "link"):
            values[name] = tuple(values[name].split(",")) if values[name] else ()
        target = Target(**values)
        if target.libc not in LIBCS:
            raise ValueError(f"{path}:{number}: libc {target.libc} is none of {', '.join(LIBCS)}")
        found.append(target)
    return found


PACKAGE_LISTS = RELEASE_DIR / "packages"


def package_lists(path=PACKAGE_LISTS):
    """The lists of release/packages, by name: each a list of its words."""
    return package_lists_of(path.read_text(), path)


def package_lists_of(text, path="release/packages"):
    """The lists that TEXT, a release/packages, holds, by name."""
    lists = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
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


def ci_packages(stages, lists=None, target_list=None):
    """The Debian packages that CI's STAGES need, all of them at once: the
    list ci-STAGE of release/packages for a stage, and for a target's preset
    (a target run alone) the list ci-target with what the target names in
    its build, run and test fields; sorted, each once."""
    lists = package_lists() if lists is None else lists
    target_list = targets() if target_list is None else target_list
    by_preset = {target.preset: target for target in target_list}
    found = set()
    for stage in stages:
        if stage in by_preset:
            target = by_preset[stage]
            found.update(requirements("ci-target", lists, target_list), *(getattr(target, field)
                                                                           for field in ("build", "run", "test")))
        elif f"ci-{stage}" in lists:
            found.update(requirements(f"ci-{stage}", lists, target_list))
        else:
            raise ValueError(f"release/packages has no list ci-{stage} for CI's stage {stage}")
    return sorted(found)


def tarball_name(label):
    return f"{NAME}-{label}.tar.gz"


def archive_name(label, target):
    return f"{NAME}-{label}-{target.download}{target.archive}"


def notices_name(label, target):
    """The zip of the licence and notices that go beside the WebAssembly
    program, which is released as it is."""
    return f"{NAME}-{label}-{target.download}-notices.zip"


def table_name(label):
    return f"{NAME}-{label}-table.txt"


def deb_name(label, architecture):
    return f"{NAME}_{label}_{architecture}.deb"


def rpm_name(label, architecture, rpm_release_number):
    return f"{NAME}-{label}-{rpm_release_number}.{architecture}.rpm"


def image_name(label):
    return f"{NAME}-{label}-oci.tar"


def bom_name(label):
    return f"{NAME}-{label}.cdx.json"


def record_name(label):
    return f"{NAME}-{label}.buildinfo"


SUMS = "SHA256SUMS"
SIGNATURE = "SHA256SUMS.asc"


def label_of_record(name):
    """The label that a record's file name gives, or None if it is not one."""
    found = re.fullmatch(rf"{NAME}-(.*)\.buildinfo", name)
    if found and LABEL.fullmatch(found.group(1)):
        return found.group(1)
    return None


def folder_label(folder):
    """The label of the release folder FOLDER, from the name of its one record."""
    labels = [label_of_record(path.name) for path in Path(folder).iterdir()]
    labels = [label for label in labels if label]
    if len(labels) != 1:
        raise ValueError(f"{folder} holds {len(labels)} records of a release, not one")
    return labels[0]


def argument_parser(prog, doc):
    """A parser for the command PROG whose help is its module's DOC: a usage
    paragraph, then the rest. Its options say nothing of their own."""
    usage, description = doc.split("\n\n", 1)
    return argparse.ArgumentParser(prog=prog, usage=usage[len("usage: "):], description=description,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)


USAGE = """usage: release/project.py QUESTION [ARGUMENT...]
Prints one fact of the project, for the scripts of its CI:
  presets             the presets of the targets, one a line
  requirements LIST   the Debian packages of the list LIST of
                      release/packages, one a line
  ci-packages STAGE...
                      the Debian packages that CI's stages (or targets'
                      presets) need, all of them, one a line"""


def answer(argv):
    """The lines that answer the question ARGV, or None if it is none."""
    if argv == ["presets"]:
        return [target.preset for target in targets()]
    if len(argv) == 2 and argv[0] == "requirements":
        return requirements(argv[1])
    if len(argv) >= 2 and argv[0] == "ci-packages":
        return ci_packages(argv[1:])
    return None


def main(argv):
    try:
        lines = answer(argv)
    except (OSError, ValueError) as problem:
        print(f"release/project.py: {problem}", file=sys.stderr)
        return 1
    if lines is None:
        print(USAGE, file=sys.stderr)
        return 2
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that stops early ends it quietly
    sys.exit(main(sys.argv[1:]))
