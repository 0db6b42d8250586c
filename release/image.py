#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The container image of a release, crc8-table-LABEL-oci.tar: an OCI image
layout, as a tar, whose index names one image per Linux processor, each made
FROM scratch of one layer that holds the download's static program, its
licence and its notices, with the program as its entrypoint. Every byte comes
from the release's files and the commit's time, so two releases of one commit
make the same image.

index.json names one thing, by the version: the image index of every
processor's image, from which a tool takes the one of its machine (podman
load, docker load) or the one that it is asked for (skopeo --override-arch).
"""

import hashlib
import json
import time

import archives
import linux_archive
import members
import project
from report import Failed, Findings, checks

KIND = "container image"
CHECKS = checks(KIND, {
    "image-members": "its layout can be read: files and folders, of their modes and owner",
    "image-written": "is what the release's writer makes of the downloads: every blob, config and index, and "
                     "nothing else",
})

LAYOUT = {"imageLayoutVersion": "1.0.0"}
INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
CONFIG = "application/vnd.oci.image.config.v1+json"
LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"
REF_NAME = "org.opencontainers.image.ref.name"

# The platform of each Debian architecture, in OCI's words.
PLATFORMS = {"amd64": ("amd64", None), "arm64": ("arm64", None), "armhf": ("arm", "v7"), "i386": ("386", None),
             "riscv64": ("riscv64", None), "s390x": ("s390x", None)}

# What each image holds, at its root: the program first.
FILES = ["crc8-table", "LICENSE", "THIRD-PARTY-NOTICES"]


MADE_FROM = "builds"


def names(label):
    return [project.image_name(label)]


def steps(_release):
    return [("container-image", write)]


def write(release):
    """For each Linux processor, one image FROM scratch of the download's
    program, licence and notices, as its build staged them."""
    images = []
    for target in release.targets:
        if target.deb:
            staged = release.staged(target)
            images.append((target, {name: (staged / name).read_bytes() for name in FILES}))
    tar, count = archive(release.version, release.epoch, images)
    release.write(names(release.label)[0], tar)
    return f"{len(images)} images, {count} blobs"


def platform(target):
    architecture, variant = PLATFORMS[target.deb]
    return {"architecture": architecture, "os": "linux", **({"variant": variant} if variant else {})}


def canonical(value):
    """JSON as the image writes it: sorted keys, no spaces."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def descriptor(media_type, data, **extra):
    return {"mediaType": media_type, "digest": f"sha256:{hashlib.sha256(data).hexdigest()}", "size": len(data),
            **extra}


def layer(files, epoch):
    """The layer of FILES (each of oci.FILES by name, its bytes): a tar by
    the release's writer, compressed; and the uncompressed tar."""
    tar = archives.tar([archives.Entry(name, 0o755 if name == FILES[0] else 0o644, files[name]) for name in FILES],
                       epoch)
    return archives.compress(tar), tar


def blobs(version, epoch, images):
    """The blobs and index.json of the image layout: IMAGES, for each target,
    the bytes of its FILES by name."""
    made, manifests = {}, []
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
    for target, files in images:
        compressed, tar = layer(files, epoch)
        config = canonical({**platform(target), "created": created,
                            "config": {"Entrypoint": ["/crc8-table"]},
                            "rootfs": {"type": "layers", "diff_ids": [f"sha256:{hashlib.sha256(tar).hexdigest()}"]}})
        manifest = canonical({"schemaVersion": 2, "mediaType": MANIFEST,
                              "config": descriptor(CONFIG, config), "layers": [descriptor(LAYER, compressed)],
                              "annotations": {"org.opencontainers.image.version": version,
                                              "org.opencontainers.image.created": created}})
        for blob in (compressed, config, manifest):
            made[hashlib.sha256(blob).hexdigest()] = blob
        manifests.append((target, manifest))
    index = canonical({"schemaVersion": 2, "mediaType": INDEX,
                       "manifests": [descriptor(MANIFEST, manifest, platform=platform(target))
                                     for target, manifest in manifests]})
    made[hashlib.sha256(index).hexdigest()] = index
    top = canonical({"schemaVersion": 2, "mediaType": INDEX,
                     "manifests": [descriptor(INDEX, index, annotations={REF_NAME: f"{project.NAME}:{version}"})]})
    return made, top


def archive(version, epoch, images):
    """The image as a tar of its layout, made from IMAGES (as for blobs), by
    the release's writer; and the number of blobs."""
    made, index = blobs(version, epoch, images)
    entries = [archives.Entry("oci-layout", 0o644, canonical(LAYOUT)), archives.Entry("index.json", 0o644, index),
               archives.Entry("blobs", 0o755), archives.Entry("blobs/sha256", 0o755)]
    entries += [archives.Entry(f"blobs/sha256/{digest}", 0o644, data) for digest, data in made.items()]
    return archives.tar(entries, epoch), len(made)


def downloads(description, view):
    """The images of the release's downloads: for each Linux target with a
    package, the files of FILES of its download."""
    images = []
    for target in project.targets():
        if target.deb:
            found = linux_archive.files(description, view, target)
            images.append((target, {name: found[name] for name in FILES}))
    return images


def layout_of(data):
    """The files of the image's layout, by path."""
    found = members.tar_members(data)
    problems = [problem for entry in found for problem in members.member_problems(entry)]
    if problems:
        raise Failed(*problems)
    return members.files_of(found)


def differences(have, want):
    """What of the layout HAVE is not the layout WANT: files that one has and
    the other not; for each platform, what its config or manifest has
    otherwise (a blob's name is its sum, so any change is another name)."""
    problems = [f"{path}: not of the image that the release's writer makes" for path in sorted(set(have) - set(want))]
    problems += [f"{path}: missing" for path in sorted(set(want) - set(have))]
    for path in sorted(set(have) & set(want)):
        if have[path] != want[path]:
            problems.append(f"{path}: not what the release's writer makes")
    return problems


def check(description, view, name):
    """The image NAME is, byte for byte, the image that the release's writer
    makes of its downloads: every blob, config and index, and nothing else."""
    findings = Findings(name)
    data = view.read(name)
    have = findings.run("image-members", layout_of, data)
    if have is None:
        return findings
    made = findings.run("image-written", lambda: archive(description.version, description.epoch,
                                                         downloads(description, view))[0], quiet=True)
    if made is None:
        return findings

    def written():
        if data != made:
            raise Failed(*(differences(have, layout_of(made)) or ["its tar differs, its files do not"]))
        return f"{len(have)} files, each what the release's writer makes of the downloads"
    findings.run("image-written", written)
    return findings
