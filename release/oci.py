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
import downloads
import members
import project
from report import Failed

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


def check(checker, name):
    """The image NAME is an OCI image layout whose every blob has the sum
    that names it, whose index names one image per Linux processor, each
    holding exactly the program of that processor's download, byte for byte,
    with its licence and notices, the program its entrypoint."""
    release = checker.release
    entries = members.tar_members(members.decompress(checker.copy(name).read_bytes(), ""))
    problems = [problem for entry in entries for problem in members.member_problems(entry)]
    found = members.files_of(entries)
    want_names = {"oci-layout", "index.json"}
    blob_names = {path for path in found if path.startswith("blobs/sha256/")}
    if set(found) - blob_names != want_names:
        problems.append(f"it holds {', '.join(sorted(set(found) - blob_names))} beside its blobs, "
                        "where oci-layout and index.json belong")
    for path in sorted(blob_names):
        if hashlib.sha256(found[path]).hexdigest() != path.rsplit("/", 1)[-1]:
            problems.append(f"{path}: its SHA-256 is not its name")
    if problems:
        raise Failed(*problems)
    if json.loads(found["oci-layout"]) != LAYOUT:
        raise Failed("oci-layout is not an image layout of version 1.0.0")

    def blob(entry, media_type):
        digest = entry.get("digest", "")
        data = found.get(f"blobs/sha256/{digest.removeprefix('sha256:')}")
        if data is None or entry.get("mediaType") != media_type or entry.get("size") != len(data):
            raise Failed(f"{digest}: no blob of {media_type} of that size")
        return data

    top = json.loads(found["index.json"]).get("manifests", [])
    if len(top) != 1 or top[0].get("annotations", {}).get(REF_NAME) != f"{project.NAME}:{release.version}":
        raise Failed(f"index.json names {len(top)} things, where one belongs: the image index {release.version}")
    index = json.loads(blob(top[0], INDEX))
    targets = [target for target in project.targets() if target.deb]
    listed = [entry.get("platform") for entry in index.get("manifests", [])]
    if listed != [platform(target) for target in targets]:
        raise Failed(f"its index names the platforms {listed}", f"where {[platform(t) for t in targets]} belong")
    for target, entry in zip(targets, index["manifests"]):
        problems += image_problems(checker, target, json.loads(blob(entry, MANIFEST)), blob)
    if problems:
        raise Failed(*problems)
    return f"{len(targets)} images, each of its download's program"


def image_problems(checker, target, manifest, blob):
    problems = []
    config = json.loads(blob(manifest["config"], CONFIG))
    if {key: config.get(key) for key in ("architecture", "os", "variant") if key in config} != platform(target):
        problems.append(f"{target.deb}: its config is of {config.get('architecture')} {config.get('variant', '')}")
    if config.get("config", {}).get("Entrypoint") != ["/crc8-table"]:
        problems.append(f"{target.deb}: its entrypoint is {config.get('config', {}).get('Entrypoint')}")
    layers = manifest.get("layers", [])
    if len(layers) != 1:
        return problems + [f"{target.deb}: {len(layers)} layers, not one"]
    tar = members.decompress(blob(layers[0], LAYER), "gz")
    if config.get("rootfs", {}).get("diff_ids") != [f"sha256:{hashlib.sha256(tar).hexdigest()}"]:
        problems.append(f"{target.deb}: its config does not name its layer's content")
    inside = members.tar_members(tar)
    try:
        members.check_layout(inside, "", FILES, {"crc8-table"})
    except Failed as failure:
        return problems + [f"{target.deb}: {line}" for line in failure.detail]
    files = members.files_of(inside)
    for file in FILES:
        if files[file] != downloads.download_file(checker, target, file):
            problems.append(f"{target.deb}: its {file} is not the one of the {target.download} download")
    return problems


if __name__ == "__main__":
    # For CI: each Linux target's preset, platform (architecture and variant)
    # and emulator, "-" for none.
    import sys

    if sys.argv[1:] != ["platforms"]:
        sys.exit("usage: release/oci.py platforms")
    for target in project.targets():
        if target.deb:
            value = platform(target)
            print(target.preset, value["architecture"], value.get("variant", "-"), target.emulator or "-")
