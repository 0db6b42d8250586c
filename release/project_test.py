# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The project's facts as the release tools read them: the build files,
release/targets and release/packages; and the names of a release's files."""

import ast
import functools
import importlib.util
import re
import subprocess
import sys

import pytest

import project
from ci import facts  # what CI's shell asks

TARGETS = """\
# a comment, then an empty line

default  x86_64-linux    musl       amd64  x86_64   -                     g++       -      gtest
arm64    aarch64-linux   musl       arm64  -        qemu-aarch64-static   g++,x:y   qemu   googletest,musl-dev:arm64
windows  x86_64-windows  mingw-w64  -      -        /usr/lib/wine/wine64  mingw     wine   googletest
wasm32   wasm32-wasi     wasi-libc  -      -        tests/wasi.mjs        clang     node   -
"""


@pytest.fixture
def targets(tmp_path):
    path = tmp_path / "targets"
    path.write_text(TARGETS)
    return project.targets(path)


def test_targets_are_read_with_their_fields(targets):
    assert [target.preset for target in targets] == ["default", "arm64", "windows", "wasm32"]
    default, arm64, _, wasm32 = targets
    assert (default.deb, default.rpm, default.emulator, default.build, default.run) == (
        "amd64", "x86_64", "", ("g++",), ())
    assert (arm64.rpm, arm64.build, arm64.test) == ("", ("g++", "x:y"), ("googletest", "musl-dev:arm64"))
    assert [(target.processor, target.windows, target.wasi) for target in targets] == [
        ("x86_64", False, False), ("aarch64", False, False), ("x86_64", True, False), ("wasm32", False, True)]
    assert wasm32.test == ()


@pytest.mark.parametrize("line, problem", [
    ("default x86_64-linux musl amd64 x86_64 - g++ -", "targets:1: 8 fields, not 9"),
    ("default x86_64-linux musl amd64 x86_64 - g++ - - extra", "targets:1: 10 fields, not 9"),
])
def test_a_target_line_of_another_length_is_refused(tmp_path, line, problem):
    path = tmp_path / "targets"
    path.write_text(line + "\n")
    with pytest.raises(ValueError, match=problem):
        project.targets(path)


@pytest.mark.parametrize("cmakelists, version", [
    ("cmake_minimum_required(VERSION 3.25)\n\nproject(crc8-table\n    VERSION 4.5.6\n    LANGUAGES CXX)\n", "4.5.6"),
    ("project(crc8-table\n  DESCRIPTION \"a table\"\n  VERSION 10.0.12\n)\n", "10.0.12"),
    # the minimum CMake's VERSION is no version of the project
    ("cmake_minimum_required(\n    VERSION 3.25.1\n)\nproject(crc8-table LANGUAGES CXX)\n", None),
    ("project(crc8-table\n    VERSION 4.5\n    LANGUAGES CXX)\n", None),
])
def test_the_version_that_project_gives(tmp_path, cmakelists, version):
    (tmp_path / "CMakeLists.txt").write_text(cmakelists)
    if version is None:
        with pytest.raises(ValueError, match="gives no VERSION in project()"):
            project.version(tmp_path)
    else:
        assert project.version(tmp_path) == version


def test_the_rpm_release_that_the_packaging_sets(tmp_path):
    (tmp_path / "cmake").mkdir()
    path = tmp_path / "cmake" / "packaging.cmake"
    path.write_text("set(CPACK_RPM_PACKAGE_NAME crc8-table)\nset(CPACK_RPM_PACKAGE_RELEASE 7)\n")
    assert project.rpm_release(tmp_path) == "7"
    path.write_text("# set(CPACK_RPM_PACKAGE_RELEASE 7)\n")
    with pytest.raises(ValueError, match="sets no CPACK_RPM_PACKAGE_RELEASE"):
        project.rpm_release(tmp_path)


def test_the_projects_own_facts_can_be_read():
    assert re.fullmatch(project.LABEL, project.version())
    assert project.rpm_release().isdigit()
    assert [target.preset for target in project.targets()][0] == "default"


# --- The lists of Debian packages --------------------------------------------

LISTS = {
    "build": ["g++", "cmake"],
    "test": ["@build", "libgtest-dev", "cmake"],
    "docs": ["@build", "groff-base"],
    # two lists that take in the same one: no list takes itself in
    "tools": ["@test", "@docs", "@targets.run", "cmake", "shellcheck"],
    "cross": ["@targets.build", "@targets.test"],
}


@pytest.mark.parametrize("name, packages", [
    ("build", ["cmake", "g++"]),
    ("test", ["cmake", "g++", "libgtest-dev"]),
    ("tools", ["cmake", "g++", "groff-base", "libgtest-dev", "node", "qemu", "shellcheck", "wine"]),
    ("cross", ["clang", "g++", "googletest", "gtest", "mingw", "musl-dev:arm64", "x:y"]),
])
def test_a_list_of_packages_takes_in_others_and_the_targets_fields(targets, name, packages):
    assert project.requirements(name, LISTS, targets) == packages


@pytest.mark.parametrize("lists, problem", [
    ({"a": ["@b"]}, "release/packages has no list b"),
    ({"a": ["x", "@a"]}, "the list a takes itself in, through a$"),
    ({"a": ["@b"], "b": ["x", "@c"], "c": ["@a"]}, "the list a takes itself in, through a b c$"),
    ({"a": ["@targets.deb"]}, "@targets.deb: release/targets has no such field"),
    ({"a": ["@targets."]}, "@targets.: release/targets has no such field"),
])
def test_a_wrong_list_is_refused(targets, lists, problem):
    with pytest.raises(ValueError, match=problem):
        project.requirements("a", lists, targets)


def test_the_lists_are_read_from_their_file(tmp_path):
    path = tmp_path / "packages"
    path.write_text("# what builds\nbuild  g++ cmake\n\n  \ntest   @build strace\n")
    assert project.package_lists(path) == {"build": ["g++", "cmake"], "test": ["@build", "strace"]}
    path.write_text("build g++\ntest @build\nbuild cmake\n")
    with pytest.raises(ValueError, match="packages:3: a second list build"):
        project.package_lists(path)


def test_every_list_of_the_projects_packages_can_be_resolved():
    for name in project.package_lists():
        assert project.requirements(name), name


def test_ci_takes_a_stages_list_and_a_targets_fields(targets):
    lists = dict(LISTS, **{"ci-test": ["@test", "ccache"], "ci-target": ["cmake"]})
    assert facts.ci_packages(["test", "arm64"], lists, targets) == [
        "ccache", "cmake", "g++", "googletest", "libgtest-dev", "musl-dev:arm64", "qemu", "x:y"]
    with pytest.raises(ValueError, match="no list ci-lint for CI's stage lint"):
        facts.ci_packages(["lint"], lists, targets)


def test_every_stage_of_ci_has_its_list():
    stages = subprocess.run(["bash", project.PROJECT_DIR / ".ci" / "run", "--list"], capture_output=True, text=True,
                            check=True).stdout.split()
    assert "release" in stages
    assert facts.ci_packages(stages + [target.preset for target in project.targets()])


# The rows of README's requirements that name their packages, and their lists.
README_LISTS = {"build and run": "build", "test": "test", "Debian package": "package", "source tarball": "dist"}


def test_readme_names_the_packages_of_the_lists():
    rows = {}
    for line in (project.PROJECT_DIR / "README.md").read_text().splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 2 and cells[0] in README_LISTS:
            rows[cells[0]] = sorted(word.strip("`") for word in cells[1].split() if word.startswith("`"))
    assert rows == {row: project.requirements(name) for row, name in README_LISTS.items()}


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
    "release": with_imports("release"),
    "check": with_imports("check"),
    "rebuild": with_imports("rebuild"),
    "publish": with_imports("publish"),
}


def test_every_library_that_a_module_imports_comes_from_the_lists_that_read_it():
    own = {path.stem for path in MODULES} | {"ci"}  # the folder of CI's modules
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


# --- The names of a release's files ------------------------------------------

# The release 1.2.3 of release/targets, file by file, with the preset of the
# target that each is of.
RELEASE_1_2_3 = [
    ("crc8-table-1.2.3.tar.gz", None),
    ("crc8-table-1.2.3.buildinfo", None),
    ("crc8-table-1.2.3-x86_64-linux.tar.gz", "default"),
    ("crc8-table-1.2.3-aarch64-linux.tar.gz", "arm64"),
    ("crc8-table-1.2.3-armv7-linux.tar.gz", "armhf"),
    ("crc8-table-1.2.3-i686-linux.tar.gz", "i386"),
    ("crc8-table-1.2.3-riscv64-linux.tar.gz", "riscv64"),
    ("crc8-table-1.2.3-s390x-linux.tar.gz", "s390x"),
    ("crc8-table-1.2.3-x86_64-windows.zip", "windows"),
    ("crc8-table-1.2.3-wasm32-wasi.wasm", "wasm32"),
    ("crc8-table-1.2.3-wasm32-wasi-notices.zip", "wasm32"),
    ("crc8-table_1.2.3_amd64.deb", "default"),
    ("crc8-table_1.2.3_arm64.deb", "arm64"),
    ("crc8-table_1.2.3_armhf.deb", "armhf"),
    ("crc8-table_1.2.3_i386.deb", "i386"),
    ("crc8-table_1.2.3_riscv64.deb", "riscv64"),
    ("crc8-table_1.2.3_s390x.deb", "s390x"),
    ("crc8-table-1.2.3-1.x86_64.rpm", "default"),
    ("crc8-table-1.2.3-1.aarch64.rpm", "arm64"),
    ("crc8-table-1.2.3-1.armv7hl.rpm", "armhf"),
    ("crc8-table-1.2.3-1.i686.rpm", "i386"),
    ("crc8-table-1.2.3-1.riscv64.rpm", "riscv64"),
    ("crc8-table-1.2.3-1.s390x.rpm", "s390x"),
    ("crc8-table-1.2.3-table.txt", None),
    ("crc8-table-1.2.3-oci.tar", None),
    ("crc8-table-1.2.3.cdx.json", None),
]


def test_the_files_of_a_release_in_their_order():
    assert project.rpm_release() == "1", "the names below are of the RPM release 1"
    files = project.release_files("1.2.3")
    assert len(files) == 26
    assert [(name, target and target.preset) for name, target in files.items()] == RELEASE_1_2_3


def test_the_files_of_a_snapshot_carry_its_label():
    label = "1.2.3-snapshot-0123456789ab"
    names = list(project.release_files(label))
    assert names == [name.replace("1.2.3", label) for name, _ in RELEASE_1_2_3]
    assert project.label_of(names) == label


@pytest.mark.parametrize("preset, archive, deb, rpm", [
    ("default", "crc8-table-1.2.3-x86_64-linux.tar.gz", "crc8-table_1.2.3_amd64.deb", "crc8-table-1.2.3-1.x86_64.rpm"),
    ("armhf", "crc8-table-1.2.3-armv7-linux.tar.gz", "crc8-table_1.2.3_armhf.deb", "crc8-table-1.2.3-1.armv7hl.rpm"),
    ("windows", "crc8-table-1.2.3-x86_64-windows.zip", None, None),
    ("wasm32", "crc8-table-1.2.3-wasm32-wasi.wasm", None, None),
])
def test_the_names_of_a_targets_files(preset, archive, deb, rpm):
    (target,) = [target for target in project.targets() if target.preset == preset]
    assert project.archive_name("1.2.3", target) == archive
    assert (bool(target.deb), bool(target.rpm)) == (deb is not None, rpm is not None)
    if deb:
        assert (project.deb_name("1.2.3", target), project.rpm_name("1.2.3", target)) == (deb, rpm)


@pytest.mark.parametrize("names, label", [
    (["crc8-table-1.2.0.tar.gz", "crc8-table-1.2.0.buildinfo", "crc8-table_1.2.0_amd64.deb"], "1.2.0"),
    (["crc8-table-1.2.0.buildinfo"], "1.2.0"),
    (["SHA256SUMS", "crc8-table-1.2.0.tar.gz"], "1.2.0"),
    (["crc8-table-1.2.0-snapshot-0123456789ab.tar.gz"], "1.2.0-snapshot-0123456789ab"),
    (["crc8-table-10.20.30.buildinfo"], "10.20.30"),
    # two releases, or none
    (["crc8-table-1.2.0.tar.gz", "crc8-table-1.2.1.buildinfo"], None),
    (["crc8-table-1.2.0.tar.gz", "crc8-table-1.2.0-snapshot-0123456789ab.buildinfo"], None),
    ([], None),
    (["crc8-table-1.2.0-x86_64-linux.tar.gz", "crc8-table_1.2.0_amd64.deb"], None),  # no tarball, no record
    (["crc8-table-1.2.0-snapshot-0123456789a.buildinfo"], None),  # eleven digits of the commit
    (["crc8-table-1.2.0-snapshot-0123456789AB.buildinfo"], None),
    (["crc8-table-1.2.buildinfo"], None),
    (["crc8-table-../1.2.0.buildinfo"], None),
    (["crc8-table-1.2.0.buildinfo.asc"], None),
    (["x/crc8-table-1.2.0.tar.gz"], None),
])
def test_label_of_the_files_of_a_release(names, label):
    if label is None:
        with pytest.raises(ValueError, match="releases, not one"):
            project.label_of(names)
    else:
        assert project.label_of(names) == label


# --- The questions of CI's scripts --------------------------------------------

def test_the_presets_one_a_line(capsys):
    assert facts.main(["presets"]) == 0
    assert capsys.readouterr().out.split("\n") == [
        "default", "arm64", "armhf", "i386", "riscv64", "s390x", "windows", "wasm32", ""]


@pytest.mark.parametrize("argv, status, said", [
    ([], 2, "usage: release/ci/facts.py QUESTION"),
    (["presets", "more"], 2, "usage: release/ci/facts.py QUESTION"),
    (["requirements"], 2, "usage: release/ci/facts.py QUESTION"),
    (["requirements", "no-such-list"], 1, "release/ci/facts.py: release/packages has no list no-such-list"),
    (["ci-packages", "no-such-stage"], 1, "no list ci-no-such-stage for CI's stage no-such-stage"),
])
def test_a_question_that_has_no_answer(capsys, argv, status, said):
    assert facts.main(argv) == status
    out, err = capsys.readouterr()
    assert out == "" and said in err


def dpkg_sorts(older, newer):
    return subprocess.run(["dpkg", "--compare-versions", older, "lt", newer], check=False).returncode == 0


def rpm_sorts(older, newer):
    said = subprocess.run(["rpm", "--eval", f'%{{lua: print(rpm.vercmp("{older}", "{newer}"))}}'],
                          capture_output=True, text=True, check=True).stdout
    return said.strip() == "-1"


COMMIT = "2e4851a5e9d7593b5500eb4b3cf6319133e17842"


@pytest.mark.parametrize("released, epoch, deb, rpm, after, before", [
    (True, "1798848000", "1.3.0+git20270102.2e4851a5e9d7", "1.3.0^20270102git2e4851a5e9d7", "1.3.0", "1.3.1"),
    (True, "1798848000", "1.3.0+git20270102.2e4851a5e9d7", "1.3.0^20270102git2e4851a5e9d7",
     "1.3.0+git20270101.ffffffffffff", "1.4.0"),
    (False, "1798848000", "1.4.0~git20270102.2e4851a5e9d7", "1.4.0~20270102git2e4851a5e9d7", "1.3.0", "1.4.0"),
])
def test_a_snapshots_packages_sort_after_the_release_that_it_follows_and_before_the_next(
        released, epoch, deb, rpm, after, before):
    """Sorted by dpkg's and rpm's own rules: after the release that the commit follows, and a snapshot of
    a day before, and before the next release."""
    info = {"Version": deb[:5], "Snapshot-Version": project.snapshot_version(deb[:5], released, epoch, COMMIT)}
    assert project.package_versions(info) == (deb, rpm)
    assert dpkg_sorts(after, deb) and dpkg_sorts(deb, before)
    rpm_after = project.package_versions({"Snapshot-Version": after})[1] if "git" in after else after
    assert rpm_sorts(rpm_after, rpm) and rpm_sorts(rpm, before)
    assert project.package_versions({"Version": "1.3.0"}) == ("1.3.0", "1.3.0")
