#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/ci/roots.py FOLDER

Makes the clean roots that the release stage's tests take from the cache,
while the snapshot that they need is being made: those of the checker's
--install, and that of the rebuild of CI's snapshot, whose record names the
packages that make a release whose Windows program is signed. Each is made
by the code that its test runs, so the test finds it in the cache. .ci/run
starts it once it has installed what the roots are made of and with,
beside the rest of its installs; pytest starts it where .ci/run has not.
It says what it did in FOLDER/log and, at its end, writes FOLDER/done:
"made", or why it failed."""

import concurrent.futures
import sys
import tempfile
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import install  # noqa: E402  (the release tools, above this folder)
import rebuild  # noqa: E402
import record  # noqa: E402


def rebuild_root(folder, packages):
    with tempfile.TemporaryDirectory(prefix="crc8-table-ci-roots-") as work:
        rebuild.root_folder(packages, Path(work), folder / "log", rebuild.Budget(rebuild.TIME_BUDGET))


def main(folder):
    """Reads the installed packages that make the release, and says so in
    FOLDER/read (.ci/run, which starts it beside its installs, installs the
    rest once it has read them: in the midst of an install, dpkg holds some
    packages half set up); then makes the rebuild's root of them and
    --install's at once: each waits on the network and the disk for long
    stretches."""
    try:
        try:
            packages = record.build_packages(signed=True)
        finally:
            (folder / "read").touch()
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for made in [pool.submit(rebuild_root, folder, packages), pool.submit(install.make_roots)]:
                made.result()
        said = "made"
    # Whatever failed, the tests that wait for the roots are told why.
    except Exception as error:  # pylint: disable=broad-exception-caught
        said = "".join(traceback.format_exception(error))
    (folder / "done.new").write_text(said)
    (folder / "done.new").rename(folder / "done")
    return 0 if said == "made" else 1


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
