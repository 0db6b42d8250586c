# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What the cache keeps is used only as it was made."""

import os

import pytest

import cache


def made_folder(path):
    (path / "tree" / "debian").mkdir(parents=True)
    (path / "tree" / "debian" / "changelog").write_text("musl (1.2.3-1) unstable; urgency=medium\n")
    (path / "musl_1.2.3-1.dsc").write_text("Format: 3.0 (quilt)\n")
    os.symlink("debian/changelog", path / "tree" / "link")
    return path


def made_file(path):
    path.write_bytes(b"a root's tar")
    return path


# What a build that could write the cache did to it (seen), and what else
# could change a folder's or a file's sum.
@pytest.mark.parametrize("make, change", [
    (made_folder, lambda kept: (kept / "tree" / "debian" / "changelog").write_text("changed\n")),
    (made_folder, lambda kept: (kept / "tree" / "COPYRIGHT").write_text("an added file\n")),
    (made_folder, lambda kept: (kept / "musl_1.2.3-1.dsc").chmod(0o755)),
    (made_folder, lambda kept: ((kept / "tree" / "link").unlink(), os.symlink("/etc/passwd", kept / "tree" / "link"))),
    (made_folder, lambda kept: cache.sum_file(kept).unlink()),
    (made_file, lambda kept: kept.write_bytes(b"a forged root's tar")),
    (made_file, lambda kept: cache.sum_file(kept).write_text("0" * 64 + "\n")),
])
def test_what_is_not_as_it_was_made_is_thrown_away(tmp_path, capsys, make, change):
    kept = cache.keep(make(tmp_path / "made"), tmp_path / "cache" / "kept")
    assert cache.intact(kept)
    change(kept)
    assert not cache.intact(kept)
    assert not kept.exists() and not cache.sum_file(kept).exists()
    assert "the cache's kept is not as it was made; it is thrown away and made anew" in capsys.readouterr().err


def test_what_was_never_made_is_not_intact(tmp_path):
    assert not cache.intact(tmp_path / "nothing")
