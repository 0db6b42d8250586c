# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The container image of a release, crc8-table-LABEL-oci.tar: an OCI layout
of an image index, named by the version, of one image per Linux processor,
FROM scratch with a layer of FILES; its JSON canonical, its times the commit's."""

import hashlib
import json
import time

# The OCI platform of each Debian architecture.
PLATFORMS = {"amd64": ("amd64", None), "arm64": ("arm64", None), "armhf": ("arm", "v7"), "i386": ("386", None),
             "riscv64": ("riscv64", None), "s390x": ("s390x", None)}
FILES = ["crc8-table", "LICENSE", "THIRD-PARTY-NOTICES"]
INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"


def platform(architecture):
    name, variant = PLATFORMS[architecture]
    return {"architecture": name, "os": "linux", **({"variant": variant} if variant else {})}


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def descriptor(media_type, data, **extra):
    return {"mediaType": media_type, "digest": f"sha256:{hashlib.sha256(data).hexdigest()}", "size": len(data), **extra}


def write(folder, version, epoch, layers):
    """The layout in FOLDER of LAYERS, (Debian architecture, gzipped tar of FILES, the tar's SHA-256)."""
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
    blobs, manifests = [], []
    for architecture, layer, diff_id in layers:
        config = canonical({**platform(architecture), "created": created, "config": {"Entrypoint": ["/crc8-table"]},
                            "rootfs": {"type": "layers", "diff_ids": [f"sha256:{diff_id}"]}})
        manifest = canonical({"schemaVersion": 2, "mediaType": MANIFEST,
                              "config": descriptor("application/vnd.oci.image.config.v1+json", config),
                              "layers": [descriptor("application/vnd.oci.image.layer.v1.tar+gzip", layer)],
                              "annotations": {"org.opencontainers.image.version": version,
                                              "org.opencontainers.image.created": created}})
        blobs += [layer, config, manifest]
        manifests.append(descriptor(MANIFEST, manifest, platform=platform(architecture)))
    index = canonical({"schemaVersion": 2, "mediaType": INDEX, "manifests": manifests})
    (folder / "blobs" / "sha256").mkdir(parents=True)
    for blob in [*blobs, index]:
        (folder / "blobs" / "sha256" / hashlib.sha256(blob).hexdigest()).write_bytes(blob)
    (folder / "oci-layout").write_bytes(canonical({"imageLayoutVersion": "1.0.0"}))
    name = {"org.opencontainers.image.ref.name": f"crc8-table:{version}"}
    (folder / "index.json").write_bytes(canonical({"schemaVersion": 2, "mediaType": INDEX,
                                                   "manifests": [descriptor(INDEX, index, annotations=name)]}))
