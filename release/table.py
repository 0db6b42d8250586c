# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The table as text, crc8-table-LABEL-table.txt: what the host's download
prints, which must be the project's expected table, byte for byte."""

import project
import runs
from report import Failed, Findings, checks

KIND = "table"
CHECKS = checks(KIND, {"table": "is the table, byte for byte"})


MADE_FROM = "builds"


def names(label):
    return [project.table_name(label)]


def steps(_release):
    return [("table", write)]


def write(release):
    """The table as the host's download prints it."""
    host = next(target for target in release.targets if target.preset == "default")
    out = release.work / "tmp" / "table.txt"
    with open(out, "wb") as file:
        release.run([release.installed(host) / "bin" / "crc8-table"], stdout=file, timeout=30)
    return release.write(names(release.label)[0], out.read_bytes())


def check_table(data):
    if data != project.GOLDEN_TABLE.read_bytes():
        raise Failed(*runs.table_difference(data, project.GOLDEN_TABLE.read_bytes()))


def check(_description, view, name):
    findings = Findings(name)
    findings.run("table", check_table, view.read(name))
    return findings
