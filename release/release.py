#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/release.py [--snapshot] [--sign KEYID] [--authenticode CERT KEY] [WORK_DIR]
       release/release.py --rebuild TARBALL RECORD [--authenticode-signature SIG] WORK_DIR
       release/release.py --requirements

Makes a release of crc8-table from the commit checked out, as an ordinary
user: the source tarball; for each Linux target a static program linked
against musl, and the Windows program, each archived with the notices of the
code linked into it; the Debian and RPM packages; the table as text; a
container image; a record of what built them; a bill of materials; and
SHA256SUMS, signed when asked. The tarball's own tests
run before anything is made from it, and release/check.py checks the
finished folder as anyone who downloads it can. Any failure stops it, names
its step, shows the tail of what the step's tool said and where the whole of
it is, and leaves no SHA256SUMS behind.

  WORK_DIR        where it builds (default: build-release in the checkout;
                  a relative one is the caller's); the release is in
                  WORK_DIR/dist
  --snapshot      any commit will do, and every file is named
                  VERSION-snapshot-COMMIT; without it the commit must carry
                  the annotated tag vVERSION
  --sign KEYID    sign SHA256SUMS with that key of your gpg
  --authenticode CERT KEY
                  sign the Windows program (Authenticode, with osslsigncode)
                  by the code-signing certificate CERT and its private key
                  KEY, PEM files; an encrypted key's passphrase is asked for.
                  The signature is dated by the commit, so two releases of one
                  commit are the same; it has no server's time stamp, so
                  Windows takes it as good while the certificate is valid
  --rebuild TARBALL RECORD
                  make the release that the record RECORD describes again,
                  from its source tarball TARBALL, without git, as
                  release/rebuild.py does in a clean root; the release's own
                  check is not run and nothing is signed
  --authenticode-signature SIG
                  with --rebuild: put the Authenticode signature SIG (PEM,
                  as osslsigncode extract-signature -pem writes it) of the
                  release's Windows program on the rebuilt one
  --requirements  print the Debian packages that it needs, one a line

Every tool that a step runs is traced (strace): the record names every
Debian package that the lists of release/packages name for it, and the
release stops if a step opened a file of a package that they do not name.
The source tarball's tests are not traced: they trace the program themselves.

It writes only into WORK_DIR and the cache folder ~/.cache/crc8-table
(XDG_CACHE_HOME), where it keeps the musl and wasi-libc source packages that
it fetches through the machine's own apt sources.
"""

import sys

# What the interpreter's start and this machine's site configuration loaded
# before the release's own code: not the release's.
STARTED_WITH = set(sys.modules)

import argparse  # noqa: E402 (the modules above are counted first)
import functools
import gzip
import hashlib
import os
import shutil
import stat
import time
from pathlib import Path

import bill
import cache
import commit
import debian_archive
import kinds
import linux_archive
import members
import notices
import project
import provenance
import record
import runner
from report import Failed

MINGW_COPYRIGHT = Path("/usr/share/doc/mingw-w64-common/copyright")


def requirements():
    return project.requirements("release")


class Stop(Exception):
    """The release stops; each argument is a line that says why."""


# The facts of one release, set once each as its steps run.
class Release:  # pylint: disable=too-many-instance-attributes
    """One release being made: what it is made from, and where. REBUILD, for
    a rebuild, is the source tarball and the fields of the record."""

    def __init__(self, snapshot, key, work, authenticode=None, rebuild=None, signature=None):
        self.snapshot, self.key, self.work = snapshot, key, work
        self.authenticode = authenticode  # certificate, key and passphrase, where the program is signed
        self.signature = signature  # for a rebuild, the Windows program's signature, to put on it again
        self.rebuild = rebuild
        self.dist = work / "dist"
        self.logs = work / "logs"
        self.stage = work / "stage"
        self.builds = work / "build"
        self.traces = work / "traces"
        self.runs = 0
        self.version = project.version()
        self.name = f"{project.NAME}-{self.version}"
        self.source = work / self.name
        if rebuild:
            fields = rebuild[1]
            self.commit = fields["Commit"]
            self.epoch = fields["Commit-Time"].split()[0]
            self.snapshot = "Snapshot" in fields
            self.label = fields.get("Snapshot", self.version)
        else:
            self.commit = git("rev-parse", "HEAD")
            self.epoch = git("log", "-1", "--format=%ct")
            self.label = self.version
            if snapshot:
                self.label = f"{self.version}-snapshot-{git('rev-parse', '--short=12', 'HEAD')}"
        self.targets = project.targets()
        self.env = None  # the environment of every tool but gpg, made by fix_environment
        self.step = None  # the step that runs
        self.musl_tree = None
        self.musl_package = None  # musl=VERSION, the source package of the installed musl-dev
        self.musl_version = None
        self.wasi_tree = None
        self.wasi_version = None
        self.source_fields = []  # the record's fields of the musl and wasi-libc source packages
        self.links = {}  # what each target's link took in, by preset
        self.notices = {}  # the THIRD-PARTY-NOTICES of each target's download, by preset
        self.started_with = STARTED_WITH

    def log(self):
        """The log of the step that runs."""
        return self.logs / f"{self.step}.log"

    def trace(self):
        """A new folder for the trace of one run of the step that runs."""
        self.runs += 1
        return self.traces / f"{self.step}-{self.runs}"

    def run(self, command, trace=True, **kwargs):
        """Runs COMMAND, traced, its output in the log of the step that runs."""
        if trace:
            command = provenance.traced(command, self.trace())
        return runner.run(command, log=self.log(), env=kwargs.pop("env", self.env), **kwargs)

    def output(self, command, **kwargs):
        """The standard output of COMMAND, traced, as text."""
        return runner.output(provenance.traced(command, self.trace()), env=kwargs.pop("env", self.env), **kwargs)

    def signed(self):
        """Whether the Windows program carries an Authenticode signature."""
        return self.authenticode is not None or self.signature is not None

    # What the kinds' steps read of the builds, and where they write.

    def files(self):
        """The release's files but SHA256SUMS and its signature."""
        return kinds.release_files(self.label)

    def write(self, name, data):
        """Writes DATA as the release's file NAME; returns NAME."""
        (self.dist / name).write_bytes(data)
        return name

    def build_folder(self, target):
        """The build of TARGET's download, where cpack packs it."""
        return self.builds / f"{target.preset}-download"

    def installed(self, target):
        """Where TARGET's download is installed, stripped."""
        return self.stage / target.preset

    def manual(self, target):
        """The manual page of TARGET's download, as roff."""
        return gzip.decompress((self.installed(target) / "share/man/man1/crc8-table.1.gz").read_bytes())

    def docs(self, target):
        """The texts of the source tarball that TARGET's download carries, by their names in it."""
        return {name: (self.source / doc).read_bytes() for name, doc in project.archive_docs(target).items()}

    def staged(self, target):
        """The folder of TARGET's download's files, as its archive holds them, from which the image is made."""
        return self.stage / linux_archive.top(self.version, target)

    def stage_download(self, target, contents):
        """Stages CONTENTS, the bytes of each file of TARGET's download in the order of project.archive_files."""
        folder = self.staged(target)
        folder.mkdir()
        for name, content in zip(project.archive_files(target), contents):
            (folder / name).write_bytes(content)


def git(*arguments):
    return commit.git(project.PROJECT_DIR, *arguments).decode().strip()


def say(text):
    print(text, flush=True)


# --- Before anything is built ---------------------------------------------------

def refuse(snapshot, key, rebuild):
    """Stops unless the checkout is what a release may be made from, and
    this machine has what makes it, each package at a version that its apt
    sources still have: one that no one could install again could not
    rebuild the release from its record."""
    if not rebuild:
        refuse_checkout(snapshot)
    needed = project.requirements("release-build") if rebuild else requirements()
    lacking = debian_archive.missing(needed)
    if lacking:
        raise Stop(f"these Debian packages are missing: {' '.join(lacking)}",
                   f"install them with: apt-get install {' '.join(lacking)}")
    if key and runner.run(["gpg", "--batch", "--list-secret-keys", key], check=False).status:
        raise Stop(f"your gpg has no secret key {key} to sign with (GNUPGHOME, or ~/.gnupg)")


def refuse_checkout(snapshot):
    changes = git("status", "--porcelain")
    if changes:
        raise Stop("the checkout has uncommitted changes, which the source tarball would not hold:",
                   *changes.splitlines(), "commit or stash them first")
    version = project.version()
    tag = f"v{version}"
    if not snapshot:
        kind = runner.run(["git", "-C", project.PROJECT_DIR, "cat-file", "-t", f"refs/tags/{tag}"],
                          check=False).stdout.strip()
        if kind == "commit":
            raise Stop(f"{tag} is a lightweight tag; a release needs an annotated one: git tag -a {tag}")
        if kind != "tag":
            raise Stop(f"no tag {tag}: a release of version {version} is the commit tagged {tag}",
                       f"tag this one with: git tag -a {tag} -m 'crc8-table {version}'",
                       "or make a snapshot of it, named as one, with --snapshot")
        tagged, head = git("rev-parse", f"{tag}^{{commit}}"), git("rev-parse", "HEAD")
        if tagged != head:
            raise Stop(f"{tag} is commit {tagged[:12]}, not the one checked out ({head[:12]})",
                       f"check out {tag} to release it, or make a snapshot of this one with --snapshot")


def refuse_unrebuildable(release):
    """Stops unless the apt sources have every package that will make the
    release, at its installed version."""
    apt = debian_archive.PrivateApt(release.work / "fetch" / "apt")
    gone = debian_archive.not_in_archive(record.build_packages(release.signed()), apt)
    if gone:
        raise Stop("these packages are installed at versions that this machine's apt sources no longer have, so "
                   "no one could rebuild the release from its record:",
                   *(f"{package} (the sources have {newest or 'none'})" for package, newest in gone),
                   "install the sources' versions first, as root: release/debian_install.py align release-build"
                   + (" authenticode" if release.authenticode else ""))


def authenticode(files):
    """--authenticode's certificate and key, and the key's passphrase where
    it is encrypted, asked for on the terminal and kept in memory alone."""
    if files is None:
        return None
    certificate, key = (Path(os.path.abspath(file)) for file in files)
    for file in (certificate, key):
        if not file.is_file():
            raise Stop(f"--authenticode: {file} is not a file")
    if "-----BEGIN CERTIFICATE-----" not in certificate.read_text(errors="replace"):
        raise Stop(f"--authenticode: {certificate} holds no PEM certificate")
    if debian_archive.missing(["osslsigncode"]):
        raise Stop("--authenticode needs osslsigncode: apt-get install osslsigncode")
    passphrase = None
    if "ENCRYPTED" in key.read_text(errors="replace"):
        import getpass

        passphrase = getpass.getpass(f"the passphrase of {key}: ")
    return certificate, key, passphrase


def fix_environment(release, cache_folder):
    """Nothing of the builder's own settings may reach the files: one locale
    and time zone, no compiler flags or CMake defaults from the environment,
    the commit's time on everything; and no tool keeps anything of its own
    outside the work folder but in the one cache."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE",
                           "CMAKE_BUILD_TYPE", "DESTDIR", "MAKEFLAGS")}
    home = release.work / "home"
    env.update({"LC_ALL": "C", "TZ": "UTC", "SOURCE_DATE_EPOCH": release.epoch, "HOME": str(home),
                "TMPDIR": str(release.work / "tmp"), "XDG_CACHE_HOME": str(cache_folder.parent),
                "XDG_CONFIG_HOME": str(home / ".config"), "XDG_DATA_HOME": str(home / ".local/share")})
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
    release.env = env


def make_work_folder(work):
    """The work folder is emptied first, so it must be one that this command
    made (or a new or empty one)."""
    marker = work / ".crc8-table-release"
    if work.exists() and not marker.exists() and any(work.iterdir()):
        raise Stop(f"{work} holds files that this command did not make; name a new or empty folder")
    if work.exists():
        for folder, _, _ in os.walk(work):  # the unpacked sources are read-only
            os.chmod(folder, stat.S_IRWXU)
        shutil.rmtree(work)
    for folder in ("dist", "logs", "stage", "build", "tmp", "home", "fetch"):
        (work / folder).mkdir(parents=True)
    marker.touch()


# --- The steps --------------------------------------------------------------------

def unpack_tarball(release):
    """The source tarball must be the commit file for file (a rebuild's is
    the one it was given); it is unpacked read-only, so that no build can
    write into it."""
    tarball = release.dist / project.tarball_name(release.label)
    release.run(["tar", "-xzf", tarball, "-C", release.work])
    problems = unpacked_problems(release)
    if problems:
        raise Failed(f"{tarball.name} is not commit {release.commit}:", *problems)
    for path in [release.source, *release.source.rglob("*")]:
        if not path.is_symlink():
            path.chmod(stat.S_IMODE(path.stat().st_mode) & ~0o222)
    if release.rebuild:
        return f"{tarball.name}: the one that was given, unpacked"
    return f"{tarball.name}: every file is the commit's, byte for byte"


def unpacked_problems(release):
    """How the unpacked sources differ from the commit (for a rebuild, from
    the source tarball, which was made from it)."""
    if not release.rebuild:
        return commit.differences(release.source, project.PROJECT_DIR, release.commit, release.epoch)
    found = members.tarball_members((release.dist / project.tarball_name(release.label)).read_bytes())
    return commit.tree_differences(release.source, commit.tarball_contents(found, release.name), "the tarball's")


def tarball_tests(release):
    """As a distribution's package build does, the tarball is built with its
    tests, which hold the table to an independent long division; they must
    pass before anything is made from it."""
    build = release.builds / "tests"
    # The benchmarks are no test, and would make the step depend on whether
    # Google Benchmark happens to be installed.
    release.run(["cmake", "-S", release.source, "-B", build, "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"])
    release.run(["cmake", "--build", build])
    # A library that the builder preloads (faketime's, say) is no part of the
    # program, and would take the descriptors that the process cases close.
    env = {name: value for name, value in release.env.items() if name != "LD_PRELOAD"}
    # The tests trace the program themselves, and a process has one tracer.
    done = release.run(["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error"], env=env,
                       trace=False)
    summary = [line for line in release.log().read_text().splitlines() if "% tests passed" in line]
    return f"the tarball's tests: {summary[-1] if summary else done.returncode}"


def sources(release):
    """The Linux downloads link against Debian's musl-dev, the WebAssembly
    program against its wasi-libc. Their source packages at the same
    versions give the notices that go with them and, for a processor that
    Debian has no musl-dev for, musl itself: fetched through the machine's
    own apt sources, checked by apt against their signed indexes (for a
    rebuild, also against the sums of their .dsc in the record)."""
    host = debian_archive.host_architecture()
    release.musl_package = runner.output(["dpkg-query", "-W", "-f=${source:Package}=${source:Version}",
                                          f"musl-dev:{host}"]).strip()
    release.musl_version = release.musl_package.split("=", 1)[1]
    release.wasi_version = debian_archive.installed_of("wasi-libc")
    # What fetches the source packages is not traced: what they hold is held
    # to the sums of their .dsc, which the record gives. What unpacks them is.
    fetch = debian_archive.Fetch(release.work / "fetch", Path(release.env["XDG_CACHE_HOME"]) / "crc8-table",
                                 trace=release.trace)
    sums = {}
    if release.rebuild:
        for field in ("Musl-Source", "Wasi-Libc-Source"):
            package, digest = release.rebuild[1][field].split(", ")[0], release.rebuild[1][field].split()[1]
            sums[package] = digest
    release.musl_tree = fetch.musl_source(release.musl_version, sums.get(release.musl_package))
    release.wasi_tree = fetch.source("wasi-libc", release.wasi_version, sums.get(f"wasi-libc={release.wasi_version}"))
    for field, package, tree in (("Musl-Source", release.musl_package, release.musl_tree),
                                 ("Wasi-Libc-Source", f"wasi-libc={release.wasi_version}", release.wasi_tree)):
        dsc = next(tree.parent.glob("*.dsc"))  # beside the unpacked tree, in the cache
        release.source_fields.append((field, f"{package}, {debian_archive.sha256(dsc)} {dsc.name}"))
    return f"Debian's source packages {release.musl_package}, wasi-libc={release.wasi_version}"


def build_musl(release, target):
    """musl for TARGET's processor, built from that source with musl's own
    flags and no shared library, laid out as musl installs itself."""
    compiler = release.output(["cmake", "-D",
                               f"TOOLCHAIN={release.source / 'toolchains' / f'{target.preset}.cmake'}",
                               "-P", release.source / "release" / "compiler.cmake"]).strip()
    build = release.work / "musl" / f"build-{target.preset}"
    shutil.copytree(release.musl_tree, build, symlinks=True)
    prefix = compiler.removesuffix("gcc")
    release.run([build / "configure", f"--target={compiler.removesuffix('-gcc')}", f"CC={compiler}",
                       f"AR={prefix}ar", f"RANLIB={prefix}ranlib", "--prefix=/usr", "--disable-shared"], cwd=build)
    installed = release.work / "musl" / target.preset
    # As many jobs as the build's: libc.a's members keep the Makefile's order.
    jobs = release.env["CMAKE_BUILD_PARALLEL_LEVEL"]
    release.run(["make", f"-j{jobs}", "install-headers", "install-libs", f"DESTDIR={installed}"], cwd=build)
    return installed / "usr"


def configure(release, target, build, *options):
    """Configures and builds TARGET's program from the tarball in BUILD."""
    preset = [] if target.preset == "default" else ["--preset", target.preset]
    release.run(["cmake", "-S", release.source, *preset, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", *options])
    release.run(["cmake", "--build", build])


def build_download(release, target):
    """TARGET's download built from the tarball and installed stripped; the
    notices of what its link took in, and for a target with packages the
    copyright that carries them, in its build, where cpack finds it. Its
    kind's step packs it."""
    build = release.build_folder(target)
    options = []
    if target.libc == "musl":
        options = ["-DCRC8_TABLE_MUSL=/usr"]
    elif target.libc == "musl-source":
        options = [f"-DCRC8_TABLE_MUSL={build_musl(release, target)}"]
    if target.deb or target.rpm:
        options.append(f"-DCRC8_TABLE_COPYRIGHT={build / 'copyright'}")
    configure(release, target, build, *options)
    inputs = notices.link_inputs((build / "src" / "crc8-table.map").read_text())
    rules = notices.rules()
    wanted = notices.for_link(inputs, rules)
    musl_built = (release.work / "musl" / target.preset, release.musl_version)
    release.links[target.preset] = bill.link_components(inputs, rules, target, musl_built)
    sources = notices.Sources(release.musl_tree, release.musl_version, MINGW_COPYRIGHT,
                              debian_archive.installed_of("mingw-w64-common"), release.wasi_tree,
                              release.wasi_version)
    if target.deb or target.rpm:
        licence = (release.source / "LICENSE").read_text()
        (build / "copyright").write_text(notices.package_copyright(wanted, target, sources, licence))
    installed = release.installed(target)
    release.run(["cmake", "--install", build, "--strip", "--prefix", installed])
    check_installed(installed, target)
    release.notices[target.preset] = notices.third_party_notices(wanted, target, sources).encode()
    return f"{target.libc}, notices: {' '.join(wanted)}"


def check_installed(prefix, target):
    """The install gave exactly the files that the project installs."""
    found = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*") if not path.is_dir())
    program = f"bin/{project.archive_files(target)[0]}"
    want = sorted(program if name == "bin/crc8-table" else name for name in project.INSTALLED_FILES)
    if found != want:
        raise Failed(f"cmake --install gave {', '.join(found)}", f"where the project installs {', '.join(want)}")


def unpacked_sources(release):
    """No build wrote into the unpacked sources: they are still the commit."""
    problems = unpacked_problems(release)
    if problems:
        raise Failed("the builds wrote into the unpacked sources:", *problems)
    return "the unpacked sources are as the tarball holds them"


def sums_and_signature(release):
    """SHA256SUMS of every file, and with --sign its ASCII-armoured detached
    signature, made with the invoking user's own gpg."""
    names = release.files()
    lines = []
    for name in names:
        with open(release.dist / name, "rb") as file:
            lines.append(f"{hashlib.file_digest(file, 'sha256').hexdigest()}  {name}\n")
    (release.dist / project.SUMS).write_text("".join(lines))
    if not release.key:
        return f"{len(names)} sums, not signed"
    gpg = ["gpg", "--batch", "--yes", "--local-user", release.key]
    runner.run(gpg + ["--armor", "--detach-sign", "--output", release.dist / project.SIGNATURE,
                      release.dist / project.SUMS], log=release.log())
    # the public key, with which the checker authenticates the folder
    public = runner.run(["gpg", "--batch", "--export", release.key]).out
    if not public:
        raise Failed(f"gpg exports no public key {release.key}")
    signing_key(release).write_bytes(public)
    return f"{len(names)} sums, signed by {release.key}"


def signing_key(release):
    return release.work / "signing-key.gpg"


def run_checker(release):
    """release/check.py checks the folder as anyone who downloads it can. It
    is not traced: the tools that it runs read what the machine has of
    fonts, dictionaries and settings, and none of them makes a file."""
    options = ["--keyring", signing_key(release)] if release.key else ["--unsigned"]
    say(f"== release/check.py {' '.join(str(option) for option in options)} {release.dist}")
    done = runner.run([sys.executable, project.RELEASE_DIR / "check.py", *options, release.dist], env=release.env,
                      timeout=3600, stdout=sys.stdout, check=False)
    if done.status != 0:
        raise Failed("the release folder failed its checks; SHA256SUMS is removed")
    return "every file checked"


def withdraw_sums(release):
    """A release that failed leaves no SHA256SUMS (or signature) to vouch for it."""
    for name in (project.SUMS, project.SIGNATURE):
        (release.dist / name).unlink(missing_ok=True)


def steps(release):
    """The release, step by step: each a name and what it runs. The kinds of
    file give the steps that make their files (kinds.py), from the commit,
    from the builds of the downloads, or from the other files."""
    made = kinds.steps(release, "commit")
    made += [("unpacked-tarball", unpack_tarball), ("tarball-tests", tarball_tests), ("sources", sources)]
    for target in release.targets:
        made.append((target.download, functools.partial(build_download, target=target)))
    made += kinds.steps(release, "builds")
    made.append(("unpacked-sources", unpacked_sources))
    made += kinds.steps(release, "files")
    made.append(("sums", sums_and_signature))
    if not release.rebuild:
        made.append(("check", run_checker))
    return made


def run_steps(release):
    """Runs the release's steps in order; a step that fails stops the
    release, saying which and why, and leaves no SHA256SUMS behind."""
    for name, step in steps(release):
        release.step = name
        began = time.monotonic()
        try:
            said = step(release)
        except Failed as failure:
            withdraw_sums(release)
            log = release.log()
            named = log.exists() and not any(str(log) in line for line in failure.detail)
            raise Stop(f"the step {name} failed:", *failure.detail,
                       *([f"(the step's whole log: {log})"] if named else [])) from None
        except OSError as error:  # a file that a step needs, missing or unreadable
            withdraw_sums(release)
            where = f": {error.filename}" if error.filename else ""
            raise Stop(f"the step {name} failed: {error.strerror or error}{where}") from None
        except Exception:
            withdraw_sums(release)
            print(f"release: the step {name} broke:", file=sys.stderr)
            raise
        say(f"  {name}: {said or 'done'} ({time.monotonic() - began:.0f} s)")


def main(argv):
    parser = project.argument_parser("release/release.py", __doc__)
    parser.add_argument("--snapshot", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--sign", metavar="KEYID", help=argparse.SUPPRESS)
    parser.add_argument("--authenticode", nargs=2, metavar=("CERT", "KEY"), help=argparse.SUPPRESS)
    parser.add_argument("--rebuild", nargs=2, metavar=("TARBALL", "RECORD"), help=argparse.SUPPRESS)
    parser.add_argument("--authenticode-signature", metavar="SIG", help=argparse.SUPPRESS)
    parser.add_argument("--requirements", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("work_dir", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(requirements()))
        return 0
    if args.rebuild and (args.snapshot or args.sign or args.authenticode or not args.work_dir):
        parser.error("--rebuild takes no --snapshot, --sign or --authenticode, and needs a WORK_DIR")
    if args.authenticode_signature and not args.rebuild:
        parser.error("--authenticode-signature goes with --rebuild")
    started = time.monotonic()
    # The umask that dpkg-buildpackage also sets, for all that the release makes.
    os.umask(0o022)
    try:
        if os.geteuid() == 0:
            raise Stop("run it as an ordinary user: nothing of a release needs root (only the checker's "
                       "--install does)")
        rebuild = None
        if args.rebuild:
            tarball, record_file = (Path(os.path.abspath(path)) for path in args.rebuild)
            try:
                rebuild = (tarball, record.read(record_file.read_bytes()))
            except Failed as failure:
                raise Stop(f"{record_file.name}:", *failure.detail) from None
        refuse(args.snapshot, args.sign, rebuild)
        # A relative WORK_DIR is the caller's, not the checkout's.
        work = Path(os.path.abspath(args.work_dir)) if args.work_dir else project.PROJECT_DIR / "build-release"
        cache_folder = cache.folder()
        signature = Path(os.path.abspath(args.authenticode_signature)) if args.authenticode_signature else None
        release = Release(args.snapshot, args.sign, work, authenticode(args.authenticode), rebuild, signature)
        make_work_folder(work)
        fix_environment(release, cache_folder)
        try:
            if not rebuild:  # a rebuild has no network: the rebuilder asked its apt sources
                refuse_unrebuildable(release)
        except Failed as failure:
            raise Stop("the versions that the apt sources have could not be read:", *failure.detail) from None
        say(f"== crc8-table {release.label}, commit {release.commit}" + (", rebuilt" if rebuild else ""))
        run_steps(release)
    except Stop as stop:
        for line in stop.args:
            print(f"release: {line}", file=sys.stderr)
        return 1
    done = "rebuilt" if rebuild else "every file checked"
    say(f"release: {release.dist} holds crc8-table {release.label}, {done}, in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
