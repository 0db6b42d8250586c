# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The table as text, crc8-table-LABEL-table.txt: what the host's download
prints, which must be the project's expected table, byte for byte."""

import project
import runs
from report import Failed, Findings, checks

KIND = "table"
CHECKS = checks(KIND, {"table": "is the table, byte for byte"})


def names(label):
    return [project.table_name(label)]


def check_table(data):
    if data != project.GOLDEN_TABLE.read_bytes():
        raise Failed(*runs.table_difference(data, project.GOLDEN_TABLE.read_bytes()))


def check(_description, view, name):
    findings = Findings(name)
    findings.run("table", check_table, view.read(name))
    return findings
