# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The container image: its blobs, named by their sums, and its index."""

import hashlib
import json

import pytest

import oci
import project


@pytest.fixture
def images():
    made = []
    for target in project.targets():
        if not target.deb:
            continue
        made.append((target, {name: f"{name} of {target.download}\n".encode() for name in oci.FILES}))
    return made


def test_the_image_layout(images):
    blobs, index = oci.blobs("1.3.0", "1797202158", images)
    assert all(hashlib.sha256(data).hexdigest() == digest for digest, data in blobs.items())
    top = json.loads(index)
    assert [entry["annotations"] for entry in top["manifests"]] == [{oci.REF_NAME: "crc8-table:1.3.0"}]
    inner = json.loads(blobs[top["manifests"][0]["digest"].removeprefix("sha256:")])
    assert [entry["platform"] for entry in inner["manifests"]] == [
        {"architecture": "amd64", "os": "linux"}, {"architecture": "arm64", "os": "linux"},
        {"architecture": "arm", "os": "linux", "variant": "v7"}, {"architecture": "386", "os": "linux"},
        {"architecture": "riscv64", "os": "linux"}, {"architecture": "s390x", "os": "linux"}]
    manifest = json.loads(blobs[inner["manifests"][0]["digest"].removeprefix("sha256:")])
    config = json.loads(blobs[manifest["config"]["digest"].removeprefix("sha256:")])
    assert config["config"] == {"Entrypoint": ["/crc8-table"]}
    assert config["created"] == "2026-12-13T22:49:18Z"
    # the same files, the same bytes
    assert oci.blobs("1.3.0", "1797202158", images) == (blobs, index)
