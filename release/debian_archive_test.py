# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

import debian_archive


def test_a_fetch_makes_its_work_folder_when_its_first_need_is_a_folder(tmp_path):
    # A checker with a cold cache fetches a binary package's file before
    # anything else has made the fetch's work folder.
    fetch = debian_archive.Fetch(tmp_path / "work" / "fetch", kept_in=tmp_path / "cache")
    folder = fetch.fresh_folder("mingw-w64-common")
    assert folder.is_dir() and folder.parent == tmp_path / "work" / "fetch"


def test_fetching_runs_in_the_c_locale_on_the_machines_clock(monkeypatch):
    monkeypatch.setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
    monkeypatch.setenv("FAKETIME", "+3d")
    monkeypatch.setenv("LANG", "de_DE.UTF-8")
    env = debian_archive.machine_clock()
    assert "LD_PRELOAD" not in env and "FAKETIME" not in env
    assert env["LC_ALL"] == "C" and env["LANG"] == "de_DE.UTF-8"
