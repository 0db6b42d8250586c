# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The snapshot's container image, as the tools that read one take it, all
rootless: skopeo inspects the image of each platform and copies it out,
umoci unpacks it and its program prints the table under its emulator;
podman loads the image and runs the host's; and skopeo refuses the image
once one byte of one of its blobs is changed."""

import json
import os

import pytest

import cilib
import image
import project

LINUX = [target for target in project.targets() if target.deb]


def reference(snapshot):
    return f"oci-archive:{image_file(snapshot)}:crc8-table:{project.version()}"


def image_file(snapshot):
    return snapshot.dist / f"{project.NAME}-{cilib.label(snapshot.dist)}-oci.tar"


@pytest.mark.parametrize("target", LINUX, ids=[target.preset for target in LINUX])
def test_each_platform_is_inspected_unpacked_and_run(snapshot, tmp_path, target):
    platform = image.platform(target.deb)
    options = ["--override-os", "linux", "--override-arch", platform["architecture"]]
    if "variant" in platform:
        options += ["--override-variant", platform["variant"]]
    config = json.loads(cilib.run(["skopeo", "inspect", *options, "--config", reference(snapshot)]).stdout)
    assert (config["architecture"], config.get("variant"), config["config"]["Entrypoint"]) == (
        platform["architecture"], platform.get("variant"), ["/crc8-table"])
    cilib.run(["skopeo", "copy", "--quiet", *options, reference(snapshot), f"oci:{tmp_path / 'layout'}:it"])
    cilib.run(["umoci", "unpack", "--rootless", "--image", f"{tmp_path / 'layout'}:it", tmp_path / "bundle"])
    program = tmp_path / "bundle" / "rootfs" / "crc8-table"
    run = [target.emulator, program] if target.emulator else [program]
    assert cilib.run(run).out == project.GOLDEN_TABLE.read_bytes()


def test_podman_loads_the_image_and_runs_the_hosts(snapshot, tmp_path):
    with cilib.short_folder("podman") as runtime:
        podman_runs_the_hosts(snapshot, tmp_path, runtime)


def podman_runs_the_hosts(snapshot, tmp_path, runtime):
    # a store of this test's own, so that nothing is left behind
    podman = ["podman", "--root", tmp_path / "storage", "--runroot", runtime / "storage", "--storage-driver", "vfs",
              "--cgroup-manager", "cgroupfs", "--runtime", "runc"]
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    try:
        cilib.run([*podman, "load", "--quiet", "-i", image_file(snapshot)], env=env)
        table = cilib.run([*podman, "run", "--rm", "--network", "none", f"localhost/crc8-table:{project.version()}"],
                          env=env).out
        assert table == project.GOLDEN_TABLE.read_bytes()
    finally:
        cilib.run([*podman, "system", "reset", "--force"], env=env, ok=range(256))


def test_skopeo_refuses_an_image_with_a_changed_blob(snapshot, tmp_path):
    layout = tmp_path / "changed"
    layout.mkdir()
    cilib.run(["tar", "-xf", image_file(snapshot), "-C", layout])
    # one byte of each layer (the blobs of more than 10 KiB, each a program)
    for blob in (layout / "blobs" / "sha256").iterdir():
        if blob.stat().st_size > 10 * 1024:
            data = bytearray(blob.read_bytes())
            data[100] ^= 0x01
            blob.write_bytes(bytes(data))
    done = cilib.run(["skopeo", "copy", "--quiet", "--override-arch", "amd64",
                      f"oci:{layout}:crc8-table:{project.version()}", f"dir:{tmp_path / 'copied'}"], ok=range(1, 256))
    assert "digest" in done.stderr.lower(), done.stderr
