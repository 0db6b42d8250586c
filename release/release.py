#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/release.py [--snapshot] [--sign KEYID] [--authenticode CERT KEY] [WORK_DIR]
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
  --requirements  print the Debian packages that it needs, one a line

It writes only into WORK_DIR and the cache folder ~/.cache/crc8-table
(XDG_CACHE_HOME), where it keeps the musl and wasi-libc source packages that
it fetches through the machine's own apt sources.
"""

import argparse
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path

import bom
import check
import commit
import debian_archive
import downloads
import notices
import oci
import project
import record
import tools
from report import Failed

# The Debian packages that make a release's files besides each target's build
# packages (the source tarball's tests need GoogleTest and strace).
RELEASE_PACKAGES = ["cmake", "make", "git", "binutils", "dpkg-dev", "groff-base", "gzip", "tar", "zip", "rpm",
                    "libgtest-dev", "strace"]

MINGW_COPYRIGHT = Path("/usr/share/doc/mingw-w64-common/copyright")


def requirements():
    needed = set(RELEASE_PACKAGES) | set(check.requirements())
    for target in project.targets():
        needed.update(target.build + target.run)
    return sorted(needed)


class Stop(Exception):
    """The release stops; each argument is a line that says why."""


class Release:
    """One release being made: what it is made from, and where."""

    def __init__(self, snapshot, key, work, authenticode=None):
        self.snapshot, self.key, self.work = snapshot, key, work
        self.authenticode = authenticode  # certificate, key and passphrase, where the program is signed
        self.dist = work / "dist"
        self.logs = work / "logs"
        self.stage = work / "stage"
        self.builds = work / "build"
        self.version = project.version()
        self.name = f"{project.NAME}-{self.version}"
        self.source = work / self.name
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
        self.links = {}  # what each target's link took in, by preset

    def log(self):
        """The log of the step that runs."""
        return self.logs / f"{self.step}.log"

    def run(self, command, **kwargs):
        """Runs COMMAND, its output in the log of the step that runs."""
        return tools.run(command, log=self.log(), env=kwargs.pop("env", self.env), **kwargs)


def git(*arguments):
    return commit.git(project.PROJECT_DIR, *arguments).decode().strip()


def say(text):
    print(text, flush=True)


# --- Before anything is built ---------------------------------------------------

def refuse(snapshot, key):
    """Stops unless the checkout is what a release may be made from."""
    changes = git("status", "--porcelain")
    if changes:
        raise Stop("the checkout has uncommitted changes, which the source tarball would not hold:",
                   *changes.splitlines(), "commit or stash them first")
    version = project.version()
    tag = f"v{version}"
    if not snapshot:
        kind = subprocess.run(["git", "-C", project.PROJECT_DIR, "cat-file", "-t", f"refs/tags/{tag}"],
                              capture_output=True, text=True).stdout.strip()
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
    lacking = debian_archive.missing(requirements())
    if lacking:
        raise Stop(f"these Debian packages are missing: {' '.join(lacking)}",
                   f"install them with: apt-get install {' '.join(lacking)}")
    if key and subprocess.run(["gpg", "--batch", "--list-secret-keys", key], capture_output=True).returncode:
        raise Stop(f"your gpg has no secret key {key} to sign with (GNUPGHOME, or ~/.gnupg)")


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


def fix_environment(release, cache):
    """Nothing of the builder's own settings may reach the files: one locale
    and time zone, no compiler flags or CMake defaults from the environment,
    the commit's time on everything; and no tool keeps anything of its own
    outside the work folder but in the one cache."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE",
                           "CMAKE_BUILD_TYPE", "DESTDIR", "MAKEFLAGS")}
    home = release.work / "home"
    env.update({"LC_ALL": "C", "TZ": "UTC", "SOURCE_DATE_EPOCH": release.epoch, "HOME": str(home),
                "TMPDIR": str(release.work / "tmp"), "XDG_CACHE_HOME": str(cache.parent),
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

def source_tarball(release):
    """The source tarball, made by the build's dist target, must be the
    commit file for file; it is unpacked read-only, so that no build can
    write into it."""
    checkout = release.builds / "checkout"
    release.run(["cmake", "-S", project.PROJECT_DIR, "-B", checkout, "-DBUILD_TESTING=OFF"])
    release.run(["cmake", "--build", checkout, "--target", "dist"])
    tarball = release.dist / project.tarball_name(release.label)
    shutil.copyfile(checkout / f"{release.name}.tar.gz", tarball)
    release.run(["tar", "-xzf", tarball, "-C", release.work])
    problems = commit.differences(release.source, project.PROJECT_DIR, release.commit, release.epoch)
    if problems:
        raise Failed(f"{tarball.name} is not commit {release.commit}:", *problems)
    for path in [release.source, *release.source.rglob("*")]:
        if not path.is_symlink():
            path.chmod(stat.S_IMODE(path.stat().st_mode) & ~0o222)
    return f"{tarball.name}: every file is the commit's, byte for byte"


def tarball_tests(release):
    """As a distribution's package build does, the tarball is built with its
    tests, which hold the table to an independent long division; they must
    pass before anything is made from it."""
    build = release.builds / "tests"
    release.run(["cmake", "-S", release.source, "-B", build, "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"])
    release.run(["cmake", "--build", build])
    # A library that the builder preloads (faketime's, say) is no part of the
    # program, and would take the descriptors that the process cases close.
    env = {name: value for name, value in release.env.items() if name != "LD_PRELOAD"}
    done = release.run(["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error"], env=env)
    summary = [line for line in release.log().read_text().splitlines() if "% tests passed" in line]
    return f"the tarball's tests: {summary[-1] if summary else done.returncode}"


def sources(release):
    """The Linux downloads link against Debian's musl-dev, the WebAssembly
    program against its wasi-libc. Their source packages at the same
    versions give the notices that go with them and, for a processor that
    Debian has no musl-dev for, musl itself: fetched through the machine's
    own apt sources, checked by apt against their signed indexes."""
    host = debian_archive.host_architecture()
    release.musl_package = tools.output(["dpkg-query", "-W", "-f=${source:Package}=${source:Version}",
                                         f"musl-dev:{host}"]).strip()
    release.musl_version = release.musl_package.split("=", 1)[1]
    fetch = debian_archive.Fetch(release.work / "fetch", Path(release.env["XDG_CACHE_HOME"]) / "crc8-table")
    release.musl_tree = fetch.musl_source(release.musl_version)
    release.wasi_version = debian_archive.installed_of("wasi-libc")
    release.wasi_tree = fetch.source("wasi-libc", release.wasi_version)
    return f"Debian's source packages {release.musl_package}, wasi-libc={release.wasi_version}"


def build_musl(release, target):
    """musl for TARGET's processor, built from that source with musl's own
    flags and no shared library, laid out as musl installs itself."""
    compiler = tools.output(["cmake", "-D", f"TOOLCHAIN={release.source / 'toolchains' / f'{target.preset}.cmake'}",
                             "-P", release.source / "release" / "compiler.cmake"]).strip()
    build = release.work / "musl" / f"build-{target.preset}"
    shutil.copytree(release.musl_tree, build, symlinks=True)
    prefix = compiler.removesuffix("gcc")
    release.run([build / "configure", f"--target={compiler.removesuffix('-gcc')}", f"CC={compiler}",
                       f"AR={prefix}ar", f"RANLIB={prefix}ranlib", "--prefix=/usr", "--disable-shared"], cwd=build)
    installed = release.work / "musl" / target.preset
    release.run(["make", "install-headers", "install-libs", f"DESTDIR={installed}"], cwd=build)
    return installed / "usr"


def configure(release, target, build, *options):
    """Configures and builds TARGET's program from the tarball in BUILD."""
    preset = [] if target.preset == "default" else ["--preset", target.preset]
    release.run(["cmake", "-S", release.source, *preset, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", *options])
    release.run(["cmake", "--build", build])


def download(release, target):
    """TARGET's download: its program built from the tarball, installed
    stripped, and packed with its manual page, licence, README, release notes
    and the notices of what its link took in."""
    build = release.builds / f"{target.preset}-download"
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
    release.links[target.preset] = bom.link_components(inputs, rules, musl_built)
    sources = notices.Sources(release.musl_tree, release.musl_version, MINGW_COPYRIGHT,
                              debian_archive.installed_of("mingw-w64-common"), release.wasi_tree,
                              release.wasi_version)
    if target.deb or target.rpm:
        licence = (release.source / "LICENSE").read_text()
        (build / "copyright").write_text(notices.package_copyright(wanted, target, sources, licence))
    installed = release.stage / target.preset
    release.run(["cmake", "--install", build, "--strip", "--prefix", installed])
    check_installed(installed, target)
    make_archive(release, target, installed, notices.third_party_notices(wanted, target, sources).encode())
    return f"{target.libc}, notices: {' '.join(wanted)}"


def check_installed(prefix, target):
    """The install gave exactly the files that the project installs."""
    found = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*") if not path.is_dir())
    program = f"bin/{project.archive_files(target)[0]}"
    want = sorted(program if name == "bin/crc8-table" else name for name in project.INSTALLED_FILES)
    if found != want:
        raise Failed(f"cmake --install gave {', '.join(found)}", f"where the project installs {', '.join(want)}")


def make_archive(release, target, installed, notices_text):
    """Packs the program installed under INSTALLED with its manual page,
    licence, README, release notes and THIRD-PARTY-NOTICES into one folder:
    a .tar.gz for Linux, entries sorted, owned by root and dated by the
    commit; for Windows a zip whose texts have CR LF line ends and whose
    manual page is plain text. The WebAssembly program is released as it is,
    with a zip of its licence and notices beside it."""
    top = f"{release.name}-{target.download}"
    folder = release.stage / top
    folder.mkdir()
    files = project.archive_files(target)
    manual = subprocess.run(["gzip", "-dc", installed / "share/man/man1/crc8-table.1.gz"], capture_output=True,
                            check=True).stdout
    docs = {name: (release.source / name).read_bytes() for name in ("LICENSE", "README.md", "NEWS.md")}
    archive = release.dist / project.archive_name(release.label, target)
    if target.windows:
        text = tools.output(["groff", "-man", "-Tascii", "-P-cbu"], input=manual.decode(), env=release.env)
        contents = [sign_windows_program(release, installed / "bin/crc8-table.exe"), downloads.crlf(docs["LICENSE"]),
                    downloads.crlf(docs["README.md"]), downloads.crlf(text.encode()), downloads.crlf(notices_text)]
    elif target.wasi:
        contents = [(installed / "bin/crc8-table.wasm").read_bytes(), docs["LICENSE"], notices_text]
    else:
        contents = [(installed / "bin/crc8-table").read_bytes(), manual, docs["LICENSE"], docs["README.md"],
                    docs["NEWS.md"], notices_text]
    for name, content in zip(files, contents):
        (folder / name).write_bytes(content)
        (folder / name).chmod(0o755 if name == files[0] else 0o644)
    folder.chmod(0o755)
    epoch = int(release.epoch)
    if target.windows:
        zip_folder(release, top, files, archive)
    elif target.wasi:
        archive.write_bytes(contents[0])
        (folder / files[0]).unlink()
        zip_folder(release, top, files[1:], release.dist / project.notices_name(release.label, target))
    else:
        tar = subprocess.run(["tar", "--create", "--format=gnu", "--sort=name", "--owner=0", "--group=0",
                              "--numeric-owner", f"--mtime=@{epoch}", top], cwd=release.stage, env=release.env,
                             capture_output=True, check=True).stdout
        archive.write_bytes(subprocess.run(["gzip", "-9n"], input=tar, capture_output=True, check=True).stdout)


def zip_folder(release, top, names, archive):
    """Zips the files NAMES of the staged folder TOP. Info-ZIP stores each
    entry's time in the local time zone, and the entries in the order given:
    both are fixed here."""
    epoch = int(release.epoch)
    folder = release.stage / top
    for path in [folder, *folder.iterdir()]:
        os.utime(path, (epoch, epoch))
    listing = "".join(f"{top}/{name}\n" for name in sorted(names))
    release.run(["zip", "-X", "-D", "-9", "-q", archive, "-@"], input=listing, cwd=release.stage,
                env=dict(release.env, TZ="UTC"))


def sign_windows_program(release, program):
    """The Windows program, signed with --authenticode's certificate, the
    signing time that of the commit; as it is, without one."""
    if release.authenticode is None:
        return program.read_bytes()
    certificate, key, passphrase = release.authenticode
    signed = program.with_name("crc8-table-signed.exe")
    release.run(["osslsigncode", "sign", "-certs", certificate, "-key", key,
                 *(["-readpass", "/dev/stdin"] if passphrase is not None else []), "-h", "sha256",
                 "-n", project.NAME, "-time", release.epoch, "-in", program, "-out", signed],
                input=passphrase)
    return signed.read_bytes()


def packages(release, target):
    """TARGET's Debian and RPM packages of the download's own program, made
    by cpack from the download's build, with the copyright that carries the
    notices of its link."""
    build = release.builds / f"{target.preset}-download"
    made = []
    if target.deb:
        release.run(["cpack", "-G", "DEB"], cwd=build)
        shutil.copyfile(build / project.deb_name(release.version, target.deb),
                        release.dist / project.deb_name(release.label, target.deb))
        made.append(target.deb)
    if target.rpm:
        rpm_release = project.rpm_release()
        release.run(["cpack", "-G", "RPM"], cwd=build)
        shutil.copyfile(build / project.rpm_name(release.version, target.rpm, rpm_release),
                        release.dist / project.rpm_name(release.label, target.rpm, rpm_release))
        made.append(target.rpm)
    return f"packages for {', '.join(made)}"


def table(release):
    """The table as text, as the host's download prints it."""
    done = subprocess.run([release.stage / "default" / "bin" / "crc8-table"], capture_output=True, check=True)
    (release.dist / project.table_name(release.label)).write_bytes(done.stdout)
    return f"{len(done.stdout)} bytes"


def container_image(release):
    """The container image: for each Linux processor, one image FROM scratch
    of the download's program, licence and notices."""
    images = []
    for target in release.targets:
        if not target.deb:
            continue
        archive = release.stage / f"{release.name}-{target.download}"
        folder = release.stage / f"image-{target.preset}"
        folder.mkdir()
        for name in oci.FILES:
            shutil.copy2(archive / name, folder / name)
        images.append((target, folder))
    tar, count = oci.archive(release.version, release.epoch, images, release.stage / "oci")
    (release.dist / project.image_name(release.label)).write_bytes(tar)
    return f"{len(images)} images, {count} blobs"


def unpacked_sources(release):
    """No build wrote into the unpacked sources: they are still the commit."""
    problems = commit.differences(release.source, project.PROJECT_DIR, release.commit, release.epoch)
    if problems:
        raise Failed("the builds wrote into the unpacked sources:", *problems)
    return "the unpacked sources are as the tarball holds them"


def write_record(release):
    """The record of the build: the commit, its time, and every installed
    package that the packages which make the release's files need."""
    roots = sorted(set(RELEASE_PACKAGES).union(*(target.build for target in release.targets),
                                               ["osslsigncode"] if release.authenticode else []))
    host = debian_archive.host_architecture()
    closure = record.closure(roots, record.installed_packages(), host)
    dsc = next(release.musl_tree.parent.glob("*.dsc"))  # beside the unpacked tree, in the cache
    fields = [("Version", release.version)]
    fields.append(("Snapshot", release.label) if release.snapshot else ("Tag", f"v{release.version}"))
    fields.append(("Commit", release.commit))
    text = record.text(fields, release.epoch, host, release.musl_package, f"{debian_archive.sha256(dsc)} {dsc.name}", closure)
    (release.dist / project.record_name(release.label)).write_text(text)
    return f"commit, time, {len(closure)} packages"


def bill_of_materials(release):
    """The bill of materials: every file of the release, what each download
    and package holds, and what each program's link took in."""
    containers = dict(project.program_files(release.label, release.targets))
    bare = {project.archive_name(release.label, target): target for target in release.targets if target.wasi}
    files, programs = [], {}
    for name in project.release_files(release.label):
        if name == project.bom_name(release.label):
            continue
        path = release.dist / name
        contents = bom.contents_of(path) if name in containers else []
        files.append((name, path.read_bytes(), contents))
        for inner, _, is_program in contents:
            if is_program:
                programs[f"file:{name}#{inner}"] = release.links[containers[name].preset]
        if name in bare:  # a program released as it is
            programs[f"file:{name}"] = release.links[bare[name].preset]
    text = bom.document(release, files, programs)
    (release.dist / project.bom_name(release.label)).write_text(text)
    return f"{len(files)} files, {len(programs)} programs, CycloneDX {bom.SPEC_VERSION}"


def sums_and_signature(release):
    """SHA256SUMS of every file, and with --sign its ASCII-armoured detached
    signature, made with the invoking user's own gpg."""
    names = project.release_files(release.label)
    lines = []
    for name in names:
        with open(release.dist / name, "rb") as file:
            lines.append(f"{hashlib.file_digest(file, 'sha256').hexdigest()}  {name}\n")
    (release.dist / project.SUMS).write_text("".join(lines))
    if not release.key:
        return f"{len(names)} sums, not signed"
    gpg = ["gpg", "--batch", "--yes", "--local-user", release.key]
    tools.run(gpg + ["--armor", "--detach-sign", "--output", release.dist / project.SIGNATURE,
                     release.dist / project.SUMS], log=release.log())
    # the public key, with which the checker authenticates the folder
    public = subprocess.run(["gpg", "--batch", "--export", release.key], capture_output=True, check=True).stdout
    if not public:
        raise Failed(f"gpg exports no public key {release.key}")
    signing_key(release).write_bytes(public)
    return f"{len(names)} sums, signed by {release.key}"


def signing_key(release):
    return release.work / "signing-key.gpg"


def run_checker(release):
    """release/check.py checks the folder as anyone who downloads it can."""
    options = ["--keyring", signing_key(release)] if release.key else ["--unsigned"]
    say(f"== release/check.py {' '.join(str(option) for option in options)} {release.dist}")
    done = subprocess.run([sys.executable, project.RELEASE_DIR / "check.py", *options, release.dist],
                          env=release.env)
    if done.returncode != 0:
        raise Failed("the release folder failed its checks; SHA256SUMS is removed")


def withdraw_sums(release):
    """A release that failed leaves no SHA256SUMS (or signature) to vouch for it."""
    for name in (project.SUMS, project.SIGNATURE):
        (release.dist / name).unlink(missing_ok=True)


def steps(release):
    """The release, step by step: each a name and what it runs."""
    made = [("source-tarball", source_tarball), ("tarball-tests", tarball_tests), ("sources", sources)]
    for target in release.targets:
        made.append((target.download, lambda release, target=target: download(release, target)))
        if target.deb or target.rpm:
            made.append((f"{target.preset}-packages", lambda release, target=target: packages(release, target)))
    made += [("table", table), ("container-image", container_image), ("unpacked-sources", unpacked_sources),
             ("record", write_record), ("bill-of-materials", bill_of_materials), ("sums", sums_and_signature),
             ("check", run_checker)]
    return made


def main(argv):
    parser = tools.argument_parser("release/release.py", __doc__)
    parser.add_argument("--snapshot", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--sign", metavar="KEYID", help=argparse.SUPPRESS)
    parser.add_argument("--authenticode", nargs=2, metavar=("CERT", "KEY"), help=argparse.SUPPRESS)
    parser.add_argument("--requirements", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("work_dir", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(requirements()))
        return 0
    started = time.monotonic()
    # The umask that dpkg-buildpackage also sets, for all that the release makes.
    os.umask(0o022)
    try:
        if os.geteuid() == 0:
            raise Stop("run it as an ordinary user: nothing of a release needs root (only the checker's "
                       "--install does)")
        refuse(args.snapshot, args.sign)
        # A relative WORK_DIR is the caller's, not the checkout's.
        work = Path(os.path.abspath(args.work_dir)) if args.work_dir else project.PROJECT_DIR / "build-release"
        cache = debian_archive.cache_dir()
        release = Release(args.snapshot, args.sign, work, authenticode(args.authenticode))
        make_work_folder(work)
        fix_environment(release, cache)
        say(f"== crc8-table {release.label}, commit {release.commit}")
        for name, step in steps(release):
            release.step = name
            try:
                said = step(release)
            except Failed as failure:
                withdraw_sums(release)
                log = release.log()
                named = log.exists() and not any(str(log) in line for line in failure.detail)
                raise Stop(f"the step {name} failed:", *failure.detail,
                           *([f"(the step's whole log: {log})"] if named else [])) from None
            except Exception:
                withdraw_sums(release)
                print(f"release: the step {name} broke:", file=sys.stderr)
                raise
            if said:
                say(f"  {name}: {said}")
    except Stop as stop:
        for line in stop.args:
            print(f"release: {line}", file=sys.stderr)
        return 1
    say(f"release: {release.dist} holds crc8-table {release.label}, every file checked, "
        f"in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
