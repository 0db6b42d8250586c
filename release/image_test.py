# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The container image's layout, read by skopeo and umoci, the tools that
a user's machine reads it with, and walked by its digests."""

import gzip
import hashlib
import io
import json
import subprocess
import tarfile

import pytest

import image
import project

VERSION, EPOCH = "1.2.3", "1797202158"  # 2026-12-13T22:49:18Z
REF = "crc8-table:1.2.3"
INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"


# What an image's layer holds: the program, its licence and its notices.
FILES = ["crc8-table", "LICENSE", "THIRD-PARTY-NOTICES"]


def layer(architecture):
    """A layer of the image's files, each saying whose it is: the gzipped
    tar and the SHA-256 of the tar."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in FILES:
            content = f"{name} of {architecture}\n".encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(content), 0o755 if name == "crc8-table" else 0o644, int(EPOCH)
            tar.addfile(info, io.BytesIO(content))
    return gzip.compress(data.getvalue(), mtime=0), hashlib.sha256(data.getvalue()).hexdigest()


ARCHITECTURES = ["amd64", "arm64", "armhf", "i386", "riscv64", "s390x"]
LAYERS = [(architecture, *layer(architecture)) for architecture in ARCHITECTURES]
# What skopeo is asked for to take each one: --override-arch and --override-variant.
ASKED = {"amd64": ("amd64", None), "arm64": ("arm64", None), "armhf": ("arm", "v7"), "i386": ("386", None),
         "riscv64": ("riscv64", None), "s390x": ("s390x", None)}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def layout(tmp_path_factory):
    folder = tmp_path_factory.mktemp("image") / "layout"
    image.write(folder, VERSION, EPOCH, LAYERS)
    return folder


def files_of(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def skopeo(layout, *options):
    return json.loads(run("skopeo", "inspect", *options, f"oci:{layout}:{REF}"))


def asked(architecture):
    name, variant = ASKED[architecture]
    return ["--override-os", "linux", "--override-arch", name, *(["--override-variant", variant] if variant else [])]


def test_skopeo_reads_the_index_of_one_image_per_processor(layout):
    index = skopeo(layout, "--raw")
    assert index["mediaType"] == INDEX
    assert [entry["platform"] for entry in index["manifests"]] == [
        {"architecture": "amd64", "os": "linux"}, {"architecture": "arm64", "os": "linux"},
        {"architecture": "arm", "os": "linux", "variant": "v7"}, {"architecture": "386", "os": "linux"},
        {"architecture": "riscv64", "os": "linux"}, {"architecture": "s390x", "os": "linux"}]


@pytest.mark.parametrize("architecture, gzipped, diff_id", LAYERS, ids=ARCHITECTURES)
def test_each_processor_takes_its_own_layer(layout, architecture, gzipped, diff_id):
    said = skopeo(layout, *asked(architecture))
    assert (said["Architecture"], said["Os"]) == (ASKED[architecture][0], "linux")
    assert said["Layers"] == [f"sha256:{sha256(gzipped)}"]
    assert said["Created"] == "2026-12-13T22:49:18Z"
    config = skopeo(layout, "--config", *asked(architecture))
    assert (config["architecture"], config.get("variant")) == ASKED[architecture]
    assert config["rootfs"] == {"type": "layers", "diff_ids": [f"sha256:{diff_id}"]}
    assert config["config"] == {"Entrypoint": ["/crc8-table"]}


@pytest.mark.parametrize("architecture", ["amd64", "armhf"])
def test_umoci_unpacks_the_image_that_skopeo_takes_for_a_processor(layout, tmp_path, architecture):
    # umoci takes no platform, so skopeo copies out the one image, checking
    # each blob's digest; umoci checks the layer against its diff_id.
    run("skopeo", "copy", "--quiet", *asked(architecture), f"oci:{layout}:{REF}", f"oci:{tmp_path / 'one'}:{REF}")
    assert run("umoci", "ls", "--layout", tmp_path / "one").split() == [REF]
    run("umoci", "stat", "--image", f"{tmp_path / 'one'}:{REF}")
    run("umoci", "unpack", "--rootless", "--image", f"{tmp_path / 'one'}:{REF}", tmp_path / "bundle")
    root = tmp_path / "bundle" / "rootfs"
    assert sorted(path.name for path in root.iterdir()) == sorted(FILES)
    assert (root / "crc8-table").read_text() == f"crc8-table of {architecture}\n"
    bundle = json.loads((tmp_path / "bundle" / "config.json").read_text())
    assert bundle["process"]["args"] == ["/crc8-table"]


def test_umoci_lists_the_layout_by_the_version(layout):
    assert run("umoci", "ls", "--layout", layout).split() == [REF]


def test_every_blob_is_named_by_its_sum_and_is_reached_from_the_index(layout):
    blobs = {path.name: path.read_bytes() for path in (layout / "blobs" / "sha256").iterdir()}
    assert all(sha256(data) == name for name, data in blobs.items())
    reached, todo = set(), [json.loads((layout / "index.json").read_text())]
    while todo:
        document = todo.pop()
        for entry in document.get("manifests", []) + document.get("layers", []) + (
                [document["config"]] if "config" in document else []):
            digest = entry["digest"].removeprefix("sha256:")
            assert entry["size"] == len(blobs[digest])
            reached.add(digest)
            if entry["mediaType"] in (INDEX, MANIFEST):
                assert json.loads(blobs[digest])["mediaType"] == entry["mediaType"]
                todo.append(json.loads(blobs[digest]))
    assert reached == set(blobs)
    assert {sha256(gzipped) for _, gzipped, _ in LAYERS} <= reached
    assert json.loads((layout / "oci-layout").read_text()) == {"imageLayoutVersion": "1.0.0"}


def test_the_version_names_the_image(layout):
    (entry,) = json.loads((layout / "index.json").read_text())["manifests"]
    assert entry["annotations"] == {"org.opencontainers.image.ref.name": REF}
    (s390x,) = [entry for entry in skopeo(layout, "--raw")["manifests"] if entry["platform"]["architecture"] == "s390x"]
    manifest = json.loads((layout / "blobs" / "sha256" / s390x["digest"].removeprefix("sha256:")).read_text())
    assert manifest["annotations"] == {"org.opencontainers.image.version": VERSION,
                                       "org.opencontainers.image.created": "2026-12-13T22:49:18Z"}


def test_the_same_layers_give_the_same_bytes(layout, tmp_path):
    image.write(tmp_path / "again", VERSION, EPOCH, LAYERS)
    assert files_of(tmp_path / "again") == files_of(layout)
    image.write(tmp_path / "later", VERSION, str(int(EPOCH) + 1), LAYERS)
    assert files_of(tmp_path / "later")["index.json"] != files_of(layout)["index.json"]


def keys_sorted(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(map(keys_sorted, value.values()))
    return all(map(keys_sorted, value)) if isinstance(value, list) else True


def test_every_json_document_has_sorted_keys_and_no_spaces(layout):
    documents = {name: data for name, data in files_of(layout).items() if data.startswith(b"{")}
    assert len(documents) == 2 + 2 * len(LAYERS) + 1  # index.json, oci-layout; a config and a manifest each; the index
    for name, data in documents.items():
        assert b" " not in data and b"\n" not in data, name
        assert keys_sorted(json.loads(data)), name


@pytest.mark.parametrize("architecture, platform", [
    ("amd64", {"architecture": "amd64", "os": "linux"}),
    ("armhf", {"architecture": "arm", "os": "linux", "variant": "v7"}),
    ("i386", {"architecture": "386", "os": "linux"}),
])
def test_the_platform_of_a_debian_architecture(architecture, platform):
    assert image.platform(architecture) == platform


def test_every_target_with_a_deb_has_a_platform():
    assert sorted(target.deb for target in project.targets() if target.deb) == sorted(image.PLATFORMS)
