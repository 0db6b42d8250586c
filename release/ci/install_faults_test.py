# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What only --install finds, planted: each check of an installation made
to fail in the clean roots, with packages changed from the snapshot's."""

import faults_test
import install
import report
import rpm


def test_each_check_of_the_installation_fails_its_fault(  # pylint: disable=unused-argument
        release, roots, tmp_path, monkeypatch):
    """What only an installation finds: a .deb whose program prints nothing
    (which the checks of the file would refuse first, so it goes to the
    installation's checks directly), one that lintian of Debian 13 faults
    (no copyright file), and an RPM that installs files other than its own."""
    copy = faults_test.Copy(release, tmp_path)
    copy.deb(copy.amd64, lambda folder: (folder / "usr/bin/crc8-table").write_text("#!/bin/sh\nexit 0\n"))
    findings = report.Findings(copy.amd64)
    for suite, number in install.DEBIANS:
        findings.run(f"install-debian-{number}", install.install_cycle, copy.path(copy.amd64), suite, tmp_path)
    copy.deb(copy.amd64, lambda folder: (folder / "usr/share/doc/crc8-table/copyright").unlink())
    findings.run("lintian-debian-13", install.lintian_of, copy.path(copy.amd64), install.LINTIAN, tmp_path)
    monkeypatch.setattr(rpm, "FILES", [name for name in rpm.FILES if not name.endswith("copyright")])
    findings.run("rpm-install", install.rpm_install, copy.path(copy.rpm), tmp_path)
    failed = {finding.check: finding.detail for finding in findings.failed()}
    assert list(failed) == ["install-debian-11", "install-debian-12", "install-debian-13", "lintian-debian-13",
                            "rpm-install"], findings.found
    for number in (11, 12, 13):
        assert "its program" in failed[f"install-debian-{number}"][0], failed
    assert any("no-copyright-file" in line for line in failed["lintian-debian-13"]), failed
    assert "/usr/share/doc/crc8-table/copyright" in failed["rpm-install"][0], failed
