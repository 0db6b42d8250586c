# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What the report prints of a folder's names and a tool's words is safe to
print: nothing that a terminal would act on, nothing hidden or reordered."""

import pytest

import report


@pytest.mark.parametrize("text, shown", [
    ("crc8-table-1.3.0.tar.gz", "crc8-table-1.3.0.tar.gz"),
    ("a\tb", "a\tb"),
    ("\x1b]52;c;aGVsbG8=\x07", "\\x1b]52;c;aGVsbG8=\\x07"),  # OSC 52: into the clipboard
    ("\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"),  # a window's title, a cleared screen
    ("a\nb\rc", "a\\x0ab\\x0dc"),
    ("\x7f\x85\x9b", "\\x7f\\x85\\x9b"),  # DEL and C1 controls (NEL, CSI)
    ("abc\u202edcba", "abc\\u202edcba"),  # a right-to-left override
    ("\u2066x\u2069\u200f", "\\u2066x\\u2069\\u200f"),
    ("line\u2028line", "line\\u2028line"),
    (b"caf\xe9.tar.gz", "caf\\xe9.tar.gz"),  # a byte that is no UTF-8
    ("caf\udce9", "caf\\xe9"),  # the same, as os.listdir gives it
    ("caf\u00e9 \\", "caf\u00e9 \\"),  # a backslash is printable, and kept
])
def test_what_came_from_a_folder_is_escaped(text, shown):
    assert report.safe(text) == shown
