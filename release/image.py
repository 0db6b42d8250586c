# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The container image of a release, crc8-table-LABEL-oci.tar: an OCI image
layout whose index.json names, by the version, the image index of one image
per Linux processor, each FROM scratch of one layer that holds the
download's program, its licence and its notices, with the program as its
entrypoint. podman and docker load take the image of their machine,
skopeo the one it is asked for (--override-arch). Every JSON document has
sorted keys and no spaces, and every time is the commit's, so the same
layers give the same bytes."""

import hashlib
import json
import time

# The platform of each Debian architecture, in OCI's words.
PLATFORMS = {"amd64": ("amd64", None), "arm64": ("arm64", None), "armhf": ("arm", "v7"), "i386": ("386", None),
             "riscv64": ("riscv64", None), "s390x": ("s390x", None)}
# What each image holds at its root, the program first.
FILES = ["crc8-table", "LICENSE", "THIRD-PARTY-NOTICES"]


def platform(architecture):
    """The OCI platform of the Debian ARCHITECTURE."""
    name, variant = PLATFORMS[architecture]
    return {"architecture": name, "os": "linux", **({"variant": variant} if variant else {})}


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def descriptor(media_type, data, **extra):
    return {"mediaType": media_type, "digest": f"sha256:{hashlib.sha256(data).hexdigest()}", "size": len(data),
            **extra}


def write(folder, version, epoch, layers):
    """Writes the image layout into FOLDER, from LAYERS: for each Debian
    architecture, its layer (a gzipped tar of FILES) and the SHA-256 of
    the tar that it unpacks to."""
    index_type = "application/vnd.oci.image.index.v1+json"
    manifest_type = "application/vnd.oci.image.manifest.v1+json"
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
    blobs, manifests = [], []
    for architecture, layer, diff_id in layers:
        config = canonical({**platform(architecture), "created": created, "config": {"Entrypoint": ["/crc8-table"]},
                            "rootfs": {"type": "layers", "diff_ids": [f"sha256:{diff_id}"]}})
        manifest = canonical({"schemaVersion": 2, "mediaType": manifest_type,
                              "config": descriptor("application/vnd.oci.image.config.v1+json", config),
                              "layers": [descriptor("application/vnd.oci.image.layer.v1.tar+gzip", layer)],
                              "annotations": {"org.opencontainers.image.version": version,
                                              "org.opencontainers.image.created": created}})
        blobs += [layer, config, manifest]
        manifests.append(descriptor(manifest_type, manifest, platform=platform(architecture)))
    index = canonical({"schemaVersion": 2, "mediaType": index_type, "manifests": manifests})
    blobs.append(index)
    (folder / "blobs" / "sha256").mkdir(parents=True)
    for blob in blobs:
        (folder / "blobs" / "sha256" / hashlib.sha256(blob).hexdigest()).write_bytes(blob)
    (folder / "oci-layout").write_bytes(canonical({"imageLayoutVersion": "1.0.0"}))
    name = {"org.opencontainers.image.ref.name": f"crc8-table:{version}"}
    (folder / "index.json").write_bytes(canonical({"schemaVersion": 2, "mediaType": index_type,
                                                   "manifests": [descriptor(index_type, index, annotations=name)]}))
