# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Every file of a release is of one kind, which makes it and checks it;
a new kind is a module and a line of the registry; every check has a stable
ID."""

import ast
import re
import types

import check
import folder
import kind_cases
import kinds
import project
import release
import report
from report import Failed, Findings

# The files of release 1.3.0, kind by kind, as release/targets gives its
# processors and cmake/packaging.cmake the RPMs' release number, 1.
FILES_OF_1_3_0 = [
    "crc8-table-1.3.0.tar.gz",
    "crc8-table-1.3.0.buildinfo",
    *(f"crc8-table-1.3.0-{download}.tar.gz" for download in ("x86_64-linux", "aarch64-linux", "armv7-linux",
                                                               "i686-linux", "riscv64-linux", "s390x-linux")),
    "crc8-table-1.3.0-x86_64-windows.zip",
    "crc8-table-1.3.0-wasm32-wasi.wasm",
    "crc8-table-1.3.0-wasm32-wasi-notices.zip",
    *(f"crc8-table_1.3.0_{arch}.deb" for arch in ("amd64", "arm64", "armhf", "i386", "riscv64", "s390x")),
    *(f"crc8-table-1.3.0-1.{arch}.rpm" for arch in ("x86_64", "aarch64", "armv7hl", "i686", "riscv64", "s390x")),
    "crc8-table-1.3.0-table.txt",
    "crc8-table-1.3.0-oci.tar",
    "crc8-table-1.3.0.cdx.json",
]


def test_every_file_of_a_release_is_of_exactly_one_kind():
    assert kinds.release_files("1.3.0") == FILES_OF_1_3_0
    for label in ("1.3.0", "1.3.0-snapshot-0123456789ab"):
        found = kinds.of_release(label)
        assert list(found) == kinds.release_files(label)
        assert {kind.KIND for kind in found.values()} == {kind.KIND for kind in kinds.KINDS}


def test_the_release_makes_each_file_in_a_step_of_its_kind_after_what_it_is_made_from():
    made = [name for name, _ in release.steps(types.SimpleNamespace(targets=project.targets(), rebuild=None))]
    builds = [made.index(target.download) for target in project.targets()]
    assert made.index("source-tarball") < made.index("unpacked-tarball") < min(builds)
    for kind in kinds.KINDS:
        assert kind.MADE_FROM in kinds.MADE_FROM, kind.KIND
        for name, _ in kind.steps(None):
            assert made.count(name) == 1, name
            if kind.MADE_FROM == "builds":
                assert max(builds) < made.index(name) < made.index("unpacked-sources"), name
            if kind.MADE_FROM == "files":
                assert made.index("unpacked-sources") < made.index(name) < made.index("sums"), name
    assert made.index("record") < made.index("bill-of-materials")  # the bill holds the record


def toy_kind(monkeypatch):
    """A kind of file as small as one can be: one file, its label as text."""
    toy = types.ModuleType("toy")
    toy.KIND, toy.MADE_FROM = "toy", "builds"
    monkeypatch.setitem(report.CHECKS, "toy-label", ("toy", "holds its release's label"))
    toy.names = lambda label: [f"crc8-table-{label}.toy"]

    def write(made):
        return made.write(toy.names(made.label)[0], made.label.encode())

    def check_label(data, label):
        if data != label.encode():
            raise Failed(f"it holds {data!r}")

    def check_toy(description, view, name):
        findings = Findings(name)
        findings.run("toy-label", check_label, view.read(name), description.label)
        return findings
    toy.steps = lambda _release: [("toy", write)]
    toy.check = check_toy
    return toy


def test_a_new_kind_is_a_module_and_a_line_of_the_registry(monkeypatch, tmp_path):
    """With the toy kind's line added to the registry, and nothing else, the
    release makes its file in a step of its own, after the builds; the
    checker lists its check, wants its file in a folder, and checks it."""
    label = "1.3.0-snapshot-0123456789ab"
    kind_cases.release_folder(tmp_path / "without", label)
    toy = toy_kind(monkeypatch)
    monkeypatch.setattr(kinds, "KINDS", [*kinds.KINDS, toy])

    assert kinds.release_files(label)[-1] == "crc8-table-1.3.0-snapshot-0123456789ab.toy"
    assert kinds.of_release(label)["crc8-table-1.3.0-snapshot-0123456789ab.toy"] is toy
    made = dict(release.steps(types.SimpleNamespace(targets=project.targets(), rebuild=None)))
    names = list(made)
    assert names.index("x86_64-windows") < names.index("toy") < names.index("unpacked-sources")
    dist = tmp_path / "dist"
    dist.mkdir()
    maker = types.SimpleNamespace(label=label, write=lambda name, data: (dist / name).write_bytes(data) and name)
    assert made["toy"](maker) == "crc8-table-1.3.0-snapshot-0123456789ab.toy"
    assert (dist / "crc8-table-1.3.0-snapshot-0123456789ab.toy").read_bytes() == label.encode()
    assert "toy-label\ttoy\tholds its release's label" in check.list_checks()

    found = {}
    (tmp_path / "work").mkdir()
    view = folder.open_folder(tmp_path / "without", None, tmp_path / "work",
                              lambda name: found.setdefault(name, Findings(name)))
    assert view is not None
    failed = [(finding.file, finding.check) for each in found.values() for finding in each.failed()]
    assert failed == [(project.SUMS, "sums-files"), ("crc8-table-1.3.0-snapshot-0123456789ab.toy", "file-present")]

    for data, failing in ((label.encode(), []), (b"another", ["toy-label"])):
        (tmp_path / "copies").mkdir(exist_ok=True)
        (tmp_path / "copies" / "crc8-table-1.3.0-snapshot-0123456789ab.toy").write_bytes(data)
        toy_view = folder.View(tmp_path / "copies", {}, {"crc8-table-1.3.0-snapshot-0123456789ab.toy"}, tmp_path)
        findings = check.check_file(toy, types.SimpleNamespace(label=label), toy_view,
                                    "crc8-table-1.3.0-snapshot-0123456789ab.toy", float("inf"))
        assert [finding.check for finding in findings if not finding.passed] == failing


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
