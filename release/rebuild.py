#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/rebuild.py --keyring FILE [--vary] [--debs DIR | --root ROOT.tar] RELEASE_DIR
       release/rebuild.py --requirements

Makes the release in RELEASE_DIR again from its record, as an ordinary
user, and compares every file with the folder's, byte for byte.

It reads nothing of the folder but SHA256SUMS and SHA256SUMS.asc before
gpgv has accepted the signature by a key of FILE; then every file must have
its sum. The record (crc8-table-LABEL.buildinfo) names every package of the
clean Debian 12 root that built the release, at its version. The rebuild
takes a root of exactly those: from its cache, --debs, --root, or made by
mmdebstrap from the machine's apt sources; a version found in none is
refused by name. The release's own build runs in it, sealed, and every file
must come out identical; diffoscope says where one differs.

  --keyring FILE  the keyring, or armoured public keys, of the signer
  --vary          rebuild under other conditions than the release's: umask
                  077, another time zone, locale and host name, one build
                  job, a clock 12 days ahead and a deeper folder
  --debs DIR      take the record's packages from the .deb files of DIR (a
                  local mirror, or what a release kept), and the musl source
                  package from DIR, if it is there
  --root ROOT.tar take the root that `debootsnap --buildinfo RECORD ROOT.tar`
                  made from the snapshot archive (to rebuild an old release)
  --requirements  print the Debian packages that it needs, one a line

It writes only into a temporary folder and ~/.cache/crc8-table
(XDG_CACHE_HOME), which keeps the last two roots and the source packages.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import project
import record
import root
import signed

VARIED = ({"TZ": "Pacific/Kiritimati", "LC_ALL": "C.UTF-8", "FAKETIME": "+12d", "LD_PRELOAD":
           "/tmp/faketime/libfaketime.so.1"}, "another-builder", "/work/a/much/deeper/folder/for/a/rebuild")
FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime")


def root_of(packages, args, work, record_name):
    """A root of exactly PACKAGES, from where the user said."""
    if args.root:
        print(f"root: unpacking {args.root}", flush=True)
        return root.keep(Path(args.root).absolute(), packages)
    found = root.cached(packages)
    if found:
        return found
    def pins(items):
        return [f"{name}:{architecture}={version}" for name, architecture, version in items]

    if args.debs:
        lacking = sorted(root.normal(packages) - root.normal(root.deb_versions(Path(args.debs))))
        fetch = " ".join(pins(lacking))
        where, advice = f"{args.debs} has no .deb of", f"fetch them into it with: apt-get download {fetch}"
    else:
        apt = root.Apt(work / "apt", [architecture for _, architecture, _ in packages])
        lacking = sorted(root.normal(packages) - root.normal(apt.have(packages)))
        where, advice = "the machine's apt sources no longer have", "or give a folder of them with --debs"
    if lacking:
        raise root.Refused(f"{where} these packages that the record names:",
                           *(f"{name}:{architecture} (= {version})" for name, architecture, version in lacking),
                           advice, f"or make a root of the record from the snapshot archive: "
                           f"debootsnap --buildinfo {record_name} ROOT.tar, and give --root ROOT.tar")
    if not args.debs:
        (work / "debs").mkdir()
        apt("apt-get", "download", "--", *pins(packages), cwd=work / "debs")
    return root.debs_root(packages, Path(args.debs or work / "debs"), work)


def given_folder(copies, label, info, args, work):
    """What the build is given: the record as its facts, the source
    tarball, the musl source package, and the Windows program's signature."""
    given = work / "given"
    given.mkdir()
    (given / "facts").write_bytes((copies / f"{project.NAME}-{label}.buildinfo").read_bytes())
    (given / f"{project.NAME}-{label}.tar.gz").write_bytes((copies / f"{project.NAME}-{label}.tar.gz").read_bytes())
    digest, _, name = info["Musl-Source"].split()
    places = [Path(args.debs)] if args.debs else []
    dsc = next((place / name for place in places + [root.cache() / "sources"] if (place / name).is_file()), None)
    if dsc is None or hashlib.sha256(dsc.read_bytes()).hexdigest() != digest:
        dsc = root.musl_source(root.Apt(work / "source-apt"), name.removeprefix("musl_").removesuffix(".dsc"))
    root.copy_source(dsc, given)
    if "Authenticode-Certificate" in info:
        target = next(target for target in project.targets() if target.windows)
        with zipfile.ZipFile(copies / project.archive_name(label, target)) as archive:
            member = next(name for name in archive.namelist() if name.endswith("/crc8-table.exe"))
            (work / "signed.exe").write_bytes(archive.read(member))
        root.run("osslsigncode", "extract-signature", "-pem", "-in", work / "signed.exe",
                 "-out", given / "authenticode.pem")
    return given


def rebuild(args):
    if os.geteuid() == 0:
        raise root.Refused("run it as an ordinary user: nothing of a rebuild needs root")
    with tempfile.TemporaryDirectory(prefix="crc8-table-rebuild.") as temporary:
        work = Path(temporary)
        work.chmod(0o755)  # mmdebstrap reads its repository as another user of its namespace
        copies, out = work / "folder", work / "out"
        copies.mkdir()
        out.mkdir()
        try:
            label, names, _ = signed.authenticate(args.dir, args.keyring, copies)
        except signed.Refused as refusal:
            raise root.Refused(*refusal.args[1:]) from None
        record_name = f"{project.NAME}-{label}.buildinfo"
        info = record.read((copies / record_name).read_bytes())
        packages = record.packages(info)
        print(f"rebuild: crc8-table {label}, authenticated; its record names {len(packages)} packages", flush=True)
        place = root_of(packages, args, work, record_name)
        given = given_folder(copies, label, info, args, work)
        if args.vary:
            root.build(place, given, out, 1, VARIED, [(FAKETIME, "/tmp/faketime")])
        else:
            root.build(place, given, out, os.cpu_count() or 1)
        differ = [name for name in names + [project.SUMS]
                  if not (out / name).is_file() or (out / name).read_bytes() != (copies / name).read_bytes()]
        for name in differ:
            print(f"rebuild: {name} differs from the folder's", flush=True)
            if (out / name).is_file():
                said = subprocess.run(["diffoscope", "--text", "-", copies / name, out / name],
                                      capture_output=True, text=True, check=False).stdout.splitlines()
                print("\n".join(said[:60]), flush=True)
        if differ:
            raise root.Refused(f"{len(differ)} of the release's files came out otherwise: {' '.join(differ)}")
        print(f"rebuild: every file of crc8-table {label} came out identical ({len(names) + 1} files)")


def main(argv):
    usage = __doc__.split("\n\n", maxsplit=1)[0].removeprefix("usage: ")
    parser = argparse.ArgumentParser(prog="release/rebuild.py", usage=usage)
    parser.add_argument("--keyring")
    parser.add_argument("--vary", action="store_true")
    parser.add_argument("--debs", metavar="DIR")
    parser.add_argument("--root", metavar="ROOT.tar")
    parser.add_argument("--requirements", action="store_true")
    parser.add_argument("dir", nargs="?")
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(project.requirements("rebuild")))
        return 0
    if not args.keyring or not args.dir:
        parser.error("give the signer's key with --keyring FILE, and the release folder")
    if args.debs and args.root:
        parser.error("give --debs or --root, not both")
    try:
        rebuild(args)
    except root.Refused as refusal:
        print("rebuild: " + "\n  ".join(map(str, refusal.args)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
