# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The kinds of file that a release holds, one module each, which holds
their layout, how they are made and how they are checked; and which file of
a release is of which kind.

Each module gives names(label), the names of its files in the release
LABEL, and check(description, view, name), which returns the Findings of
its checks of the file NAME, given the release's description and a
read-only view of the folder; none of them calls back into the checker."""

import types

import bill
import deb
import image
import linux_archive
import record
import rpm
import source_tarball
import table
import wasm
import windows_zip

KINDS = [source_tarball, record, linux_archive, windows_zip, wasm, deb, rpm, table, image, bill]


def of_release(label):
    """Every file of the release LABEL but SHA256SUMS and its signature, with
    its kind; a name of two kinds is refused."""
    found: dict[str, types.ModuleType] = {}
    for kind in KINDS:
        for name in kind.names(label):
            if name in found:
                raise ValueError(f"{name} is a file of two kinds: {found[name].KIND} and {kind.KIND}")
            found[name] = kind
    return found
