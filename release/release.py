#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/release.py [--snapshot] [--sign KEYID] [--authenticode CERT KEY] [WORK_DIR]
       release/release.py --requirements

Makes a release of crc8-table from the commit checked out, as an ordinary
user, in a clean Debian 12 root of its own (release/root.py): the source
tarball by git archive; from it alone, every download, package, the table,
the image, the record and the bill (release/build.py), and SHA256SUMS. It
checks the folder as release/check.py checks a downloaded one, and only then
signs SHA256SUMS. Any failure stops it and names its step, unsigned.

  WORK_DIR        where it works (default: build-release in the checkout);
                  the release is in WORK_DIR/dist
  --snapshot      any commit will do, and every file is named
                  VERSION-snapshot-COMMIT; without it the commit must carry
                  the annotated tag vVERSION
  --sign KEYID    sign SHA256SUMS with that key of your gpg
  --authenticode CERT KEY
                  sign the Windows program (Authenticode, osslsigncode) by
                  the code-signing certificate CERT and its private key KEY,
                  PEM files (CERT holds the certificate first, then its chain
                  up to its root); an encrypted key's passphrase is read from
                  standard input. The signature is dated by the commit
  --requirements  print the Debian packages that the machine needs, one a
                  line (the root's own are release/packages' release-build)

The root (mmdebstrap --mode=unshare, from the machine's apt sources) is kept
in ~/.cache/crc8-table (XDG_CACHE_HOME) by what it holds, with its .deb
files and the musl source package.
"""

import argparse
import os
import shutil
import sys
from pathlib import Path

import cache
import check
import project
import root
from tools import Refused, main as tool_main, output, run, sha256

MARK = ".crc8-table-release"  # what says that a work folder is a release's, and is locked while one runs


def git(*arguments):
    return output("git", "-C", project.PROJECT_DIR, *arguments).strip()


def facts(args):
    """The release's facts, as its record will name them."""
    version, commit = project.version(), git("rev-parse", "HEAD")
    if git("status", "--porcelain", "--untracked-files=no"):
        raise Refused("the checkout has uncommitted changes: a release is made of a commit alone")
    info = {"Version": version, "Environment": f'SOURCE_DATE_EPOCH="{git("log", "-1", "--format=%ct")}"',
            "Commit": commit}
    tag = f"v{version}"
    if args.snapshot:
        # Its packages' version sorts after the release that the commit follows, and before the next.
        released = run("git", "-C", project.PROJECT_DIR, "merge-base", "--is-ancestor", tag, commit, ok=None)
        info["Snapshot"] = f"{version}-snapshot-{commit[:12]}"
        info["Snapshot-Version"] = project.snapshot_version(version, released.returncode == 0,
                                                            info["Environment"].split('"')[1], commit)
    elif (git("for-each-ref", "--format=%(objecttype)", f"refs/tags/{tag}") != "tag"
          or git("rev-parse", f"{tag}^{{commit}}") != commit):
        raise Refused(f"the commit {commit[:12]} does not carry the annotated tag {tag}; "
                           "tag it, or make a --snapshot")
    else:
        info["Tag"] = tag
    if args.sign:
        listed = output("gpg", "--batch", "--with-colons", "--list-secret-keys", "--", args.sign)
        info["Signing-Key"] = next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))
    if args.authenticode:
        info["Authenticode-Certificate"] = code_signing_certificate(args.authenticode[0])
    return info


def code_signing_certificate(path):
    """The SHA-256 of the certificate that PATH holds first, which must come with its chain up to its root: the
    signature carries them all, and the release's own check verifies it against them."""
    run("openssl", "verify", "-CAfile", path, path, refusal=f"{path} does not hold the certificate with its chain "
        "up to its root, which the signature must carry for its check")
    said = output("openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256")
    return said.split("=", 1)[1].strip().replace(":", "").lower()


def work_folder(path):
    """The work folder PATH, emptied but for its mark, which this run holds: refused where it holds files that
    no release made, or where a release that is running holds it."""
    if path.exists() and any(path.iterdir()) and not (path / MARK).exists():
        raise Refused(f"{path} holds files that no release made; give an empty or new folder")
    path.mkdir(parents=True, exist_ok=True)
    (path / MARK).touch()
    if not cache.hold(path / MARK, exclusive=True):
        raise Refused(f"{path} is the work folder of a release that is running; give another")
    for entry in path.iterdir():
        if entry.name != MARK:
            cache.remove(entry)
    for name in ("given", "dist"):
        (path / name).mkdir()
    return path


def release(args):
    if os.geteuid() == 0:
        raise Refused("run it as an ordinary user: nothing of a release needs root")
    work = work_folder(Path(args.work_dir or project.PROJECT_DIR / "build-release").absolute())
    info = facts(args)
    place, apt = root.release_root(work)
    given, dist, label = work / "given", work / "dist", info.get("Snapshot", info["Version"])
    musl = next(version for name, architecture, version in root.status_packages(place)
                if name == "musl-dev" and architecture == root.native())
    dsc = root.musl_source(apt, musl, given)
    info["Musl-Source"] = f"{sha256(dsc)} {dsc.stat().st_size} {dsc.name}"
    (given / "facts").write_text("".join(f"{key}: {value}\n" for key, value in info.items()))
    print(f"--> source-tarball: {project.NAME}-{label}.tar.gz, by git archive in the root", flush=True)
    script = ["sh", "/repo/release/source-tarball.sh", info["Commit"], f"{project.NAME}-{info['Version']}",
              f"/out/{project.NAME}-{label}.tar.gz"]
    root.sealed(place, script, given, [(project.PROJECT_DIR, "/repo")], cwd="/repo")
    passphrase = None
    try:
        if args.authenticode:  # the key is for the build alone, and removed after it
            shutil.copyfile(args.authenticode[0], given / "authenticode-cert.pem")
            (given / "authenticode-key.pem").touch(mode=0o600)
            shutil.copyfile(args.authenticode[1], given / "authenticode-key.pem")
            if "ENCRYPTED" in (given / "authenticode-key.pem").read_text():
                passphrase = sys.stdin.buffer.readline()
        root.build(place, given, dist, os.cpu_count() or 1, passphrase=passphrase)
    finally:
        (given / "authenticode-key.pem").unlink(missing_ok=True)
    print("--> check: the folder, as a downloaded one is checked", flush=True)
    if check.check_folder(dist, label) != 0:
        (dist / project.SUMS).unlink()
        raise Refused("the release's own check failed; nothing is signed, and SHA256SUMS is removed")
    if args.sign:
        run("gpg", "--batch", "--yes", "--local-user", info["Signing-Key"], "--armor", "--detach-sign",
            "--output", dist / project.SIGNATURE, dist / project.SUMS)
    print(f"release: crc8-table {label} is in {dist}{'' if args.sign else ', unsigned'}")
    return 0


def main(argv):
    usage = __doc__.split("\n\n", maxsplit=1)[0].removeprefix("usage: ")
    parser = argparse.ArgumentParser(prog="release/release.py", usage=usage)
    parser.add_argument("--snapshot", action="store_true")
    parser.add_argument("--sign", metavar="KEYID")
    parser.add_argument("--authenticode", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--requirements", action="store_true")
    parser.add_argument("work_dir", nargs="?")
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(project.requirements("release")))
        return 0
    return tool_main("release", release, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
