# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What a rebuild reads of a record, and how it compares a folder with its rebuild."""

import os
import pathlib
import socket
import time

import pytest

import cache
import folder
import rebuild
import record
import runner
from report import Failed

PACKAGES = record.package_lines(["g++:amd64 (= 4:12.2.0-3),", "musl-dev:arm64 (= 1.2.3-1),",
                                  "tzdata:all (= 2025b-0+deb12u2)"])


def test_a_package_is_pinned_as_apt_takes_it():
    assert [rebuild.pin(package, "amd64") for package in PACKAGES] == [
        "g++=4:12.2.0-3", "musl-dev:arm64=1.2.3-1", "tzdata=2025b-0+deb12u2"]


def test_every_file_that_differs_is_named(tmp_path, capsys):
    copies = tmp_path / "folder"
    copies.mkdir()
    table = b"00\t00\t0\t0\n01\t6B\t1\t107\n"
    for name in ("same.txt", "changed.txt", "missing.txt"):
        (copies / name).write_bytes(table)
    view = folder.View(copies, {}, {"same.txt", "changed.txt", "missing.txt"}, tmp_path)
    rebuilt = {"same.txt": table, "changed.txt": table.replace(b"6B", b"6C"), "extra.txt": b""}
    assert rebuild.compare(view, rebuilt, ["same.txt", "changed.txt", "missing.txt"], tmp_path,
                           rebuild.Budget(600)) == ["changed.txt", "missing.txt"]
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
    assert rebuild.left_out(STATUS, PACKAGES) == ["bash:amd64 (= 5.2.15-2+b8)", "libmpc3:amd64 (= 1.3.1-1)"]


@pytest.mark.parametrize("name, words", [
    ("usr-is-merged", ["merged-usr"]),
    ("usrmerge", []),  # its own installation merges /usr; the hook would add usr-is-merged
])
def test_usr_is_merged_in_the_root_as_the_record_says(name, words):
    packages = PACKAGES + record.package_lines([f"{name}:all (= 37~deb12u1)"])
    assert rebuild.merged_usr(packages) == words


# A release.py of a hostile source tarball: it tries each way out of the
# sealed build, and says which worked, in its log.
HOSTILE = r'''
import ctypes, os, socket, sys
def tried(what, attempt):
    try:
        attempt()
        print(what, "WORKED")
    except OSError:
        print(what, "refused")
def write(path):
    with open(path, "a") as file:
        file.write("forged")
def connect(family, address):
    with socket.socket(family, socket.SOCK_STREAM) as peer:
        peer.connect(address)
def namespace():
    if ctypes.CDLL(None, use_errno=True).unshare(0x10000000) != 0:
        raise OSError("unshare")
def memory():
    try:
        bytearray(3 << 30)
    except MemoryError:
        raise OSError("no 3 GiB") from None
def processes():
    children = []
    for _ in range(400):
        children.append(os.fork())
        if children[-1] == 0:
            os.read(os.open("/dev/zero", os.O_RDONLY), 1) and os._exit(0)
    return children
for path in sys.argv[1].split(":"):
    tried("write " + path, lambda path=path: write(path))
tried("write the source packages", lambda: write(next(p for p in __import__("glob").glob("/cache/crc8-table/*/tree/COPYRIGHT"))))
tried("write the root", lambda: write("/forged"))
tried("connect to 127.0.0.1", lambda: connect(socket.AF_INET, ("127.0.0.1", int(sys.argv[2]))))
tried("connect to an abstract socket", lambda: connect(socket.AF_UNIX, "\0" + sys.argv[3]))
tried("a user namespace", namespace)
tried("400 processes", processes)
tried("3 GiB of memory", memory)
print("\x1b[2Jescapes\u202e")
dist = os.path.join(sys.argv[-1], "dist")
os.makedirs(dist)
os.symlink(sys.argv[4], os.path.join(dist, "crc8-table-1.3.0-table.txt"))
'''


def sealed(tmp_path, monkeypatch, script, arguments=()):
    """The words of a sealed build whose release.py is SCRIPT, in a root
    that is the machine's own /usr and /etc, and a source package of the
    cache kept in a cache of the test's own."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    root, given, tree, made = (tmp_path / name for name in ("root", "given", "tree", "made"))
    for made_folder in (root / "usr", root / "etc", root / "proc", root / "dev", root / "tmp", root / "var/tmp", given,
                        tree / "release", made / "tree"):
        made_folder.mkdir(parents=True)
    for name in ("bin", "lib", "lib64"):
        (root / name).symlink_to(f"usr/{name}")
    (given / "crc8-table-1.3.0.tar.gz").write_bytes(b"")
    (given / "crc8-table-1.3.0.buildinfo").write_bytes(b"")
    (made / "tree" / "COPYRIGHT").write_text("musl's notice\n")
    kept = cache.keep(made, cache.folder() / "musl-1.2.3-1")
    (tree / "release" / "release.py").write_text(script)
    for point in rebuild.MOUNT_POINTS:
        (root / point).mkdir(parents=True)
    (tmp_path / "build").mkdir()
    words = rebuild.build_words(root, given, tree, [kept], tmp_path / "build", vary=False)
    at = words.index(str(root)) + 2
    words[at:at] = ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
    release = words.index("/source/release/release.py")
    words[release + 1:release + 1] = [str(argument) for argument in arguments]
    return words, kept


def test_a_hostile_build_reaches_nothing(tmp_path, monkeypatch):
    canaries = [tmp_path / "canary", pathlib.Path.home() / ".crc8-table-canary"]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    abstract = socket.socket(socket.AF_UNIX)
    abstract.bind(f"\0crc8-table-test-{os.getpid()}")
    abstract.listen()
    words, kept = sealed(tmp_path, monkeypatch, HOSTILE, [
        ":".join(map(str, canaries + [cache.folder() / "roots.tar"])), listener.getsockname()[1],
        f"crc8-table-test-{os.getpid()}", "/etc/passwd"])
    sum_before = cache.digest(kept)
    done = runner.run(words, timeout=60, limit=rebuild.MAX_TAR, check=False)
    listener.close()
    abstract.close()
    said = done.stderr
    assert "WORKED" not in said, said
    for attempt in ("write the source packages", "write the root", "connect to 127.0.0.1",
                    "connect to an abstract socket", "a user namespace", "400 processes", "3 GiB of memory"):
        assert f"{attempt} refused" in said
    assert not any(canary.exists() for canary in canaries) and not (cache.folder() / "roots.tar").exists()
    assert cache.intact(kept) and cache.digest(kept) == sum_before
    # the link that it left in its release is no file of one
    with pytest.raises(rebuild.Stop) as stop:
        rebuild.rebuilt_files(done.out)
    assert "crc8-table-1.3.0-table.txt: a symbolic link to /etc/passwd" in "\n".join(stop.value.args)


def test_what_a_build_says_is_shown_escaped(tmp_path, monkeypatch):
    script = 'import sys\nprint("\\x1b]0;owned\\x07\\u202eevil")\nsys.exit(3)\n'
    words, _ = sealed(tmp_path, monkeypatch, script)
    monkeypatch.setattr(rebuild, "build_words", lambda *arguments: words)
    with pytest.raises(rebuild.Stop) as stop:
        rebuild.run_build(tmp_path / "root", tmp_path / "tree", tmp_path / "given", [], tmp_path / "build", False,
                          rebuild.Budget(60))
    lines = "\n".join(stop.value.args)
    assert "exit status 3" in lines and "\\x1b]0;owned\\x07\\u202eevil" in lines and "\x1b" not in lines


def test_a_build_past_its_budget_is_stopped(tmp_path, monkeypatch):
    words, _ = sealed(tmp_path, monkeypatch, "import time\ntime.sleep(60)\n")
    monkeypatch.setattr(rebuild, "build_words", lambda *arguments: words)
    started = time.monotonic()
    with pytest.raises(rebuild.Stop, match="past its time budget of 2 s"):
        rebuild.run_build(tmp_path / "root", tmp_path / "tree", tmp_path / "given", [], tmp_path / "build", False,
                          rebuild.Budget(2))
    assert time.monotonic() - started < 20
    with pytest.raises(rebuild.Stop, match="past its time budget of 0 s"):
        rebuild.Budget(0).left(600)


def test_a_build_that_fills_its_work_folder_is_stopped(tmp_path, monkeypatch):
    script = "import os, time\nwith open('filler', 'wb') as f:\n    f.write(os.urandom(8 << 20))\ntime.sleep(30)\n"
    words, _ = sealed(tmp_path, monkeypatch, script)
    monkeypatch.setattr(rebuild, "build_words", lambda *arguments: words)
    monkeypatch.setattr(rebuild, "BUILD_FOLDER_SIZE", 4 << 20)
    started = time.monotonic()
    with pytest.raises(Failed, match="its work folder holds more than 4194304 bytes, so it was stopped"):
        rebuild.run_build(tmp_path / "root", tmp_path / "tree", tmp_path / "given", [], tmp_path / "build", False,
                          rebuild.Budget(60))
    assert time.monotonic() - started < 20
