# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record of a release, read back by python-debian's BuildInfo and by
debootsnap's own reader, which a rebuild's root is made from."""

import email.utils
import hashlib
import importlib.machinery
import importlib.util
import subprocess
import sys
import time
import types

import pytest
from debian import deb822

import record
import tools

EPOCH = "1797202158"  # Sun, 13 Dec 2026 22:49:18 UTC
COMMIT = "c0ffee" + "0" * 34
MUSL_SOURCE = hashlib.sha256(b"musl dsc").hexdigest() + " 2205 musl_1.2.3-1.dsc"

# The facts that release.py gives the build: the commit's time in the
# environment, the project's own fields, in another order than the record's.
INFO = {"Version": "1.2.3", "Environment": f'SOURCE_DATE_EPOCH="{EPOCH}"', "Musl-Source": MUSL_SOURCE,
        "Tag": "v1.2.3", "Commit": COMMIT, "Signing-Key": "A" * 40}

# The files that a record gives the sums of, each of a few bytes.
FILES = [(name, f"the bytes of {name}\n".encode()) for name in [
    "crc8-table-1.2.3.tar.gz",
    "crc8-table-1.2.3-x86_64-linux.tar.gz",
    "crc8-table_1.2.3_s390x.deb",
    "crc8-table_1.2.3_amd64.deb",
    "crc8-table_1.2.3_armhf.deb",
    "crc8-table-1.2.3-1.x86_64.rpm",
]]

# A root of the build's own architecture with foreign libraries beside it:
# versions with an epoch, a tilde and a plus sign, and packages of all.
PACKAGES = [
    ("tzdata", "all", "2024a-0+deb12u1"),
    ("musl-dev", "s390x", "1.2.3-1"),
    ("g++", "amd64", "4:12.2.0-3"),
    ("musl-dev", "armhf", "1.2.3-1"),
    ("libc6", "i386", "2.36-9+deb12u7"),
    ("wasi-libc", "all", "0.0~git20221206.8b7148f-1"),
    ("musl-dev", "amd64", "1.2.3-1"),
]


def written(info=None, packages=None):
    """The record of the facts INFO, read as the build reads the facts that the release gives it."""
    facts = deb822.BuildInfo("".join(f"{key}: {value}\n" for key, value in (INFO if info is None else info).items()))
    return record.text(facts, FILES, PACKAGES if packages is None else packages, "amd64")


@pytest.fixture
def record_file(tmp_path):
    path = tmp_path / "crc8-table-1.2.3.buildinfo"
    path.write_text(written())
    return path


@pytest.fixture(name="read")
def read_fixture(tmp_path):
    """The record of the text TEXT, as record.read reads it from a file."""
    def read(text):
        path = tmp_path / "record.buildinfo"
        path.write_text(text)
        return record.read(path)
    return read


def coreutils_sums(tool):
    """(sum, name) of each of FILES by coreutils' TOOL (md5sum, sha1sum or sha256sum)."""
    return [(subprocess.run([tool], input=data, capture_output=True, check=True).stdout.split()[0].decode(), name)
            for name, data in FILES]


def test_python_debian_reads_the_record(record_file):
    info = deb822.BuildInfo(record_file.read_text())
    assert info.get_architecture() == ["amd64", "armhf", "s390x"]
    assert info.get_source() == ("crc8-table", None) and info.get_version() == "1.2.3"
    assert info.get_environment() == {"LC_ALL": "C", "SOURCE_DATE_EPOCH": EPOCH, "TZ": "UTC"}
    assert info.get_build_date().timestamp() == int(EPOCH)  # in the local time zone
    for field, key, tool in (("Checksums-Md5", "md5", "md5sum"), ("Checksums-Sha1", "sha1", "sha1sum"),
                             ("Checksums-Sha256", "sha256", "sha256sum")):
        assert [(item[key], item["name"]) for item in info[field]] == coreutils_sums(tool), field
        assert [int(item["size"]) for item in info[field]] == [len(data) for _, data in FILES]
    relations = info.relations["installed-build-depends"]
    assert all(len(alternatives) == 1 for alternatives in relations)
    assert [(item["name"], item["archqual"], item["version"]) for (item,) in relations] == [
        ("g++", None, ("=", "4:12.2.0-3")),
        ("libc6", "i386", ("=", "2.36-9+deb12u7")),
        ("musl-dev", None, ("=", "1.2.3-1")),
        ("musl-dev", "armhf", ("=", "1.2.3-1")),
        ("musl-dev", "s390x", ("=", "1.2.3-1")),
        ("tzdata", None, ("=", "2024a-0+deb12u1")),
        ("wasi-libc", None, ("=", "0.0~git20221206.8b7148f-1")),
    ]
    assert (info["Commit"], info["Tag"], info["Musl-Source"], info["Signing-Key"]) == (
        COMMIT, "v1.2.3", MUSL_SOURCE, "A" * 40)


@pytest.fixture
def debootsnap(monkeypatch):
    """debootsnap, Debian's maker of a root from a record, as a module.
    Its reader needs none of the network libraries that it imports, so
    one that is not installed is stood in for by an empty module."""
    for name in ("pycurl", "requests"):
        if importlib.util.find_spec(name) is None:
            monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    loader = importlib.machinery.SourceFileLoader("debootsnap", "/usr/bin/debootsnap")
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_debootsnap_reads_the_packages_of_the_root(debootsnap, record_file):
    packages, architecture = debootsnap.parse_buildinfo(record_file)
    assert architecture == "amd64"
    # a package without an architecture is the build's own, or of all
    assert packages == [
        ("g++", None, "4:12.2.0-3"),
        ("libc6", "i386", "2.36-9+deb12u7"),
        ("musl-dev", None, "1.2.3-1"),
        ("musl-dev", "armhf", "1.2.3-1"),
        ("musl-dev", "s390x", "1.2.3-1"),
        ("tzdata", None, "2024a-0+deb12u1"),
        ("wasi-libc", None, "0.0~git20221206.8b7148f-1"),
    ]


def test_what_the_record_says_is_read_back(record_file):
    info = record.read(record_file)
    assert record.packages(info) == [
        ("g++", "amd64", "4:12.2.0-3"),
        ("libc6", "i386", "2.36-9+deb12u7"),
        ("musl-dev", "amd64", "1.2.3-1"),
        ("musl-dev", "armhf", "1.2.3-1"),
        ("musl-dev", "s390x", "1.2.3-1"),
        ("tzdata", "amd64", "2024a-0+deb12u1"),  # of all: apt takes name=version alike
        ("wasi-libc", "amd64", "0.0~git20221206.8b7148f-1"),
    ]
    assert record.epoch(info) == EPOCH


def test_a_rebuild_given_the_record_as_its_facts_writes_it_again(record_file):
    assert record.text(record.read(record_file), FILES, PACKAGES, "amd64").encode() == record_file.read_bytes()


@pytest.mark.parametrize("epoch, date", [
    (EPOCH, "Sun, 13 Dec 2026 22:49:18 +0000"),
    ("0", "Thu, 01 Jan 1970 00:00:00 +0000"),
    ("1709251200", "Fri, 01 Mar 2024 00:00:00 +0000"),  # a day of one digit, padded as date -R pads it
    ("1704067199", "Sun, 31 Dec 2023 23:59:59 +0000"),
])
def test_the_build_date_is_the_commits_time_in_debians_form(read, epoch, date):
    info = read(written(dict(INFO, Environment=f'SOURCE_DATE_EPOCH="{epoch}"')))
    assert info["Build-Date"] == date
    assert email.utils.parsedate_to_datetime(info["Build-Date"]).timestamp() == int(epoch)
    assert record.epoch(info) == epoch


def test_the_same_facts_give_the_same_bytes_at_any_time_and_place(monkeypatch):
    before = written()

    def no_clock(*_):
        raise AssertionError("the record read the clock")

    monkeypatch.setenv("TZ", "Pacific/Kiritimati")
    time.tzset()
    try:
        monkeypatch.setattr(time, "time", no_clock)
        monkeypatch.setattr(time, "localtime", no_clock)
        # the packages in another order
        assert written(packages=PACKAGES[::-1]) == before
    finally:
        monkeypatch.undo()
        time.tzset()


def test_the_projects_fields_in_their_order_and_nothing_else(read):
    info = read(written(dict(INFO, **{"Build-Path": "/home/somebody/crc8-table", "Hostname": "somebody's laptop"})))
    assert [field for field in info if field in record.FIELDS] == ["Commit", "Tag", "Musl-Source", "Signing-Key"]
    assert "Build-Path" not in info and "Hostname" not in info
    assert list(info)[:8] == ["Format", "Source", "Binary", "Architecture", "Version", "Checksums-Md5",
                              "Checksums-Sha1", "Checksums-Sha256"]


def test_a_snapshots_record(read):
    facts = {"Version": "1.2.3", "Environment": f'SOURCE_DATE_EPOCH="{EPOCH}"', "Commit": COMMIT,
             "Snapshot": "1.2.3-snapshot-c0ffee000000", "Musl-Source": MUSL_SOURCE}
    info = read(written(facts))
    assert (info["Version"], info["Snapshot"]) == ("1.2.3", "1.2.3-snapshot-c0ffee000000")
    assert "Tag" not in info and "Signing-Key" not in info


def many_packages(text):
    listed = "".join(f" package{number} (= 1.0),\n" for number in range(record.MOST_PACKAGES))
    return text.replace("Installed-Build-Depends:\n", f"Installed-Build-Depends:\n{listed}")


# Each case: a change to a good record, and the start of what the refusal says.
BAD_RECORDS = {
    "a byte that is no UTF-8": (lambda text: text.encode().replace(b"Binary: crc8-table", b"Binary: crc8-\xfftable"),
                                "record.buildinfo is no UTF-8 text: its byte 44 is 0xff"),
    "an alternative": (lambda text: text.replace(" g++ (= 4:12.2.0-3),", " g++ (= 4:12.2.0-3) | clang (= 1:14.0-55),"),
                       "the record's Installed-Build-Depends has"),
    "a relation of no one version": (lambda text: text.replace(" g++ (= 4:12.2.0-3),", " g++ (>= 4:12.2.0-3),"),
                                     "the record's Installed-Build-Depends has"),
    "a package without a version": (lambda text: text.replace(" g++ (= 4:12.2.0-3),", " g++,"),
                                    "the record's Installed-Build-Depends has"),
    "no Build-Architecture": (lambda text: text.replace("Build-Architecture: amd64\n", ""),
                              "the record's Build-Architecture is missing"),
    "an escape in the architecture": (lambda text: text.replace("Build-Architecture: amd64",
                                                                "Build-Architecture: amd64\x1b[8m"),
                                      "the record's Build-Architecture is amd64\\x1b[8m, which is not of its form"),
    "more packages than a root holds": (many_packages, f"the record names {record.MOST_PACKAGES + 7} packages"),
}


@pytest.mark.parametrize("case", BAD_RECORDS)
def test_a_record_not_of_its_form_is_refused_in_words(record_file, case):
    change, said = BAD_RECORDS[case]
    changed = change(record_file.read_text())
    path = record_file.with_name("record.buildinfo")
    path.write_bytes(changed if isinstance(changed, bytes) else changed.encode())
    with pytest.raises(record.Refused) as refusal:
        record.packages(record.read(path))
    printed = [tools.safe(line) for line in refusal.value.args]  # as every tool prints a refusal
    assert printed[0].startswith(said), printed
    assert all(" " <= char <= "~" for line in printed for char in line), printed
