# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Options of the release tools' tests: a real release folder, and the key
that signed it, for the tests that plant faults in copies of it."""

import pytest


def pytest_addoption(parser):
    parser.addoption("--release", help="a release folder that release/release.py made and signed")
    parser.addoption("--keyring", help="the public key that signed it")


@pytest.fixture(scope="session")
def release(request):
    folder, keyring = request.config.getoption("--release"), request.config.getoption("--keyring")
    if not folder or not keyring:
        pytest.skip("needs a signed release: --release DIR --keyring FILE (CI's faults stage gives them)")
    return folder, keyring
