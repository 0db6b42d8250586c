# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The container image: its blobs, named by their sums, and its index; and
its check, which makes it again from the downloads, each fault made with the
image's own writer."""

import hashlib
import io
import json
import tarfile
import types

import pytest

import archives
import image
import linux_archive
import members
import project

VERSION, EPOCH = "1.3.0", "1797202158"


def files_of(target):
    return {name: f"{name} of {target.download}\n".encode() for name in image.FILES}


@pytest.fixture
def images():
    return [(target, files_of(target)) for target in project.targets() if target.deb]


def test_the_image_layout(images):
    blobs, index = image.blobs(VERSION, EPOCH, images)
    assert all(hashlib.sha256(data).hexdigest() == digest for digest, data in blobs.items())
    top = json.loads(index)
    assert [entry["annotations"] for entry in top["manifests"]] == [{image.REF_NAME: "crc8-table:1.3.0"}]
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
    assert image.blobs(VERSION, EPOCH, images) == (blobs, index)


class View:
    """A folder of the Linux downloads and the image, all with their sums."""

    def __init__(self, files):
        self.files = files

    def has(self, name):
        return name in self.files

    def read(self, name):
        return self.files[name]


def folder_with(image_bytes):
    description = types.SimpleNamespace(label=VERSION, version=VERSION, epoch=EPOCH)
    files = {project.image_name(VERSION): image_bytes}
    for target in linux_archive.targets():
        contents = [files_of(target).get(name, b"other file") for name in project.archive_files(target)]
        files[project.archive_name(VERSION, target)] = linux_archive.make(VERSION, target, contents, EPOCH)
    return description, View(files)


def with_config(**extra):
    """The image's writer, with EXTRA in every config."""
    canonical = image.canonical

    def changed(value):
        if isinstance(value, dict) and "rootfs" in value:
            value = {**value, "config": {**value["config"], **extra}}
        return canonical(value)
    return changed


def unreferenced_blob(made):
    entries = archives.entries_of(members.tar_members(made))
    extra = b"another blob"
    entries.append(archives.Entry(f"blobs/sha256/{hashlib.sha256(extra).hexdigest()}", 0o644, extra))
    return archives.tar(entries, EPOCH)


@pytest.mark.parametrize("fault, problem", [
    (None, None),
    ("program", ": not of the image that the release's writer makes"),
    ({"Env": ["LD_PRELOAD=/tmp/x.so"]}, ": not of the image that the release's writer makes"),
    ({"User": "0:0"}, ": not of the image that the release's writer makes"),
    ({"Cmd": ["/bin/sh"], "Volumes": {"/": {}}}, ": not of the image that the release's writer makes"),
    ("blob", ": not of the image that the release's writer makes"),
])
def test_an_image_that_is_not_what_the_writer_makes_of_the_downloads(images, monkeypatch, fault, problem):
    if fault == "program":
        images[0][1]["crc8-table"] = b"another program\n"
    elif isinstance(fault, dict):
        monkeypatch.setattr(image, "canonical", with_config(**fault))
    made = image.archive(VERSION, EPOCH, images)[0]
    monkeypatch.undo()
    if fault == "blob":
        made = unreferenced_blob(made)
    description, view = folder_with(made)
    findings = image.check(description, view, project.image_name(VERSION))
    failed = findings.failed()
    if problem is None:
        assert not failed, failed
    else:
        assert [finding.check for finding in failed] == ["image-written"]
        assert any(problem in line for line in failed[0].detail), failed[0].detail


def owned_by_a_user(made):
    entries = members.tar_members(made)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for entry in entries:
            info = tarfile.TarInfo(entry.name)
            info.mode, info.mtime, info.uid, info.gid = entry.mode, int(EPOCH), 1000, 1000
            if entry.kind == "folder":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(entry.data)
                tar.addfile(info, io.BytesIO(entry.data))
    return buffer.getvalue()


@pytest.mark.parametrize("fault, problem", [
    (lambda made: b"not a tar", "the tar ends at byte 9"),
    (owned_by_a_user, "owned by 1000:1000"),
])
def test_an_image_whose_layout_cannot_be_read(images, fault, problem):
    description, view = folder_with(fault(image.archive(VERSION, EPOCH, images)[0]))
    failed = image.check(description, view, project.image_name(VERSION)).failed()
    assert [finding.check for finding in failed] == ["image-members"]
    assert any(problem in line for line in failed[0].detail), failed[0].detail
