# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Comparing the texts and bytes that the files of a release carry with
what they must be."""

import re

from report import Failed


def same(data, want):
    """DATA is WANT, byte for byte."""
    if data != want:
        raise Failed(f"{len(data)} bytes that differ from the {len(want)} where they belong")


def first_difference(got, want):
    """The first line where the texts GOT and WANT (bytes) differ, in words."""
    got_lines = got.decode("utf-8", "replace").splitlines()
    want_lines = want.decode("utf-8", "replace").splitlines()
    for number, (line, wanted) in enumerate(zip(got_lines, want_lines), 1):
        if line != wanted:
            return [f"line {number} is {line!r}", f"where {wanted!r} belongs"]
    return [f"{len(got_lines)} lines, where {len(want_lines)} belong"]


def same_text(got, want):
    if got != want:
        raise Failed(*first_difference(got, want))


def crlf(data):
    """DATA as Windows writes text, each line ended by CR LF."""
    return data.replace(b"\n", b"\r\n")


def check_crlf(data):
    """Every line of DATA ends in one CR and LF."""
    lines = data.split(b"\n")
    if lines[-1] != b"":
        raise Failed("the last line has no line end")
    lf_only = sum(1 for line in lines[:-1] if not line.endswith(b"\r"))
    cr_cr = sum(1 for line in lines[:-1] if line.endswith(b"\r\r"))
    if lf_only or cr_cr:
        raise Failed(f"lines that end in LF alone: {lf_only}, in CR CR LF: {cr_cr}")


def check_manual(page, version, date):
    """The manual page PAGE (troff) carries VERSION and DATE."""
    want = f'.TH CRC8\\-TABLE 1 {date} "crc8\\-table {version}" "User Commands"'
    lines = [line for line in page.decode("utf-8", "replace").splitlines() if line.startswith(".TH ")]
    if lines != [want]:
        raise Failed(*(lines or ["no .TH line"]))


def check_manual_text(text, version, date):
    """The manual page as plain text (the Windows zip's) carries VERSION and DATE."""
    text = text.decode("utf-8", "replace")
    if not re.search(rf"crc8-table {re.escape(version)} +{re.escape(date)}", text):
        raise Failed(*text.splitlines()[-2:])


def check_notice_texts(data):
    """Every notice of the notices DATA, a heading "== WHAT" each, is
    followed by text of its own before the next heading or the end: a
    heading with nothing under it gives no notice at all. (The checker
    reads this itself, whatever the release's writer of notices does.)"""
    lines = data.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
    headings = [number for number, line in enumerate(lines) if line.startswith("== ")]
    if not headings:
        raise Failed("no notice at all: no heading == WHAT")
    empty = []
    for index, number in enumerate(headings):
        end = headings[index + 1] if index + 1 < len(headings) else len(lines)
        if not any(line.strip() for line in lines[number + 1:end]):
            empty.append(lines[number])
    if empty:
        raise Failed(*(f"{heading}: no text follows it" for heading in empty))
    return f"{len(headings)} notices, each with its text"
