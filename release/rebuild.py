#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/rebuild.py [--keyring FILE | --unsigned] [--vary] DIR
       release/rebuild.py --requirements

Makes the release in the folder DIR again from its record alone, in a clean
Debian 12 of its own, and compares every file with its rebuild, byte for
byte. It runs as an ordinary user; nothing of it needs root.

It authenticates the folder as release/check.py does: with --keyring,
SHA256SUMS.asc must be a good signature of SHA256SUMS by a key of FILE, and
every file must have the sum that SHA256SUMS gives (--unsigned takes the
sums alone, which guard only against damage). From the folder it takes the
source tarball and the record. It makes a clean Debian 12 root from this
machine's own apt sources (mmdebstrap --mode=unshare: its root is yours in a
user namespace of your own, nobody on the machine), with exactly the
packages that the record names (the Essential ones among them), at the
record's versions; it refuses, by name, any version that the sources no
longer have, and a record that leaves out a package that those it names
need. The root is
kept in the cache for the next rebuild of the same packages. Inside it, as
you, the release's own release/release.py, from its source tarball, makes
the release again, fetching only the source packages that the record names,
each held to the sum of its .dsc there. A Windows program that carries an
Authenticode signature gets the folder's signature again, which only its
signer could make, and which must be of the rebuilt program's bytes.

Every file of SHA256SUMS, and SHA256SUMS itself, must then be the folder's,
byte for byte; for each that is not, it says so and shows the first lines
of what diffoscope finds. It exits 0 only when every file is identical. The
release's own check is not run again: each file is compared with the
folder's, which the release checked as it made it.

  --keyring FILE  the keyring, or armoured key, of the release's signer
  --unsigned      rebuild a folder that cannot be authenticated
  --vary          rebuild under other conditions than the release's: umask
                  077, another time zone, locale and host name, one build
                  job, a clock 12 days ahead and a deeper path
  --requirements  print the Debian packages that it needs, one a line

mmdebstrap needs a range of subordinate user and group IDs of yours in
/etc/subuid and /etc/subgid, which root gives once (useradd gives every new
user one): usermod --add-subuids 200000-265535 --add-subgids 200000-265535 USER

It writes only into a temporary folder of its own and ~/.cache/crc8-table
(XDG_CACHE_HOME): the last two roots (about 2.5 GB each) and the source
packages.
"""

import argparse
import hashlib
import os
import shutil
import stat
import sys
import tempfile
import time
from pathlib import Path

import debian_archive
import folder
import members
import programs
import project
import record
import runner
import sandbox
from report import Failed, safe

SUITE = "bookworm"
# Where the rebuild works inside the root, and with --vary, instead.
WORK = "/build"
DEEPER = "/a/much/deeper/folder/for/a/rebuild"
# The variations of --vary, which the release must not show in any byte.
VARIED = {"TZ": "Pacific/Kiritimati", "LC_ALL": "C.UTF-8", "CMAKE_BUILD_PARALLEL_LEVEL": "1"}
VARIED_HOST = "another-builder"
VARIED_CLOCK = "+12d"
FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime")


class Stop(Exception):
    """The rebuild stops; each argument is a line that says why."""


def say(text):
    print(text, flush=True)


def authenticate(source, keyring, copies, home):
    """Copies every regular file of the folder SOURCE into COPIES and holds
    it to SHA256SUMS (and that, with KEYRING, to its signature). Returns the
    sums, by name."""
    names = sorted(os.listdir(source))
    for name in names:
        problem = folder.name_problem(name)
        if problem:
            raise Stop(f"{safe(name)}: {problem}")
    if project.SUMS not in names:
        raise Stop("the folder holds no SHA256SUMS")
    digests = {}
    for name in names:
        try:
            digests[name] = folder.copy_out(source, name, copies / name)
        except Failed as failure:
            raise Stop(f"{name}:", *failure.detail) from None
    if keyring:
        if project.SIGNATURE not in names:
            raise Stop("a keyring was given, but SHA256SUMS is not signed")
        try:
            said = folder.verify_signature(copies / project.SUMS, copies / project.SIGNATURE, keyring, home)
        except Failed as failure:
            raise Stop("SHA256SUMS.asc is no good signature of SHA256SUMS by a key of the keyring:",
                       *failure.detail) from None
        say(f"rebuild: SHA256SUMS: a good signature by the key {said}")
    try:
        sums = folder.parse_sums((copies / project.SUMS).read_text(errors="replace"))
    except Failed as failure:
        raise Stop("SHA256SUMS:", *failure.detail) from None
    wrong = [name for name in sums if digests.get(name) != sums[name]]
    extra = sorted(set(names) - set(sums) - {project.SUMS, project.SIGNATURE})
    if wrong or extra:
        raise Stop(*(f"{name}: not the file whose sum SHA256SUMS gives" for name in wrong),
                   *(f"{name}: a file that SHA256SUMS does not list" for name in extra))
    return sums


def record_packages(fields):
    """The packages that the record names as having built the release."""
    packages = []
    for line in fields.get("Installed-Build-Depends", "").splitlines():
        line = line.strip().rstrip(",")
        if not line:
            continue
        qualified, _, version = line.partition(" (= ")
        name, _, architecture = qualified.partition(":")
        if not version.endswith(")") or not architecture:
            raise Stop(f"the record names a package as no release writes it: {line}")
        packages.append(record.Package(name, architecture, version[:-1], (), ()))
    if not packages:
        raise Stop("the record names no package that built the release")
    return packages


def unpack(tarball, into):
    """Writes the files of the source tarball TARBALL (read member by member,
    as the checker reads it) under the folder INTO; returns its one folder."""
    found = members.tarball_members(tarball.read_bytes())
    tops = {member.name.split("/")[0] for member in found}
    if len(tops) != 1:
        raise Stop(f"{tarball.name} holds {len(tops)} folders at its top, where one belongs")
    for member in sorted(found, key=lambda member: member.name):
        path = into / member.name
        if member.kind == "folder":
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(member.data)
            path.chmod(0o755 if member.mode & stat.S_IXUSR else 0o644)
    return into / tops.pop()


def pin(package, native):
    """The package as apt takes it at its exact version."""
    name = package.name if package.architecture in (native, "all") else package.qualified
    return f"{name}={package.version}"


def root_tarball(packages, work, log):
    """A clean root of Debian 12 with PACKAGES at their versions, and
    nothing else, made by mmdebstrap from the machine's apt sources, kept in
    the cache by what it holds."""
    native = debian_archive.host_architecture()
    sources = "".join("".join(f"{key}: {value}\n" for key, value in paragraph.items()) + "\n"
                      for paragraph in debian_archive.machine_sources())
    pins = sorted(pin(package, native) for package in packages)
    architectures = [native] + sorted({package.architecture for package in packages} - {native, "all"})
    key = hashlib.sha256("\n".join([SUITE, "custom merged-usr", sources, *architectures, *pins]).encode()).hexdigest()[:16]
    cache = debian_archive.cache_dir() / "roots"
    tarball = cache / f"{SUITE}-{key}.tar"
    if tarball.exists():
        say(f"rebuild: the root of these {len(pins)} packages, from the cache: {tarball}")
        os.utime(tarball)
        return tarball
    say(f"rebuild: a clean root of Debian 12 with these {len(pins)} packages, by mmdebstrap (a few minutes)")
    cache.mkdir(parents=True, exist_ok=True)
    (work / "machine.sources").write_text(sources)
    made = cache / f".{tarball.name}.{os.getpid()}"
    try:
        # The record names the Essential packages too, so the root holds
        # what it names and nothing else; where the sources have a newer
        # version than the record's, the record's is taken.
        runner.run(["mmdebstrap", "--mode=unshare", "--variant=custom", "--format=tar",
                   "--aptopt=APT::Get::Allow-Downgrades \"true\"", *merged_usr(packages),
                   f"--architectures={','.join(architectures)}", f"--include={','.join(pins)}",
                   SUITE, made, work / "machine.sources"], log=log, timeout=3600)
        made.rename(tarball)
    finally:
        made.unlink(missing_ok=True)
    # A root is about 2.5 GB: the cache keeps the one used before this one.
    for old in sorted(cache.glob(f"{SUITE}-*.tar"), key=lambda path: path.stat().st_mtime, reverse=True)[2:]:
        old.unlink()
    return tarball


def merged_usr(packages):
    """mmdebstrap's words that merge /usr in the root as on the machine that
    made the release, which PACKAGES tell: by links made first, as
    debootstrap makes a root, where they name usr-is-merged; none where
    they name usrmerge, which merges it as it is installed (as in a root
    that mmdebstrap made), or neither."""
    if any(package.name == "usr-is-merged" for package in packages):
        return ["--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr"]
    return []


def make_root(tarball, root, packages, log):
    """Unpacks the root TARBALL into ROOT, as the invoking user, and checks
    that it holds no package that PACKAGES leave out: what apt brought for a
    package that the record names is what the record should have named."""
    root.mkdir()
    runner.run(["tar", "-xf", tarball, "-C", root, "--no-same-owner", "--exclude=./dev/*"], log=log, timeout=1800)
    extra = left_out((root / "var/lib/dpkg/status").read_text(), packages)
    if extra:
        raise Stop("the record leaves out these packages, which the packages that it names need:", *extra)


def left_out(status, packages):
    """The packages that the dpkg status file STATUS has installed that
    PACKAGES do not name, as lines."""
    from debian import deb822

    named = {(package.name, package.architecture) for package in packages}
    extra = []
    for paragraph in deb822.Packages.iter_paragraphs(status, use_apt_pkg=False):
        if paragraph.get("Status", "").endswith(" installed"):
            if (paragraph["Package"], paragraph["Architecture"]) not in named:
                extra.append(f"{paragraph['Package']}:{paragraph['Architecture']} (= {paragraph['Version']})")
    return sorted(extra)


def signature_of(copies, label):
    """The Authenticode signature of the release's Windows program, in a
    file, or None where it carries none."""
    target = next(target for target in project.targets() if target.windows)
    name = project.archive_name(label, target)
    if not (copies / name).exists():
        return None
    found = members.files_of(members.zip_members((copies / name).read_bytes()))
    program = next((data for path, data in found.items() if path.endswith("/crc8-table.exe")), None)
    if program is None or not programs.signed(program):
        return None
    exe = copies.parent / "signed.exe"
    exe.write_bytes(program)
    signature = copies.parent / "given" / "authenticode.pem"
    signature.write_bytes(sandbox.tool(["sh", "-c", f"osslsigncode extract-signature -pem -in {sandbox.INPUT}/signed.exe "
                                        "-out /tmp/signature.pem >/dev/null && cat /tmp/signature.pem"], [exe]).out)
    return signature


def inside(root, work, vary, *command):
    """The words that run COMMAND inside ROOT as the invoking user, with
    WORK (the rebuild's folder) where the release works, and with VARY
    under the other conditions. It has the network, to fetch the source
    packages that the record names."""
    where = DEEPER if vary else WORK
    env = {"HOME": f"{where}/home", "LANG": "C.UTF-8", "XDG_CACHE_HOME": "/cache"}
    read = [(work / "given", "/given"), (work / "source", "/source")]
    if vary:
        # faketime's library, from this machine, moves the clock of every
        # program of the release, the monotonic one too.
        env.update(VARIED, LD_PRELOAD=str(FAKETIME / "libfaketime.so.1"), FAKETIME=VARIED_CLOCK)
        read.append((FAKETIME, str(FAKETIME)))
    words = sandbox.root_words(root, read, [(work / "build", where), (debian_archive.cache_dir(), "/cache/crc8-table")],
                               env, network=True, chdir=where)
    if vary:
        words[-1:-1] = ["--hostname", VARIED_HOST]
    return words + ["/bin/sh", "-c", f'umask {"077" if vary else "022"} && exec "$@"', "sh", *command]


def compare(copies, rebuilt, names):
    """The names of NAMES whose file in COPIES is not, byte for byte, the
    one in REBUILT; for each, what diffoscope finds first is shown."""
    differ = []
    for name in names:
        theirs = rebuilt / name
        if theirs.exists() and (copies / name).read_bytes() == theirs.read_bytes():
            continue
        differ.append(name)
        say(f"rebuild: {name}: NOT the folder's, byte for byte")
        if not theirs.exists():
            say("    the rebuild made no such file")
            continue
        # diffoscope reads the downloaded file with a parser for each format
        # inside, so it runs in the sandbox like every other reader of one.
        done = sandbox.run([runner.find("diffoscope"), "--text", "-", "--no-progress", f"/input/folder/{name}",
                            f"/input/rebuilt/{name}"], read=[(copies / name, f"/input/folder/{name}"),
                                                              (theirs, f"/input/rebuilt/{name}")],
                           timeout=600, limit=16 * sandbox.MiB)
        for line in done.stdout.splitlines()[:40]:
            say(f"    {safe(line)}")
    return differ


def rebuild(source, keyring, vary):
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="crc8-table-rebuild-") as temporary:
        work = Path(temporary)
        try:
            return rebuild_in(work, source, keyring, vary, started)
        finally:
            for path, folders, _ in os.walk(work):  # the release leaves its sources read-only
                for name in folders:
                    if not os.path.islink(os.path.join(path, name)):  # a link of the root's leads out
                        os.chmod(os.path.join(path, name), stat.S_IRWXU)


def rebuild_in(work, source, keyring, vary, started):
    copies, home, given = work / "folder", work / "home", work / "given"
    for made in (copies, home, given, work / "build" / "home"):
        made.mkdir(parents=True)
    sums = authenticate(source, keyring, copies, home)
    records = [name for name in sums if project.label_of_record(name)]
    if len(records) != 1:
        raise Stop(f"SHA256SUMS lists {len(records)} records of a release, where one belongs")
    label = project.label_of_record(records[0])
    tarball = project.tarball_name(label)
    if tarball not in sums:
        raise Stop(f"SHA256SUMS lists no source tarball {tarball}")
    fields = record.fields((copies / records[0]).read_text())
    packages = record_packages(fields)
    say(f"rebuild: crc8-table {label}, commit {fields.get('Commit')}: {len(packages)} packages built it")
    gone = debian_archive.not_in_archive(packages, debian_archive.PrivateApt(work / "apt"))
    if gone:
        raise Stop("this machine's apt sources no longer have these packages that built the release:",
                   *(f"{package} (the sources have {newest or 'none'})" for package, newest in gone))
    log = work / "root.log"
    try:
        make_root(root_tarball(packages, work, log), work / "root", packages, log)
    except Failed as failure:
        raise Stop("the clean root could not be made:", *failure.detail) from None
    unpack(copies / tarball, work / "source-tree")
    (work / "source").symlink_to(next((work / "source-tree").iterdir()))
    for name in (tarball, records[0]):
        shutil.copyfile(copies / name, given / name)
    signature = signature_of(copies, label)
    command = ["python3", "/source/release/release.py", "--rebuild", f"/given/{tarball}", f"/given/{records[0]}"]
    if signature:
        command += ["--authenticode-signature", "/given/authenticode.pem"]
        say("rebuild: the Windows program carries an Authenticode signature, which goes on its rebuild")
    where = DEEPER if vary else WORK
    command.append(f"{where}/release")
    if vary:
        say(f"rebuild: under other conditions: umask 077, {', '.join(f'{k}={v}' for k, v in VARIED.items())}, "
            f"host name {VARIED_HOST}, the clock {VARIED_CLOCK}, in {where}")
    done = runner.run(inside(work / "root", work, vary, *command), timeout=4 * 3600, stdout=sys.stdout, check=False)
    sys.stderr.write(done.stderr)
    if done.status != 0:
        raise Stop(f"the release, made again in the clean root, failed: {done.said().split(';')[0]}")
    rebuilt = work / "build" / "release" / "dist"
    names = sorted(sums) + [project.SUMS]
    differ = compare(copies, rebuilt, names)
    if differ:
        say(f"rebuild: {len(differ)} of the {len(names)} files are not the folder's: {' '.join(differ)}")
        return 1
    say(f"rebuild: all {len(names)} files of crc8-table {label} are the folder's, byte for byte, "
        f"in {time.monotonic() - started:.0f} s" + ("" if keyring else " (the folder was NOT authenticated)"))
    return 0


def main(argv):
    parser = project.argument_parser("release/rebuild.py", __doc__)
    parser.add_argument("--keyring", help=argparse.SUPPRESS)
    for option in ("--unsigned", "--vary", "--requirements"):
        parser.add_argument(option, action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("dir", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(project.requirements("rebuild")))
        return 0
    if not args.dir:
        parser.error("name the release folder DIR")
    if bool(args.keyring) == args.unsigned:
        parser.error("give the signer's key with --keyring FILE; or, to rebuild a folder that cannot be "
                     "authenticated, say so with --unsigned")
    if not os.path.isdir(args.dir):
        parser.error(f"{args.dir} is not a folder")
    if os.geteuid() == 0:
        parser.error("run it as an ordinary user: nothing of a rebuild needs root")
    lacking = debian_archive.missing(project.requirements("rebuild") + (["faketime"] if args.vary else []))
    if lacking:
        print(f"rebuild: these Debian packages are missing: {' '.join(lacking)}\n"
              f"rebuild: install them with: apt-get install {' '.join(lacking)}", file=sys.stderr)
        return 2
    os.environ.pop("LD_PRELOAD", None)
    try:
        return rebuild(Path(args.dir), args.keyring and os.path.abspath(args.keyring), args.vary)
    except Stop as stop:
        for line in stop.args:
            print(f"rebuild: {line}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
