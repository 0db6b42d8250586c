# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Clean roots of Debian, made by mmdebstrap from the machine's own apt
sources, without root: a tar of one, kept in the cache while its suite's
signed index stays the same."""

import hashlib
import os
import urllib.request

import cache
import runner
from debian_archive import source_uri


def mmdebstrap(suite, out, sources, variant, packages=(), hooks=(), options=(), log=None, timeout=1800):
    """Makes OUT, a tar of a clean root of the Debian SUITE from SOURCES (an
    apt source's URI, or a file of sources), by mmdebstrap: of its VARIANT,
    with PACKAGES, its HOOKS (of those that it brings) and its OPTIONS;
    without root (--mode=unshare), or as root in its root mode."""
    mode = "root" if os.geteuid() == 0 else "unshare"
    runner.run(["mmdebstrap", f"--mode={mode}", f"--variant={variant}", "--format=tar",
                *(f"--hook-dir=/usr/share/mmdebstrap/hooks/{hook}" for hook in hooks), *options,
                *([f"--include={','.join(packages)}"] if packages else []), suite, out, sources],
               log=log, timeout=timeout)


def root_tarball(suite, variant="essential", packages=()):
    """A clean root of the Debian SUITE of mmdebstrap's VARIANT, with
    PACKAGES, made without root (mmdebstrap --mode=unshare; as root, its
    root mode) from the machine's own apt source, kept in the cache while
    the suite's signed index stays the same. /usr is merged by links where
    the suite merges it (mmdebstrap's maybe-merged-usr hook: Debian 11's
    archive has no usr-is-merged package, and its root keeps /usr apart)."""
    uri = source_uri(suite).rstrip("/")
    with urllib.request.urlopen(f"{uri}/dists/{suite}/InRelease", timeout=120) as answer:
        index = answer.read()
    name = "-".join([suite, variant, *packages])
    roots = cache.folder() / "roots"
    tarball = roots / f"{name}-{hashlib.sha256(index).hexdigest()[:16]}.tar"
    if not cache.intact(tarball):
        roots.mkdir(parents=True, exist_ok=True)
        for old in roots.glob(f"{name}-*.tar"):
            cache.remove(old)
        made = roots / f".{tarball.name}.{os.getpid()}"
        try:
            mmdebstrap(suite, made, uri, variant, packages, hooks=["maybe-merged-usr"])
            cache.keep(made, tarball)
        finally:
            made.unlink(missing_ok=True)
    return tarball
