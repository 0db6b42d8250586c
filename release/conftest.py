# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Options of the release tools' tests: a release folder that
release/release.py made and signed, and the key that signed it, for CI's
modules (release/ci/) to take in place of the snapshot that they make."""


def pytest_addoption(parser):
    parser.addoption("--release", help="a release folder that release/release.py made and signed")
    parser.addoption("--keyring", help="the public key that signed it")
