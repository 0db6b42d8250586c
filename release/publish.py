#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/publish.py --keyring FILE --sign KEYID --url URL REPO RELEASE_DIR...
       release/publish.py --requirements

Publishes the packages of each release folder RELEASE_DIR into the static
folder REPO, for a web server to serve at URL, beside every release that
REPO holds already:

  deb/            an apt repository of every .deb, each byte for byte the
                  release's: Packages of each architecture and the Release
                  file of the suite stable, signed by KEYID (InRelease and
                  Release.gpg)
  rpm/            an rpm repository of every .rpm, each a copy of the
                  release's signed by KEYID with rpmsign, its metadata by
                  createrepo_c, signed by KEYID (repodata/repomd.xml.asc)
  crc8-table.sources, crc8-table.repo
                  the repository for apt (deb822, Signed-By the key in
                  /etc/apt/keyrings), and for dnf and zypper
  crc8-table.gpg, crc8-table.asc
                  the public key of KEYID, binary and armoured
  releases/       the SHA256SUMS of each release published

Each folder is authenticated as the checker does (release/signed.py): gpgv
must accept its signature by a key of FILE, and every file its sum, before
anything else of it is read; only what was then copied out is published. A
folder published before changes nothing that a client reads; a release or a
package that REPO holds with other bytes is refused, by name.

  --requirements  print the Debian packages that it needs, one a line
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

import cache
import project
import signed
from tools import Refused, main as tool_main, output, run

SUITE, KEYRING = "stable", "/etc/apt/keyrings/crc8-table.gpg"
POOL = "pool/main/c/crc8-table"


def header(path):
    """What rpmsign leaves of an .rpm as it was: the digests of its header and of its payload."""
    return output("rpm", "-qp", "--nosignature", "--queryformat", "%{SHA256HEADER} %{PAYLOADDIGEST}", path)


def placed(copy, repo):
    """Where the release's package COPY goes in REPO, by its name, version and architecture, and what of it a
    package there must have the same: a .deb's bytes, an .rpm's header and payload (REPO's is signed)."""
    if copy.suffix == ".deb":
        name = output("dpkg-deb", "--show", "--showformat", "${Package}_${Version}_${Architecture}.deb", copy)
        return repo / "deb" / POOL / name, Path.read_bytes
    name = output("rpm", "-qp", "--nosignature", "--queryformat", "%{NVRA}.rpm", copy)
    return repo / "rpm" / "Packages" / name, header


def new_packages(releases, repo):
    """The packages of RELEASES that REPO lacks, by their places in it; refused, before any is placed, if REPO
    or another of RELEASES holds one with other bytes."""
    places, new = {}, {}
    for _, copies, names in releases:
        for copy in (copies / name for name in names if name.endswith((".deb", ".rpm"))):
            place, kept = placed(copy, repo)
            if place.exists() and kept(place) != kept(copy):
                raise Refused(f"{repo} holds {place.name} with other bytes")
            if place in places and kept(places[place]) != kept(copy):
                raise Refused(f"two of the releases given hold {place.name} with other bytes")
            places[place] = copy
            if not place.exists():
                new[place] = copy
    return new


def signed_rpm(copy, key, signed):
    """A copy of the release's .rpm COPY as SIGNED, signed by KEY."""
    shutil.copyfile(copy, signed)
    run("rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", f"_gpg_name {key}", "--addsign", signed)
    if header(signed) != header(copy):
        raise Refused(f"rpmsign changed more of {copy.name} than its signature")
    return signed


def put(path, place):
    """PATH copied to PLACE whole or not at all: a publish stopped midway leaves no part of a package there."""
    part = place.with_name(f".{place.name}.part")
    shutil.copyfile(path, part)
    os.replace(part, place)


def sign(key, path, name, clear=False):
    """PATH signed by KEY into the file NAME beside it: an armoured detached signature, or PATH clear-signed."""
    run("gpg", "--batch", "--yes", "--local-user", key, "--clearsign" if clear else "--detach-sign", "--armor",
        "--output", path.with_name(name), path)


def write_apt(repo, key):
    """The Packages of each architecture, and the suite's Release, signed."""
    suite = repo / "deb" / "dists" / SUITE
    architectures = sorted({target.deb for target in project.targets() if target.deb})
    for architecture in architectures:
        (suite / "main" / f"binary-{architecture}").mkdir(parents=True, exist_ok=True)
        (suite / "main" / f"binary-{architecture}" / "Packages").write_text(
            output("apt-ftparchive", "--arch", architecture, "packages", POOL, cwd=repo / "deb"))
    fields = {"Origin": project.NAME, "Label": project.NAME, "Suite": SUITE, "Codename": SUITE,
              "Architectures": " ".join(architectures), "Components": "main",
              "Description": f"{project.NAME}'s packages for Debian and its derivatives"}
    options = [word for name, value in fields.items() for word in ("-o", f"APT::FTPArchive::Release::{name}={value}")]
    # Release sums the Packages files, and not the Release of the publish before, which is in the folder
    options += ["-o", "APT::FTPArchive::Release::Default-Patterns=false",
                "-o", "APT::FTPArchive::Release::Patterns::=Packages"]
    release = output("apt-ftparchive", *options, "release", f"dists/{SUITE}", cwd=repo / "deb")
    (suite / "Release").write_text(release)
    sign(key, suite / "Release", "InRelease", clear=True)
    sign(key, suite / "Release", "Release.gpg")


def write_rpm(repo, key):
    run("createrepo_c", "--quiet", "--no-database", "--simple-md-filenames", repo / "rpm")
    sign(key, repo / "rpm" / "repodata" / "repomd.xml", "repomd.xml.asc")


def write_top(repo, key, url):
    """What a user takes from REPO's top: the repository for apt, dnf and zypper, and the key."""
    (repo / "crc8-table.sources").write_text(
        f"Types: deb\nURIs: {url}/deb\nSuites: {SUITE}\nComponents: main\nSigned-By: {KEYRING}\n")
    (repo / "crc8-table.repo").write_text(
        f"[crc8-table]\nname=crc8-table\nbaseurl={url}/rpm\ntype=rpm-md\nenabled=1\nautorefresh=1\nmetadata_expire=6h\n"
        f"skip_if_unavailable=False\ngpgcheck=1\nrepo_gpgcheck=1\ngpgkey={url}/crc8-table.asc\n")
    (repo / "crc8-table.gpg").write_bytes(run("gpg", "--batch", "--export", key).stdout)
    (repo / "crc8-table.asc").write_bytes(run("gpg", "--batch", "--armor", "--export", key).stdout)


def publish(args):
    url = args.url.rstrip("/")
    if not re.fullmatch(r"https?://[!#-~]+", url):
        raise Refused(f"--url {url} is no http or https URL")
    repo = Path(args.repo).absolute()
    for folder in ("releases", f"deb/{POOL}", "rpm/Packages"):
        (repo / folder).mkdir(parents=True, exist_ok=True)
    if not cache.hold(repo, exclusive=True):
        raise Refused(f"another publish into {repo} is running")
    listed = output("gpg", "--batch", "--with-colons", "--list-secret-keys", "--", args.sign).splitlines()
    key = next(line.split(":")[9] for line in listed if line.startswith("fpr:"))
    with tempfile.TemporaryDirectory(prefix="crc8-table-publish.") as temporary:
        new = []
        for number, folder in enumerate(args.release_dirs):
            copies = Path(temporary) / str(number)
            copies.mkdir()
            label, names, _ = signed.authenticate(folder, args.keyring, copies)
            published = repo / "releases" / f"{project.NAME}-{label}.{project.SUMS}"
            if published.exists() and published.read_bytes() != (copies / project.SUMS).read_bytes():
                raise Refused(f"{repo} holds crc8-table {label} with other bytes")
            if not published.exists():
                new.append((label, copies, names))
        packages = new_packages(new, repo)  # each checked, and each .rpm signed, before any is placed
        packages.update({place: signed_rpm(copy, key, Path(temporary) / place.name)
                         for place, copy in packages.items() if place.suffix == ".rpm"})
        for place, path in packages.items():
            put(path, place)
        if new:
            write_apt(repo, key)
            write_rpm(repo, key)
            write_top(repo, key, url)
        for label, copies, _ in new:  # last: a publish stopped midway is made again whole
            shutil.copyfile(copies / project.SUMS, repo / "releases" / f"{project.NAME}-{label}.{project.SUMS}")
            print(f"publish: crc8-table {label} is in {repo}")
    if not new:
        print(f"publish: {repo} holds every release given already; nothing changed")
    return 0


def main(argv):
    usage = __doc__.split("\n\n", maxsplit=1)[0].removeprefix("usage: ")
    parser = argparse.ArgumentParser(prog="release/publish.py", usage=usage)
    for option in ("--keyring", "--sign", "--url"):
        parser.add_argument(option)
    parser.add_argument("--requirements", action="store_true")
    parser.add_argument("repo", nargs="?")
    parser.add_argument("release_dirs", nargs="*")
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(project.requirements("publish")))
        return 0
    if not (args.keyring and args.sign and args.url and args.repo and args.release_dirs):
        parser.error("give --keyring FILE, --sign KEYID, --url URL, the repository and a release folder")
    return tool_main("publish", publish, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
