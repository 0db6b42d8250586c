# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The project's facts as the release tools read them, and the names of a
release's files."""

import ast
import functools
import importlib.util
import subprocess
import sys

import pytest

import project

TARGETS = """\
# a comment, then an empty line

default  x86_64-linux    musl         amd64  x86_64   -                     g++       -      gtest       musl-dev:amd64
arm64    aarch64-linux   musl         arm64  -        qemu-aarch64-static   g++,x:y   qemu   googletest  musl-dev:arm64,gcc:all
windows  x86_64-windows  mingw-w64    -      -        /usr/lib/wine/wine64  mingw     wine   googletest  mingw:all
"""


@pytest.fixture
def targets(tmp_path):
    path = tmp_path / "targets"
    path.write_text(TARGETS)
    return project.targets(path)


def test_targets_read_with_their_fields(targets):
    assert [target.preset for target in targets] == ["default", "arm64", "windows"]
    default, arm64, windows = targets
    assert (default.deb, default.rpm, default.emulator, default.run) == ("amd64", "x86_64", "", ())
    assert arm64.build == ("g++", "x:y") and arm64.processor == "aarch64" and not arm64.windows
    assert windows.windows and windows.archive == ".zip" and windows.processor == "x86_64"


@pytest.mark.parametrize("line, problem", [
    ("default x86_64-linux musl amd64 x86_64 - g++ - -", "9 fields, not 10"),
    ("default x86_64-linux glibc amd64 x86_64 - g++ - - -", "libc glibc is none of"),
])
def test_a_wrong_target_line_is_refused(tmp_path, line, problem):
    path = tmp_path / "targets"
    path.write_text(line + "\n")
    with pytest.raises(ValueError, match=problem):
        project.targets(path)


@pytest.mark.parametrize("name, label", [
    ("crc8-table-1.2.0.buildinfo", "1.2.0"),
    ("crc8-table-1.2.0-snapshot-0123456789ab.buildinfo", "1.2.0-snapshot-0123456789ab"),
    ("crc8-table-1.2.0-snapshot-0123456789a.buildinfo", None),  # eleven digits of the commit
    ("crc8-table-1.2.buildinfo", None),
    ("crc8-table-../1.2.0.buildinfo", None),
    ("crc8-table-1.2.0.buildinfo.asc", None),
])
def test_label_of_record(name, label):
    assert project.label_of_record(name) == label


def test_version_and_rpm_release_from_the_build_files(tmp_path):
    (tmp_path / "cmake").mkdir()
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\n\nproject(crc8-table\n    VERSION 4.5.6\n    LANGUAGES CXX)\n")
    (tmp_path / "cmake" / "packaging.cmake").write_text("set(CPACK_RPM_PACKAGE_RELEASE 7)\n")
    assert (project.version(tmp_path), project.rpm_release(tmp_path)) == ("4.5.6", "7")


def test_the_projects_own_facts_can_be_read():
    assert project.LABEL.fullmatch(project.version())
    assert project.rpm_release().isdigit()
    assert [target.preset for target in project.targets()][0] == "default"


LISTS = {
    "build": ["g++", "cmake"],
    "test": ["@build", "libgtest-dev"],
    "tools": ["@test", "@targets.run", "cmake", "shellcheck"],
}


def test_a_list_of_packages_takes_in_others_and_the_targets_fields(targets):
    assert project.requirements("tools", LISTS, targets) == ["cmake", "g++", "libgtest-dev", "qemu", "shellcheck",
                                                             "wine"]


@pytest.mark.parametrize("lists, problem", [
    ({"a": ["@b"]}, "has no list b"),
    ({"a": ["@b"], "b": ["x", "@a"]}, "the list a takes itself in, through a b"),
    ({"a": ["@targets.deb"]}, "@targets.deb: release/targets has no such field"),
])
def test_a_wrong_list_is_refused(targets, lists, problem):
    with pytest.raises(ValueError, match=problem):
        project.requirements("a", lists, targets)


# The rows of README's requirements that name their packages, and their lists.
README_LISTS = {"build and run": "build", "test": "test", "Debian package": "package", "source tarball": "dist"}


def test_readme_names_the_packages_of_the_lists():
    rows = {}
    for line in (project.PROJECT_DIR / "README.md").read_text().splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 2 and cells[0] in README_LISTS:
            rows[cells[0]] = sorted(word.strip("`") for word in cells[1].split() if word.startswith("`"))
    assert rows == {row: project.requirements(name) for row, name in README_LISTS.items()}


def test_ci_takes_a_stages_list_and_a_targets_fields(targets):
    lists = dict(LISTS, **{"ci-test": ["@test", "ccache"], "ci-target": ["cmake"]})
    assert project.ci_packages(["test", "arm64"], lists, targets) == [
        "ccache", "cmake", "g++", "googletest", "libgtest-dev", "qemu", "x:y"]
    with pytest.raises(ValueError, match="no list ci-lint for CI's stage lint"):
        project.ci_packages(["lint"], lists, targets)


def test_every_stage_of_ci_has_its_list():
    stages = subprocess.run(["bash", project.PROJECT_DIR / ".ci" / "run", "--list"], capture_output=True, text=True,
                            check=True).stdout.split()
    assert "release" in stages
    project.ci_packages(stages + [target.preset for target in project.targets()])


# Which lists of release/packages must bring the libraries that which
# modules of release/ import: the stages of CI that read them (lint reads
# them all, tests included), and the commands, each with every module that
# it imports.
MODULES = sorted(project.RELEASE_DIR.glob("*.py")) + sorted((project.RELEASE_DIR / "ci").glob("*.py"))


def imported(path):
    """The top-level names of the modules that the file PATH imports."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            found.add(node.module.split(".")[0])
    return found


def with_imports(name):
    """The module NAME of release/ and every module of release/ that it
    imports, directly or through another."""
    own = {path.stem: path for path in MODULES}
    found, todo = set(), [name]
    while todo:
        module = todo.pop()
        if module not in found:
            found.add(module)
            todo += sorted(imported(own[module]) & set(own))
    return [own[module] for module in sorted(found)]


@functools.cache
def package_of(module):
    """The Debian package whose files hold the installed module MODULE."""
    spec = importlib.util.find_spec(module)
    assert spec is not None and spec.origin, (
        f"the module {module} is imported in release/, but is not installed here: the list ci-unit must name "
        f"the Debian package that brings it (and the lists that this test names, what reads it)")
    done = subprocess.run(["dpkg-query", "-S", spec.origin], capture_output=True, text=True, check=False)
    assert done.returncode == 0, f"{module}: {spec.origin} is no file of a Debian package: {done.stderr}"
    return done.stdout.split(":")[0]


READERS = {
    "ci-lint": MODULES,
    "ci-unit": sorted(project.RELEASE_DIR.glob("*.py")),
    "ci-release": MODULES,
    "ci-roots": with_imports("roots"),
    "release": with_imports("release"),
    "check": with_imports("check"),
    "rebuild": with_imports("rebuild"),
}


def test_every_library_that_a_module_imports_comes_from_the_lists_that_read_it():
    own = {path.stem for path in MODULES}
    lacking = []
    for name, paths in READERS.items():
        packages = set(project.requirements(name))
        for path in paths:
            for module in sorted(imported(path) - own - set(sys.stdlib_module_names)):
                package = package_of(module)
                if package not in packages:
                    lacking.append(f"{name}: {package} (the module {module}, which {path.name} imports)")
    assert not lacking, "these lists of release/packages lack the libraries of modules that they read:\n" + \
        "\n".join(lacking)
