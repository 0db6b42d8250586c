#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/rebuild.py --keyring FILE [--vary] [--timeout SECONDS] [--debs DIR | --root ROOT.tar]
                          RELEASE_DIR
       release/rebuild.py --requirements

Makes the release in RELEASE_DIR again from its record, as an ordinary
user, and compares every file with the folder's, byte for byte.

It reads nothing of the folder but SHA256SUMS and SHA256SUMS.asc before
gpgv has accepted the signature by a key of FILE; then every file must have
its sum. The record (crc8-table-LABEL.buildinfo) names every package of the
clean Debian 12 root that built the release, at its version. The rebuild
takes a root of exactly those: from its cache, --debs, --root, or made by
mmdebstrap from the machine's apt sources; a version found in none is
refused by name. The release's own build runs in it, sealed and bounded, as
hostile code: every file that it makes must be the folder's, byte for byte;
diffoscope, sealed too, says where one differs. Its last line, and its exit
status, 0, say that every file came out identical.

  --keyring FILE  the keyring, or armoured public keys, of the signer
  --vary          rebuild under other conditions than the release's: umask
                  077, another time zone, locale and host name, one build
                  job, a clock 12 days ahead and a deeper folder
  --timeout SECONDS
                  stop the build after SECONDS (3600)
  --debs DIR      take the record's packages from the .deb files of DIR and
                  the folders in it (a local mirror, or what a release
                  kept), and the musl source package from there, if it is
  --root ROOT.tar take the root that `debootsnap --buildinfo RECORD ROOT.tar`
                  made from the snapshot archive (to rebuild an old release)
  --requirements  print the Debian packages that it needs, one a line

It writes only into a temporary folder and ~/.cache/crc8-table
(XDG_CACHE_HOME), which keeps the last two roots and the source packages.
"""

import argparse
import functools
import os
import shutil
import sys
import tempfile
from pathlib import Path

import project
import record
import root
import sandbox
import signed
from tools import Refused, main as tool_main, safe, sha256

# What --vary changes: the environment, with a clock of faketime's library, the host name, the folder.
VARIED = ({"TZ": "Pacific/Kiritimati", "LC_ALL": "C.UTF-8", "FAKETIME": "+12d", "LD_PRELOAD":
           "/tmp/faketime/libfaketime.so.1"}, "another-builder", "/work/a/much/deeper/folder/for/a/rebuild",
          [(Path("/usr/lib/x86_64-linux-gnu/faketime"), "/tmp/faketime")])
DIFFOSCOPE_TIME = 600
REPORT = 1 << 20  # bytes of diffoscope's report


def root_of(packages, args, work, record_name, apt):
    """A root of exactly PACKAGES, from where the user said."""
    if args.root:
        print(f"root: unpacking {args.root}", flush=True)
        return root.keep(Path(args.root).absolute(), packages)
    if found := root.cached(packages):
        return found
    wanted = sorted(root.normal(packages))
    if args.debs:
        debs = root.debs_in(args.debs)
        lacking = [item for item in wanted if item not in debs]
    else:
        lacking = sorted(set(wanted) - root.normal(apt().have(packages)))
    pins = [f"{name}:{architecture}={version}" for name, architecture, version in lacking or wanted]
    if lacking:
        raise Refused(f"{args.debs or 'the apt sources'} lack these packages that the record names:", *pins,
                      f"fetch them into a folder that you give with --debs: apt-get download {' '.join(pins)}",
                      f"or make a root of the record from the snapshot archive, and give --root ROOT.tar: "
                      f"debootsnap --buildinfo {record_name} ROOT.tar")
    if not args.debs:
        (work / "debs").mkdir()
        apt()("apt-get", "download", "--", *pins, cwd=work / "debs")
        debs = root.debs_in(work / "debs")
    return root.debs_root(packages, [debs[item] for item in wanted], work)


def musl_source(info, args, apt, given):
    """The musl source package that the record names by its .dsc's SHA-256 in GIVEN: from --debs, or apt."""
    digest, _, name = record.field(info, "Musl-Source", r"[0-9a-f]{64} [0-9]+ musl_[0-9A-Za-z.+~-]+\.dsc").split()
    version = name.removeprefix("musl_").removesuffix(".dsc")
    for dsc in Path(args.debs).rglob(name) if args.debs else []:
        if root.whole(dsc) and sha256(dsc) == digest:
            return root.copy_source(dsc, given)
    try:
        dsc = root.musl_source(apt(), version, given)
    except Refused as refusal:
        raise Refused(f"the apt sources{' and ' + args.debs if args.debs else ''} lack the musl source package {name} "
                      "that the record names; fetch it into a folder that you give with --debs: apt-get source --download-only "
                      f"musl={version}, or: debsnap musl {version}", *refusal.args) from None
    if sha256(dsc) != digest:
        raise Refused(f"the apt sources' {name} is not the one whose SHA-256 the record gives")
    return dsc


def given_folder(copies, label, info, args, work, apt):
    """What the build is given: the record as its facts, the source tarball, the musl source package, and
    the Windows download of a release whose program is signed, for its signature."""
    given = work / "given"
    given.mkdir()
    shutil.copyfile(copies / f"{project.NAME}-{label}.buildinfo", given / "facts")
    shutil.copyfile(copies / f"{project.NAME}-{label}.tar.gz", given / f"{project.NAME}-{label}.tar.gz")
    musl_source(info, args, apt, given)
    if "Authenticode-Certificate" in info:
        windows = project.archive_name(label, next(target for target in project.targets() if target.windows))
        shutil.copyfile(copies / windows, given / windows)
    return given


def built(names, work):
    """The SHA-256 of each of NAMES as the build made it into WORK/built; refused by name where it made none,
    or a link, a folder or another kind of file in its place."""
    wrong = [name for name in names if (work / "built" / name).is_symlink() or not (work / "built" / name).is_file()]
    if wrong:
        raise Refused("the build made none of these files of the release, or a link, a folder or a device in its "
                      "place:", *wrong)
    return {name: sha256(work / "built" / name) for name in names}


def explain(copy, made):
    """diffoscope's account of how the build's file MADE differs from the folder's COPY, sealed and bounded."""
    options = sandbox.words([(copy.parent, "/folder"), (made.parent, "/built")])
    done = sandbox.run(options, ["diffoscope", "--text", "-", "--max-report-size", REPORT, "--max-text-report-size",
                                 REPORT, f"/folder/{copy.name}", f"/built/{made.name}"], DIFFOSCOPE_TIME)
    said = done.stdout.decode(errors="replace").splitlines()[:60]
    return said if done.returncode is not None else [f"diffoscope ran past {DIFFOSCOPE_TIME} s, and was stopped"]


def rebuild(args):
    if os.geteuid() == 0:
        raise Refused("run it as an ordinary user: nothing of a rebuild needs root")
    with tempfile.TemporaryDirectory(prefix="crc8-table-rebuild.") as temporary:
        work = Path(temporary)
        work.chmod(0o755)  # mmdebstrap reads its repository as another user of its namespace
        copies = work / "folder"
        copies.mkdir()
        label, names, _ = signed.authenticate(args.dir, args.keyring, copies)
        record_name = f"{project.NAME}-{label}.buildinfo"
        info = record.read(copies / record_name)
        packages = record.packages(info)
        print(f"rebuild: crc8-table {label}, authenticated; its record names {len(packages)} packages", flush=True)
        apt = functools.cache(lambda: root.Apt(work / "apt", [architecture for _, architecture, _ in packages]))
        given = given_folder(copies, label, info, args, work, apt)
        place = root_of(packages, args, work, record_name, apt)
        names.append(project.SUMS)
        size = 2 * sum((copies / name).stat().st_size for name in names) + (16 << 20)
        print(f"rebuild: the build, sealed, at most {args.timeout} s and {size >> 20} MiB of files", flush=True)
        root.build(place, given, work / "built", 1 if args.vary else os.cpu_count() or 1,
                   VARIED if args.vary else None, args.timeout, size)
        made = built(names, work)
        differ = [name for name in names if made[name] != sha256(copies / name)]
        for name in differ:
            print(f"rebuild: {name} differs from the folder's", *map(safe, explain(copies / name, work / "built" / name)),
                  sep="\n  ", flush=True)
        if differ:
            raise Refused(f"{len(differ)} of the release's files came out otherwise: {' '.join(differ)}")
        print(f"rebuild: every file of crc8-table {label} came out identical ({len(names)} files)")
    return 0


def main(argv):
    usage = __doc__.split("\n\n", maxsplit=1)[0].removeprefix("usage: ")
    parser = argparse.ArgumentParser(prog="release/rebuild.py", usage=usage)
    parser.add_argument("--keyring")
    parser.add_argument("--vary", action="store_true")
    parser.add_argument("--timeout", metavar="SECONDS", type=int, default=3600)
    roots = parser.add_mutually_exclusive_group()
    roots.add_argument("--debs", metavar="DIR")
    roots.add_argument("--root", metavar="ROOT.tar")
    parser.add_argument("--requirements", action="store_true")
    parser.add_argument("dir", nargs="?")
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(project.requirements("rebuild")))
        return 0
    if not args.keyring or not args.dir:
        parser.error("give the signer's key with --keyring FILE, and the release folder")
    if args.timeout <= 0:
        parser.error("give --timeout a number of seconds above 0")
    return tool_main("rebuild", rebuild, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
