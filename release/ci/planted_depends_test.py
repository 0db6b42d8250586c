# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The .deb that README's package command makes of the checkout, checked as
a release's is (release/check.py --package); and the same package with a
Depends lower than its program needs, refused."""

import re
import sys

import cilib
import debian_archive
import project

CHECK = project.RELEASE_DIR / "check.py"


def host_deb(host_build):
    return host_build / project.deb_name(project.version(), debian_archive.host_architecture())


def test_the_package_of_the_checkout_passes(host_build):
    done = cilib.run([sys.executable, CHECK, "--package", host_deb(host_build)])
    assert "every check passed" in done.stdout, done.stdout


def test_a_depends_lowered_is_refused(host_build, tmp_path):
    root = tmp_path / "root"
    cilib.run(["dpkg-deb", "-R", host_deb(host_build), root])
    control = root / "DEBIAN" / "control"
    text, lowered = re.subn(r"^Depends: libc6 \(>= [0-9.]+\)$", "Depends: libc6 (>= 2.17)", control.read_text(),
                            flags=re.M)
    assert lowered == 1, f"no Depends on libc6 to lower:\n{control.read_text()}"
    control.write_text(text)
    planted = tmp_path / host_deb(host_build).name
    cilib.run(["dpkg-deb", "--root-owner-group", "-b", root, planted])
    done = cilib.run([sys.executable, CHECK, "--package", planted], ok=(1,))
    failing = "deb-shlibdeps"
    assert f"[{failing}]: FAILED" in done.stdout, done.stdout
