# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The project's facts as the release tools read them, and the names of a
release's files."""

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


def test_release_files_in_the_order_they_are_made(targets):
    assert project.release_files("1.2.0-snapshot-0123456789ab", targets, "3") == [
        "crc8-table-1.2.0-snapshot-0123456789ab.tar.gz",
        "crc8-table-1.2.0-snapshot-0123456789ab-x86_64-linux.tar.gz",
        "crc8-table_1.2.0-snapshot-0123456789ab_amd64.deb",
        "crc8-table-1.2.0-snapshot-0123456789ab-3.x86_64.rpm",
        "crc8-table-1.2.0-snapshot-0123456789ab-aarch64-linux.tar.gz",
        "crc8-table_1.2.0-snapshot-0123456789ab_arm64.deb",
        "crc8-table-1.2.0-snapshot-0123456789ab-x86_64-windows.zip",
        "crc8-table-1.2.0-snapshot-0123456789ab-table.txt",
        "crc8-table-1.2.0-snapshot-0123456789ab-oci.tar",
        "crc8-table-1.2.0-snapshot-0123456789ab.buildinfo",
        "crc8-table-1.2.0-snapshot-0123456789ab.cdx.json",
    ]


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
