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
source tarball and the record, each read as the checker reads it: the
record is data, every package that it names spelt as Debian spells one. It
makes a clean Debian 12 root from this machine's own apt sources
(mmdebstrap --mode=unshare: its root is yours in a user namespace of your
own, nobody on the machine), with exactly the packages that the record
names (the Essential ones among them), at the record's versions; it
refuses, by name, any version that the sources no longer have, and a record
that leaves out a package that those it names need. The root is kept in the
cache for the next rebuild of the same packages. It fetches the source
packages that the record names, each held to the sum of its .dsc there.

Then the release's own release/release.py, from its source tarball, makes
the release again inside the root, sealed: the root read-only, with no
network, no user namespace of its own, nothing of yours but the tarball,
the record and those source packages (read-only), its work in a folder of
memory of bounded size, a bound on its processes and on each one's memory
and CPU time, and a time budget that the build and the comparison share.
Its output is kept, bounded, and shown escaped; its files come out as a tar
on its standard output, which is read as the checker reads an archive: no
link, no device, nothing outside. A Windows program that carries an
Authenticode signature gets the folder's signature again, which only its
signer could make, and which must be of the rebuilt program's bytes.

Every file of SHA256SUMS, and SHA256SUMS itself, must then be the folder's,
byte for byte; for each that is not, it says so and shows the first lines
of what diffoscope (in the sandbox, on copies) finds. It exits 0 only when
every file is identical, 1 when one is not or the rebuild is refused, in
one line a reason. The release's own check is not run again: each file is
compared with the folder's, which the release checked as it made it.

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
import sys
import tempfile
import time
from pathlib import Path

import archives
import cache
import debian_archive
import debian_roots
import folder
import members
import programs
import project
import record
import runner
import sandbox
import windows_zip
from report import Failed, Findings, safe

SUITE = "bookworm"
# Where the rebuild works inside the root, and with --vary, instead.
WORK = "/build"
DEEPER = "/a/much/deeper/folder/for/a/rebuild"
# The variations of --vary, which the release must not show in any byte.
VARIED = {"TZ": "Pacific/Kiritimati", "LC_ALL": "C.UTF-8", "CMAKE_BUILD_PARALLEL_LEVEL": "1"}
VARIED_HOST = "another-builder"
VARIED_CLOCK = "+12d"
FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime")
# Where the build's own folders are mounted in the root, which is read-only.
MOUNT_POINTS = ("given", "source", "cache", WORK.lstrip("/"), DEEPER.lstrip("/"), str(FAKETIME).lstrip("/"))

# The whole rebuild, from the folder to the last comparison, the root made
# anew included, takes some minutes; one that keeps on longer is stopped.
TIME_BUDGET = 3600
MiB, GiB = 1024 * 1024, 1024 * 1024 * 1024
# What the build may take: its work folder, whose size is watched (it is of
# the disk: cpack's Installed-Size counts 4096 bytes a folder, as ext4 and
# most file systems measure one, where a tmpfs gives less); its processes
# (and threads), which the jobs of the build multiply; each one's memory,
# file size and CPU time; and the tar of the release that it writes.
BUILD_FOLDER_SIZE = 6 * GiB
MAX_JOBS = 4
MAX_TAR = 256 * MiB
SHOWN_LINES = 40


class Stop(Exception):
    """The rebuild stops; each argument is a line that says why."""


def say(text):
    print(text, flush=True)


class Budget:
    """The time that is left of the rebuild's budget."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def left(self, at_most=None):
        """The seconds left, no more than AT_MOST; Stop if none are."""
        left = self.end - time.monotonic()
        if left <= 0:
            raise Stop(f"the rebuild has run past its time budget of {self.seconds} s, so it stops here")
        return left if at_most is None else min(left, at_most)


def authenticate(source, keyring, work):
    """The release folder SOURCE, copied out and authenticated as the
    checker does it (folder.open_folder): a folder.View. Stop with every
    problem that the checker would report."""
    found = {}

    def findings(name):
        return found.setdefault(name, Findings(name))

    view = folder.open_folder(source, keyring, work, findings)
    failed = [finding for file_findings in found.values() for finding in file_findings.failed()]
    if failed or view is None:
        raise Stop(*(f"{safe(finding.file)}: {finding.check}: {safe(line)}" for finding in failed
                     for line in (finding.detail[:8] or ("failed",))))
    if view.signer:
        say(f"rebuild: SHA256SUMS: a good signature by the key {view.signer}")
    return view


def read_record(view, label):
    """The facts of the folder's record, read as data (record.read)."""
    try:
        return record.facts(record.read(view.read(project.record_name(label))), label)
    except Failed as failure:
        raise Stop(f"{project.record_name(label)}:", *map(safe, failure.detail)) from None


def source_members(view, label, facts):
    """The members of the source tarball, which must be what the release's
    writer makes of them, one folder of files and folders, as the checker
    requires."""
    name = project.tarball_name(label)
    data = view.read(name)
    try:
        found = members.tarball_members(data)
        archives.check_written(data, archives.tar_gz(archives.entries_of(found), facts.epoch))
        members.check_top_folder(found, f"{project.NAME}-{facts.version}")
        return found
    except Failed as failure:
        raise Stop(f"{name}:", *map(safe, failure.detail)) from None


def write_tree(found, into):
    """Writes the files of the members FOUND (of one tree, as the readers
    of members.py give them) under the folder INTO, each of mode 0755 or
    0644 as its member's; returns the tree's top folder."""
    for member in sorted(found, key=lambda member: member.name):
        path = into.joinpath(*member.name.split("/"))
        if member.kind == "folder":
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(member.data)
            path.chmod(0o755 if member.mode & 0o100 else 0o644)
    return into / found[0].name.split("/")[0]


def pin(package, native):
    """The package as apt takes it at its exact version."""
    name = package.name if package.architecture in (native, "all") else package.qualified
    return f"{name}={package.version}"


def root_folder(packages, work, log, budget):
    """A clean root of Debian 12 with PACKAGES at their versions, and
    nothing else, made by mmdebstrap from the machine's apt sources, and
    unpacked as the invoking user, with the folders where the build's own
    are mounted: kept in the cache by what it holds, and checked against
    its sum before each use. The build gets it read-only."""
    native = debian_archive.host_architecture()
    sources = "".join("".join(f"{key}: {value}\n" for key, value in paragraph.items()) + "\n"
                      for paragraph in debian_archive.machine_sources())
    pins = sorted(pin(package, native) for package in packages)
    architectures = [native] + sorted({package.architecture for package in packages} - {native, "all"})
    key = hashlib.sha256("\n".join([SUITE, "custom merged-usr", sources, *architectures, *pins]).encode()).hexdigest()[:16]
    roots = cache.folder() / "roots"
    place = roots / f"{SUITE}-{key}"
    if cache.intact(place):
        say(f"rebuild: the root of these {len(pins)} packages, from the cache: {place}")
        os.utime(place)
        return place
    say(f"rebuild: a clean root of Debian 12 with these {len(pins)} packages, by mmdebstrap (a few minutes)")
    roots.mkdir(parents=True, exist_ok=True)
    (work / "machine.sources").write_text(sources)
    tarball, unpacked = work / "root.tar", work / "root"
    # The record names the Essential packages too, so the root holds what
    # it names and nothing else; where the sources have a newer version
    # than the record's, the record's is taken.
    debian_roots.mmdebstrap(SUITE, tarball, work / "machine.sources", "custom", pins, hooks=merged_usr(packages),
                              options=["--aptopt=APT::Get::Allow-Downgrades \"true\"",
                                       f"--architectures={','.join(architectures)}"],
                              log=log, timeout=budget.left(3600))
    unpacked.mkdir()
    runner.run(["tar", "-xf", tarball, "-C", unpacked, "--no-same-owner", "--exclude=./dev/*"], log=log,
               timeout=budget.left(1800))
    tarball.unlink()
    for point in MOUNT_POINTS:
        (unpacked / point).mkdir(parents=True, exist_ok=True)
    cache.keep(unpacked, place)
    # A root is about 2.5 GB: the cache keeps the one used before this one.
    for old in sorted((path for path in roots.glob(f"{SUITE}-*") if path.suffix != ".sha256"),
                      key=lambda path: path.stat().st_mtime, reverse=True)[2:]:
        cache.remove(old)
    return place


def merged_usr(packages):
    """mmdebstrap's hooks that merge /usr in the root as on the machine that
    made the release, which PACKAGES tell: by links made first, as
    debootstrap makes a root, where they name usr-is-merged; none where
    they name usrmerge, which merges it as it is installed (as in a root
    that mmdebstrap made), or neither."""
    if any(package.name == "usr-is-merged" for package in packages):
        return ["merged-usr"]
    return []


def check_root(root, packages):
    """ROOT holds no package that PACKAGES leave out: what apt brought for a
    package that the record names is what the record should have named."""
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


def source_packages(facts, work):
    """The source packages that the record names, fetched on this machine
    (apt checks them against the signed indexes; each .dsc is held to the
    record's sum) into the cache: the folders that the build is given."""
    fetch = debian_archive.Fetch(work / "fetch")
    try:
        trees = [fetch.musl_source(facts.musl_version, facts.musl_dsc_sha256),
                 fetch.source("wasi-libc", facts.wasi_version, facts.wasi_dsc_sha256)]
    except Failed as failure:
        raise Stop("the source packages that the record names could not be fetched:", *failure.detail) from None
    return [tree.parent for tree in trees]


def signature_of(view, label, given):
    """The Authenticode signature of the release's Windows program, in a
    file of GIVEN, or None where it carries none."""
    target = next(target for target in project.targets() if target.windows)
    name = project.archive_name(label, target)
    if not view.has(name):
        return None
    try:
        found = members.files_of(members.zip_members(view.read(name)))
    except Failed as failure:
        raise Stop(f"{name}:", *map(safe, failure.detail)) from None
    program = next((data for path, data in found.items() if path.endswith("/crc8-table.exe")), None)
    if program is None or not programs.signed(program):
        return None
    exe = view.scratch("signed") / "signed.exe"
    exe.write_bytes(program)
    signature = given / "authenticode.pem"
    signature.write_bytes(windows_zip.signature_pem(exe))
    return signature


def build_words(root, given, tree, sources, build, vary):
    """The words that run the release inside ROOT, sealed: ROOT read-only;
    GIVEN (the tarball, the record, the signature), TREE (the unpacked
    tarball) and SOURCES (the source packages' folders of the cache, with
    their sums) read-only; the folder BUILD as its work folder, and a cache
    and /var/tmp of its own of memory; no network and no user namespace of
    its own; with VARY under the other conditions. The release's own output goes to a log of the work folder,
    whose tail goes to standard error; its files, as a tar, to standard
    output."""
    where = DEEPER if vary else WORK
    jobs = "1" if vary else str(min(os.cpu_count() or 1, MAX_JOBS))
    env = {"HOME": f"{where}/home", "LANG": "C.UTF-8", "XDG_CACHE_HOME": "/cache",
           "CMAKE_BUILD_PARALLEL_LEVEL": jobs}
    read = [(given, "/given"), (tree, "/source")]
    for kept in sources:
        for path in (kept, cache.sum_file(kept)):
            read.append((path, f"/cache/crc8-table/{path.name}"))
    if vary:
        # faketime's library, from this machine, moves the clock of every
        # program of the release, the monotonic one too.
        env.update(VARIED, LD_PRELOAD=str(FAKETIME / "libfaketime.so.1"), FAKETIME=VARIED_CLOCK)
        read.append((FAKETIME, str(FAKETIME)))
    words = sandbox.root_words(root, read, [(build, where)], env, chdir="/", writable=False,
                               tmpfs=[("/var/tmp", 256 * MiB), ("/cache", 16 * MiB)], limits=build_limits(int(jobs)))
    if vary:
        words.insert(words.index("--chdir"), "--hostname")
        words.insert(words.index("--chdir"), VARIED_HOST)
    script = f"umask {'077' if vary else '022'} && mkdir {where}/home && cd {where} && exec \"$@\" >release.log 2>&1"
    release = ["python3", "/source/release/release.py", "--rebuild", *given_names(given), f"{where}/release"]
    return words + ["/bin/sh", "-c", f"( {script} ); status=$?; tail -n 200 {where}/release.log >&2; "
                    f"if [ $status -eq 0 ]; then tar -C {where}/release/dist -cf - . || exit 1; fi; exit $status",
                    "sh", *release]


def build_limits(jobs):
    """What the build may take: a few dozen processes (and threads), and a
    few dozen more for each of its JOBS, each with up to 2 GiB of memory
    (a compiler's or a linker's), files of up to 1 GiB and 30 minutes of
    CPU time."""
    return runner.Limits(processes=64 + 32 * jobs, data=2 * GiB, file_size=1 * GiB, cpu_seconds=1800)


def given_names(given):
    """release.py's words for what the build is given."""
    names = sorted(path.name for path in given.iterdir())
    tarball = next(name for name in names if name.endswith(".tar.gz"))
    record_file = next(name for name in names if name.endswith(".buildinfo"))
    words = [f"/given/{tarball}", f"/given/{record_file}"]
    if "authenticode.pem" in names:
        words += ["--authenticode-signature", "/given/authenticode.pem"]
    return words


def run_build(root, tree, given, sources, build, vary, budget):
    """Makes the release again, sealed, in ROOT from its source unpacked
    in TREE, in the work folder BUILD; returns the files that it made, by
    name."""
    say("rebuild: the release is made again in the clean root, sealed (some minutes)")
    began = time.monotonic()
    try:
        done = runner.run(build_words(root, given, tree, sources, build, vary), timeout=budget.left(),
                          limit=MAX_TAR, check=False, watch=size_watch(build, BUILD_FOLDER_SIZE))
    except Failed:
        budget.left()  # where the budget is spent, it says so
        raise
    if done.status != 0:
        raise Stop(f"the release, made again in the clean root, failed ({done.said().split(';')[0]}); "
                   "the end of what it said:",
                   *(f"    {safe(line[:500])}" for line in done.stderr.splitlines()[-SHOWN_LINES:]))
    say(f"rebuild: made again in {time.monotonic() - began:.0f} s")
    return rebuilt_files(done.out)


def size_watch(folder, limit):
    """A watch for runner.run that stops a run once FOLDER holds more than
    LIMIT bytes, looking once a second at most."""
    last = [0.0]

    def watch():
        if time.monotonic() - last[0] < 1:
            return None
        last[0] = time.monotonic()
        size = 0
        for top, _, files in os.walk(folder):
            for name in files:
                try:
                    size += os.lstat(os.path.join(top, name)).st_blocks * 512
                except OSError:
                    continue
        return f"its work folder holds more than {limit} bytes, so it was stopped" if size > limit else None
    return watch


def rebuilt_files(data):
    """The files of the tar DATA that the build wrote of its release: files
    alone, read as the checker reads an archive."""
    try:
        return {member.name: member.data for member in members.tar_members(data) if member.kind == "file"}
    except Failed as failure:
        raise Stop("what the build gave as its release is no plain tar of files:", *map(safe, failure.detail)) \
            from None


def compare(view, rebuilt, names, work, budget):
    """The names of NAMES whose file in the folder's VIEW is not, byte for
    byte, the one of REBUILT (name: content); for each, what diffoscope
    finds first, in the sandbox, on copies of both, is shown."""
    differ = []
    for name in names:
        ours = view.sums_file() if name == project.SUMS else view.read(name)
        theirs = rebuilt.get(name)
        if theirs == ours:
            continue
        differ.append(name)
        say(f"rebuild: {name}: NOT the folder's, byte for byte")
        if theirs is None:
            say("    the rebuild made no such file")
            continue
        copies = Path(tempfile.mkdtemp(prefix="compare-", dir=work))
        (copies / "folder").mkdir()
        (copies / "rebuilt").mkdir()
        (copies / "folder" / name).write_bytes(ours)
        (copies / "rebuilt" / name).write_bytes(theirs)
        done = sandbox.run([runner.find("diffoscope"), "--text", "-", "--no-progress", f"/input/folder/{name}",
                            f"/input/rebuilt/{name}"], read=[(copies, "/input")],
                           timeout=budget.left(600), limit=16 * sandbox.MiB)
        for line in done.stdout.splitlines()[:SHOWN_LINES]:
            say(f"    {safe(line)}")
    return differ


def rebuild(source, keyring, vary, budget_seconds=TIME_BUDGET):
    budget = Budget(budget_seconds)
    with tempfile.TemporaryDirectory(prefix="crc8-table-rebuild-") as temporary:
        work = Path(temporary)
        try:
            return rebuild_in(work, source, keyring, vary, budget)
        finally:
            for made in ("root", "build"):  # a root being made, and the build, leave folders read-only
                cache.remove(work / made)


def rebuild_in(work, source, keyring, vary, budget):
    view = authenticate(source, keyring, work)
    label = project.folder_label(source)
    facts = read_record(view, label)
    packages = facts.packages
    say(f"rebuild: crc8-table {label}, commit {facts.commit}: {len(packages)} packages built it")
    # All that the folder gives is read before anything is made of it.
    tree = write_tree(source_members(view, label, facts), work / "source")
    given = work / "given"
    given.mkdir()
    for name in (project.tarball_name(label), project.record_name(label)):
        (given / name).write_bytes(view.read(name))
    signed = signature_of(view, label, given)
    apt = debian_archive.PrivateApt(work / "apt", {package.architecture for package in packages})
    gone = debian_archive.not_in_archive(packages, apt)
    if gone:
        raise Stop("this machine's apt sources no longer have these packages that built the release:",
                   *(f"{package} (the sources have {newest or 'none'})" for package, newest in gone))
    root = root_folder(packages, work, work / "root.log", budget)
    check_root(root, packages)
    sources = source_packages(facts, work)
    if signed:
        say("rebuild: the Windows program carries an Authenticode signature, which goes on its rebuild")
    if vary:
        say(f"rebuild: under other conditions: umask 077, {', '.join(f'{k}={v}' for k, v in VARIED.items())}, "
            f"host name {VARIED_HOST}, the clock {VARIED_CLOCK}, in {DEEPER}")
    build = work / "build"
    build.mkdir()
    rebuilt = run_build(root, tree, given, sources, build, vary, budget)
    names = sorted(view.sums) + [project.SUMS]
    differ = compare(view, rebuilt, names, work, budget)
    if differ:
        say(f"rebuild: {len(differ)} of the {len(names)} files are not the folder's: {' '.join(differ)}")
        return 1
    say(f"rebuild: all {len(names)} files of crc8-table {label} are the folder's, byte for byte, "
        f"in {budget.seconds - budget.left():.0f} s" + ("" if keyring else " (the folder was NOT authenticated)"))
    return 0


def main(argv):
    sys.stdout.reconfigure(errors="backslashreplace")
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
    except (Stop, Failed) as stop:
        for line in (stop.detail if isinstance(stop, Failed) else stop.args):
            print(f"rebuild: {safe(line)}", file=sys.stderr)
        return 1
    # A fault of the rebuild's own is said in one line, never as a traceback.
    except Exception as error:  # pylint: disable=broad-exception-caught
        print(f"rebuild: the rebuild broke: {type(error).__name__}: {safe(str(error))}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
