# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Every file of a release is of one kind; every check has a stable ID."""

import ast
import re

import check
import kinds
import project
import report


def test_every_file_of_a_release_is_of_exactly_one_kind():
    for label in ("1.3.0", "1.3.0-snapshot-0123456789ab"):
        found = kinds.of_release(label)
        assert sorted(found) == sorted(project.release_files(label))
        assert {kind.KIND for kind in found.values()} == {kind.KIND for kind in kinds.KINDS}


def test_every_check_has_an_id_of_words_and_hyphens_and_is_listed():
    assert report.CHECKS
    for check_id, (_, description) in report.CHECKS.items():
        assert re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)*", check_id), check_id
        assert description and not description.endswith(".")
    listed = [line.split("\t")[0] for line in check.list_checks()]
    assert sorted(listed) == sorted(report.CHECKS)


def test_the_list_of_checks_in_the_documentation_is_the_checkers():
    page = (project.PROJECT_DIR / "docs" / "checker.md").read_text()
    table = page.split("<!-- the checks, as release/check.py --list-checks gives them -->\n", 1)[1].split("\n\n", 1)[0]
    assert table == check.checks_table()


def named_in_tests():
    """Every string that a test of release/ but this one holds whole, as a literal."""
    found = set()
    for path in [*project.RELEASE_DIR.glob("*_test.py"), *project.RELEASE_DIR.glob("ci/*_test.py")]:
        if path.name == "kinds_test.py":
            continue
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                found.add(node.value)
    return found


def test_every_check_is_planted_by_a_test():
    """A check is worth having only once a test has made it fail: every ID
    that --list-checks prints is named by a test's case, which plants the
    fault it guards against and asserts that this ID fails."""
    listed = {line.split("\t")[0] for line in check.list_checks()}
    assert sorted(listed - named_in_tests()) == [], "checks that no test plants"
