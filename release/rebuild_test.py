# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What a rebuild reads of a record, and how it compares a folder with its rebuild."""

import pytest

import rebuild

RECORD = """\
Format: crc8-table-buildinfo 1
Version: 1.3.0
Installed-Build-Depends:
 g++:amd64 (= 4:12.2.0-3),
 musl-dev:arm64 (= 1.2.3-1),
 tzdata:all (= 2025b-0+deb12u2),
"""


def test_the_packages_of_a_record():
    packages = rebuild.record_packages(rebuild.record.fields(RECORD))
    assert [(package.name, package.architecture, package.version) for package in packages] == [
        ("g++", "amd64", "4:12.2.0-3"), ("musl-dev", "arm64", "1.2.3-1"), ("tzdata", "all", "2025b-0+deb12u2")]
    assert [rebuild.pin(package, "amd64") for package in packages] == [
        "g++=4:12.2.0-3", "musl-dev:arm64=1.2.3-1", "tzdata=2025b-0+deb12u2"]


@pytest.mark.parametrize("text, problem", [
    ("Installed-Build-Depends:\n g++ (= 12)\n", "names a package as no release writes it: g\\+\\+ \\(= 12\\)"),
    ("Version: 1.3.0\n", "names no package that built the release"),
])
def test_a_record_that_names_no_package_rightly(text, problem):
    with pytest.raises(rebuild.Stop, match=problem):
        rebuild.record_packages(rebuild.record.fields(text))


def test_every_file_that_differs_is_named(tmp_path, capsys):
    folder, rebuilt = tmp_path / "folder", tmp_path / "rebuilt"
    folder.mkdir()
    rebuilt.mkdir()
    for name in ("same.txt", "changed.txt", "missing.txt"):
        (folder / name).write_bytes(b"00\t00\t0\t0\n01\t6B\t1\t107\n")
    (rebuilt / "same.txt").write_bytes(b"00\t00\t0\t0\n01\t6B\t1\t107\n")
    (rebuilt / "changed.txt").write_bytes(b"00\t00\t0\t0\n01\t6C\t1\t107\n")
    assert rebuild.compare(folder, rebuilt, ["same.txt", "changed.txt", "missing.txt"]) == [
        "changed.txt", "missing.txt"]
    said = capsys.readouterr().out
    assert "rebuild: changed.txt: NOT the folder's, byte for byte" in said
    assert "-01\t6B\t1\t107" in said and "+01\t6C\t1\t107" in said  # diffoscope's lines
    assert "rebuild: missing.txt: NOT the folder's, byte for byte\n    the rebuild made no such file" in said
    assert "same.txt" not in said


STATUS = """\
Package: bash
Status: install ok installed
Essential: yes
Architecture: amd64
Version: 5.2.15-2+b8

Package: g++
Status: install ok installed
Architecture: amd64
Version: 4:12.2.0-3

Package: libmpc3
Status: install ok installed
Architecture: amd64
Version: 1.3.1-1

Package: gone
Status: deinstall ok config-files
Architecture: amd64
Version: 1
"""


def test_what_a_root_holds_that_the_record_leaves_out():
    packages = rebuild.record_packages(rebuild.record.fields(RECORD))
    assert rebuild.left_out(STATUS, packages) == ["bash:amd64 (= 5.2.15-2+b8)", "libmpc3:amd64 (= 1.3.1-1)"]


@pytest.mark.parametrize("name, words", [
    ("usr-is-merged", ["--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr"]),
    ("usrmerge", []),  # its own installation merges /usr; the hook would add usr-is-merged
])
def test_usr_is_merged_in_the_root_as_the_record_says(name, words):
    packages = rebuild.record_packages(rebuild.record.fields(RECORD + f" {name}:all (= 37~deb12u1)\n"))
    assert rebuild.merged_usr(packages) == words
