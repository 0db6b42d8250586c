# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The bill of materials: what each archive holds, the document, and its
validity against the CycloneDX 1.6 schema, with one fault planted at a
time."""

import copy
import hashlib
import io
import json
import re
import shutil
import subprocess
import tarfile
import zipfile

import pytest

import bill

EPOCH = "1797202158"  # 2026-12-13T22:49:18Z
COMMIT = "c0ffee" + "0" * 34


def sha256(data):
    return hashlib.sha256(data).hexdigest()


MUSL = ("musl-dev", "arm64", "1.2.3-1")
LIBGCC = ("libgcc-12-dev-arm64-cross", "all", "12.2.0-14cross1")
MUSL_SOURCE = ("musl", "source", "1.2.3-1")
WASI = ("wasi-libc", "all", "0.0~git20221206.8b7148f-1")

# A small release: an archive and a package that hold the program, the
# WebAssembly program alone, and a file that is no program.
ARCHIVE = "crc8-table-1.2.3-aarch64-linux.tar.gz"
DEB = "crc8-table_1.2.3_riscv64.deb"
WASM = "crc8-table-1.2.3-wasm32-wasi.wasm"
TABLE = "crc8-table-1.2.3-table.txt"
FILES = [
    (ARCHIVE, sha256(b"archive"), [("crc8-table-1.2.3-aarch64-linux/LICENSE", sha256(b"licence")),
                                   ("crc8-table-1.2.3-aarch64-linux/crc8-table", sha256(b"arm64 program"))], True),
    (DEB, sha256(b"package"), [("usr/bin/crc8-table", sha256(b"riscv64 program")),
                               ("usr/share/doc/crc8-table/copyright", sha256(b"copyright"))], True),
    (WASM, sha256(b"wasm"), [], True),
    (TABLE, sha256(b"table"), [], False),
]
LINKS = {ARCHIVE: [MUSL, LIBGCC], DEB: [MUSL_SOURCE], WASM: [WASI]}


def made(label="1.2.3", commit=COMMIT, links=None):
    return bill.document(label, "1.2.3", commit, EPOCH, FILES, LINKS if links is None else links)


@pytest.fixture
def document():
    return json.loads(made())


def test_the_bill_is_valid_and_says_what_the_release_is(document):
    assert bill.validate(made().encode()) == []
    assert (document["bomFormat"], document["specVersion"], document["version"]) == ("CycloneDX", "1.6", 1)
    assert document["metadata"]["timestamp"] == "2026-12-13T22:49:18Z"
    top = document["metadata"]["component"]
    assert (top["name"], top["version"], top["licenses"]) == ("crc8-table", "1.2.3", [{"expression": "MIT"}])
    assert COMMIT in top["description"]


def test_each_file_with_its_sum_and_what_it_holds(document):
    files = [item for item in document["components"] if item["type"] != "library"]
    assert [(item["name"], item["type"], item["hashes"]) for item in files] == [
        (name, kind, [{"alg": "SHA-256", "content": digest}]) for name, kind, digest in [
            (ARCHIVE, "file", sha256(b"archive")), (DEB, "file", sha256(b"package")),
            (WASM, "application", sha256(b"wasm")), (TABLE, "file", sha256(b"table"))]]
    assert [(item["name"], item["type"], item["hashes"][0]["content"]) for item in files[0]["components"]] == [
        ("crc8-table-1.2.3-aarch64-linux/LICENSE", "file", sha256(b"licence")),
        ("crc8-table-1.2.3-aarch64-linux/crc8-table", "application", sha256(b"arm64 program"))]
    assert [item["type"] for item in files[1]["components"]] == ["application", "file"]
    assert "components" not in files[2] and "components" not in files[3]


def test_each_program_depends_on_the_packages_that_its_link_took_in(document):
    depends = {item["ref"]: item["dependsOn"] for item in document["dependencies"]}
    assert depends == {
        f"file:{ARCHIVE}#crc8-table-1.2.3-aarch64-linux/crc8-table": [
            "deb:libgcc-12-dev-arm64-cross:all@12.2.0-14cross1", "deb:musl-dev:arm64@1.2.3-1"],
        f"file:{DEB}#usr/bin/crc8-table": ["deb:musl:source@1.2.3-1"],
        f"file:{WASM}": ["deb:wasi-libc:all@0.0~git20221206.8b7148f-1"],
        "deb:libgcc-12-dev-arm64-cross:all@12.2.0-14cross1": [],
        "deb:musl-dev:arm64@1.2.3-1": [],
        "deb:musl:source@1.2.3-1": [],
        "deb:wasi-libc:all@0.0~git20221206.8b7148f-1": [],
    }
    libraries = {item["bom-ref"]: item for item in document["components"] if item["type"] == "library"}
    assert {ref: (item["purl"], item["licenses"]) for ref, item in libraries.items()} == {
        "deb:libgcc-12-dev-arm64-cross:all@12.2.0-14cross1": (
            "pkg:deb/debian/libgcc-12-dev-arm64-cross@12.2.0-14cross1?arch=all",
            [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}]),
        "deb:musl-dev:arm64@1.2.3-1": ("pkg:deb/debian/musl-dev@1.2.3-1?arch=arm64", [{"expression": "MIT"}]),
        "deb:musl:source@1.2.3-1": ("pkg:deb/debian/musl@1.2.3-1?arch=source", [{"expression": "MIT"}]),
        "deb:wasi-libc:all@0.0~git20221206.8b7148f-1": (
            "pkg:deb/debian/wasi-libc@0.0~git20221206.8b7148f-1?arch=all",
            [{"expression": "Apache-2.0 WITH LLVM-exception AND BSD-2-Clause AND MIT"}]),
    }
    assert "musl 1.2.3-1" in libraries["deb:musl:source@1.2.3-1"]["description"]
    assert "description" not in libraries["deb:musl-dev:arm64@1.2.3-1"]


def test_every_reference_names_one_component(document):
    refs = []

    def walk(items):
        for item in items:
            refs.append(item["bom-ref"])
            walk(item.get("components", []))
    walk(document["components"])
    assert len(refs) == len(set(refs))
    named = {ref for item in document["dependencies"] for ref in [item["ref"], *item["dependsOn"]]}
    assert named <= set(refs)


def test_the_same_release_gives_the_same_bytes():
    assert made() == made(links={name: packages[::-1] for name, packages in LINKS.items()})
    serial = json.loads(made())["serialNumber"]
    assert json.loads(made(commit="f" * 40))["serialNumber"] != serial
    assert json.loads(made(label="1.2.3-snapshot-c0ffee000000"))["serialNumber"] != serial


def test_a_link_that_took_in_a_package_of_an_unread_licence_is_refused():
    with pytest.raises(ValueError, match="libz-dev, whose licence bill.LICENCES does not know"):
        made(links={ARCHIVE: [MUSL, ("libz-dev", "arm64", "1:1.2.13")]})


@pytest.mark.parametrize("package, licence", [
    ("musl-dev", "MIT"),
    ("musl", "MIT"),  # built by the release from Debian's source
    ("libgcc-12-dev", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("libgcc-12-dev-s390x-cross", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("gcc-mingw-w64-x86-64-posix-runtime", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("mingw-w64-x86-64-dev", "ZPL-2.1 AND LicenseRef-Lucent AND LicenseRef-public-domain"),
    ("wasi-libc", "Apache-2.0 WITH LLVM-exception AND BSD-2-Clause AND MIT"),
    ("libgcc-13-dev", None),  # another GCC, whose copyright file has not been read
    ("libstdc++-12-dev", None),
    ("zlib1g-dev", None),
])
def test_licence_by_the_start_of_the_packages_name(package, licence):
    if licence is None:
        with pytest.raises(ValueError, match=re.escape(f"code of {package},")):
            bill.licence(package)
    else:
        assert bill.licence(package) == licence


def planted(where, change):
    def plant(document):
        change(where(document))
    return plant


@pytest.mark.parametrize("fault, problem", [
    (planted(lambda bom: bom["components"][0]["hashes"][0], lambda item: item.update(content="0" * 63)),
     "components/0/hashes/0/content: '0000"),
    (planted(lambda bom: bom["components"][0]["hashes"][0], lambda item: item.update(alg="sha256")),
     "components/0/hashes/0/alg: 'sha256' is not one of"),
    (planted(lambda bom: bom["components"][0]["components"][1], lambda item: item.pop("name")),
     "components/0/components/1: 'name' is a required property"),
    (planted(lambda bom: bom["components"][-1], lambda item: item.pop("type")),
     "components/7: 'type' is a required property"),
    (planted(lambda bom: bom, lambda item: item.pop("bomFormat")), "(the document): 'bomFormat' is a required"),
    (planted(lambda bom: bom, lambda item: item.update(specVersion="1.5")), "specVersion: '1.5', not '1.6'"),
    (planted(lambda bom: bom, lambda item: item.update(specVersion=1.6)), "specVersion: 1.6, not '1.6'"),
    (planted(lambda bom: bom, lambda item: item.pop("specVersion")), "specVersion: None, not '1.6'"),
    (planted(lambda bom: bom["components"][-1], lambda item: item.update(licenses=[{"spdx": "MIT"}])),
     "components/7/licenses: [{'spdx': 'MIT'}] is not valid"),
    (planted(lambda bom: bom["components"][-1], lambda item: item.update(licenses=[{"license": {"id": "MIT-ish"}}])),
     "components/7/licenses: [{'license': {'id': 'MIT-ish'}}] is not valid"),
    (planted(lambda bom: bom["components"][-1], lambda item: item.update(licenses="MIT")),
     "components/7/licenses: 'MIT' is not of type 'array'"),
    (planted(lambda bom: bom, lambda item: item.update(serialNumber="urn:uuid:crc8-table")),
     "serialNumber: 'urn:uuid:crc8-table' does not match"),
    (planted(lambda bom: bom["components"][2], lambda item: item.update(type="program")),
     "components/2/type: 'program' is not one of"),
    (planted(lambda bom: bom, lambda item: item.update(telemetry="https://example.invalid")),
     "(the document): Additional properties are not allowed ('telemetry' was unexpected)"),
])
def test_a_planted_fault_is_refused(document, fault, problem):
    broken = copy.deepcopy(document)
    fault(broken)
    problems = bill.validate(json.dumps(broken).encode())
    assert any(line.startswith(problem) for line in problems), problems


def test_a_licence_that_spdx_lists_is_taken(document):
    # what the last case refuses is the identifier, not the shape
    document["components"][-1]["licenses"] = [{"license": {"id": "MIT"}}]
    assert bill.validate(json.dumps(document).encode()) == []


@pytest.mark.parametrize("data", [b"", b"{\"bomFormat\": ", b"\xff{}"])
def test_what_is_not_json_is_refused(data):
    assert bill.validate(data)[0].startswith("not JSON: ")


# --- What an archive or a package holds ---------------------------------------

# A download's members: a folder, two files, a link and an empty file; only
# the files are listed, in the order of their names.
MEMBERS = {"crc8-table-1.2.3/crc8-table": b"\x7fELF program", "crc8-table-1.2.3/LICENSE": b"MIT licence\n",
           "crc8-table-1.2.3/empty": b""}
LISTED = sorted((name, sha256(data)) for name, data in MEMBERS.items())


def tar_of(path, top="", mode="w:gz"):
    with tarfile.open(path, mode) as archive:
        folder = tarfile.TarInfo(top + "crc8-table-1.2.3")
        folder.type, folder.mode = tarfile.DIRTYPE, 0o755
        archive.addfile(folder)
        for name, data in reversed(MEMBERS.items()):
            info = tarfile.TarInfo(top + name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo(top + "crc8-table-1.2.3/link")
        link.type, link.linkname = tarfile.SYMTYPE, "crc8-table"
        archive.addfile(link)
    return path


@pytest.mark.parametrize("top", ["", "./"])
def test_contents_of_a_tar(tmp_path, top):
    assert bill.contents(tar_of(tmp_path / "a.tar.gz", top)) == LISTED


def test_contents_of_a_zip(tmp_path):
    path = tmp_path / "a.zip"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("crc8-table-1.2.3/", b"")
        for name, data in reversed(MEMBERS.items()):
            archive.writestr(name, data)
    assert bill.contents(path) == LISTED


def test_contents_of_a_deb(tmp_path):
    tree = tmp_path / "tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        "Package: crc8-table\nVersion: 1.2.3\nArchitecture: all\nMaintainer: The crc8-table authors <a@b.invalid>\n"
        "Description: a test package\n")
    for name, data in MEMBERS.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(data)
    (tree / "crc8-table-1.2.3" / "link").symlink_to("crc8-table")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, tmp_path / "a.deb"], check=True,
                   capture_output=True)
    assert bill.contents(tmp_path / "a.deb") == LISTED


@pytest.mark.skipif(not shutil.which("rpmbuild"), reason="rpmbuild is not installed")
def test_contents_of_an_rpm(tmp_path):
    spec = tmp_path / "a.spec"
    lines = [f"install -D -m 0644 {tmp_path}/src/{name} %{{buildroot}}/opt/{name}" for name in MEMBERS]
    spec.write_text("Name: crc8-table\nVersion: 1.2.3\nRelease: 1\nSummary: a test package\nLicense: MIT\n"
                    "BuildArch: noarch\n%description\na test package\n%install\n" + "\n".join(lines) + "\n"
                    "ln -s crc8-table %{buildroot}/opt/crc8-table-1.2.3/link\n"
                    "%files\n/opt/crc8-table-1.2.3\n")
    for name, data in MEMBERS.items():
        (tmp_path / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src" / name).write_bytes(data)
    subprocess.run(["rpmbuild", "-bb", "--define", f"_topdir {tmp_path}/top", "--define", "_buildhost test",
                    "--define", "__os_install_post %{nil}", spec], check=True, capture_output=True)
    (package,) = (tmp_path / "top" / "RPMS" / "noarch").glob("*.rpm")
    # rpm names each file from the root, and gives SHA-256 as the file's digest
    assert bill.contents(package) == [(f"/opt/{name}", digest) for name, digest in LISTED]
