# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checker's own checks around the kinds': the description that the
record and the source tarball give, the notices' sources, a kind's checks
that break, and the time budget."""

import time

import pytest

import archives
import check
import description
import kind_cases
import project
import record
import source_tarball
from kind_cases import EPOCH, VERSION
from report import Failed, Findings

LABEL = VERSION
SOURCES = [("Musl-Source", "musl=1.2.3-1, " + "f" * 64 + " musl_1.2.3-1.dsc"),
           ("Wasi-Libc-Source", "wasi-libc=0.1-2, " + "e" * 64 + " wasi-libc_0.1-2.dsc")]


def record_bytes():
    return record.text([("Version", VERSION), ("Tag", f"v{VERSION}"), ("Commit", "c" * 40)], EPOCH, "amd64", SOURCES,
                       (), ["mingw-w64-common:all (= 10)"], ["c:amd64 (= 3)"]).encode()


def tarball(docs):
    files = {name: ("file", data) for name, data in docs.items()}
    return archives.tar_gz(source_tarball.entries(files, VERSION), EPOCH)


@pytest.fixture
def docs():
    return {name: (project.PROJECT_DIR / name).read_bytes() for name in description.DOCS}


def no_network(facts, work):
    raise Failed("the apt sources could not be reached")


@pytest.mark.parametrize("plant, failing", [
    (lambda docs, monkeypatch: None, []),
    (lambda docs, monkeypatch: docs.pop("release/packages"), ["source-layout"]),
    (lambda docs, monkeypatch: docs.update({"NEWS.md": b"# Release notes\n\n## 1.2.0 (2026-12-13)\n"}),
     ["source-layout"]),
    (lambda docs, monkeypatch: monkeypatch.setattr(check, "fetch_sources", no_network), ["notice-sources"]),
])
def test_the_description_of_a_release(tmp_path, docs, monkeypatch, plant, failing):
    monkeypatch.setattr(check, "changelogs", lambda *args: (b"changelog\n", "%changelog\n", kind_cases.DATE))
    monkeypatch.setattr(check, "fetch_sources", lambda facts, work: kind_cases.notice_sources(tmp_path))
    plant(docs, monkeypatch)
    view = kind_cases.View({project.record_name(LABEL): record_bytes(), project.tarball_name(LABEL): tarball(docs)},
                           tmp_path)
    found = {}
    described = check.describe(view, LABEL, tmp_path, lambda name: found.setdefault(name, Findings(name)))
    assert [finding.check for each in found.values() for finding in each.failed()] == failing
    if failing == ["notice-sources"]:
        assert described.notice_sources is None  # and each check of a notice says that they could not be fetched
    elif not failing:
        assert (described.version, described.epoch, described.docs["LICENSE"]) == (VERSION, EPOCH, docs["LICENSE"])


class Broken:
    KIND = "a kind whose checks break"

    @staticmethod
    def check(the_description, view, name):
        raise KeyError("crc8-table.1")


@pytest.mark.parametrize("started, failing", [
    (0, ["file-checks"]),
    (-check.TIME_BUDGET - 1, ["time-budget"]),
])
def test_a_kind_that_breaks_or_runs_late(started, failing):
    found = check.check_file(Broken, None, None, "crc8-table-1.3.0.tar.gz", time.monotonic() + started)
    assert [finding.check for finding in found if not finding.passed] == failing
