#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/check.py [--keyring FILE | --unsigned] [--install] DIR [FILE...]
       release/check.py --package DEB
       release/check.py --requirements

Checks a release folder of crc8-table, as the release made it or as it was
downloaded, without building anything, and as an ordinary user.

It authenticates the folder first: with --keyring, SHA256SUMS.asc must be a
good signature of SHA256SUMS by a key of FILE (a keyring, or an armoured
public key), and if it is not, the check ends there, before any archive is
opened. --unsigned checks a folder without it: then SHA256SUMS guards only
against damage, and the last line says so. Then every name in the folder
and every line of SHA256SUMS must be plain, the folder must hold exactly the
files of the release that its record names, each with its sum, and each
file must be what it claims: archives and packages are read member by member
(never unpacked), and each program in them must be for the processor its
file names, hold what the download's licences ask, and print the table and
pass the process cases inside a sandbox (bubblewrap; qemu-user, Wine or
Node.js inside it). It goes on after a failure, lists every failure at its
end, and exits 1 if there was one.

  --keyring FILE  the keyring, or armoured key, of the release's signer
  --unsigned      check a folder that cannot be authenticated
  --install       also install the packages into clean roots (piuparts, rpm
                  --root): needs root, and runs the other checks as the
                  invoking user (SUDO_UID), or nobody
  FILE...         check only these files, besides the folder as a whole
  --package DEB   check the host's .deb that this checkout's build made, as
                  a release's is checked, against this checkout's release
                  notes and the time of its last commit
  --requirements  print the Debian packages that it needs, one a line

It writes only into a temporary folder of its own and the cache folder
~/.cache/crc8-table (XDG_CACHE_HOME), where it keeps the Debian packages it
fetches at the versions that built the release.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import dataclasses
from dataclasses import dataclass
from pathlib import Path

import bom
import debian_archive
import downloads
import folder
import members
import notices
import oci
import packages
import project
import sandbox
import tools
from report import Failed, Report

# The files of the source tarball that the downloads and packages carry.
DOCS = ("LICENSE", "README.md", "NEWS.md", "cmake/lintian-overrides")


def requirements(install=True):
    """The Debian packages that the checker needs, with INSTALL --install's too."""
    return sorted(set(project.requirements("check")) | set(project.requirements("install") if install else ()))


@dataclass
class Release:
    """What the record of a release says, and what its source tarball gives."""

    label: str = None
    version: str = None
    commit: str = None
    epoch: str = None  # the commit's time, every file's time stamp
    musl_version: str = None
    musl_dsc_sha256: str = None
    versions: dict = dataclasses.field(default_factory=dict)  # of mingw-w64-common and wasi-libc
    docs: dict = None  # the source tarball's files of DOCS, by name
    date: str = None  # the newest release's date in NEWS.md


class Checker:
    """Checks one release folder, in the private folder WORK, with REPORT."""

    def __init__(self, folder_path, keyring, only, work, report, shown_as=None):
        self.folder = Path(folder_path)
        self.shown_as = shown_as or str(folder_path)
        self.keyring = keyring
        self.only = set(only)
        self.work = Path(work)
        self.report = report
        self.release = Release()
        self.copies = self.work / "folder"
        self.home = self.work / "home"
        self.notes = self.work / "notes"
        for made in (self.copies, self.home, self.notes, self.work / "sandbox", self.work / "fetch"):
            made.mkdir()
        self.sandbox = sandbox.Sandbox(self.work / "sandbox")
        self.summed = set()  # the files whose copy has the sum that SHA256SUMS gives
        self.changelog_folders = {}
        self.notice_rules = notices.rules()
        self.notice_sources = None
        self.left_to_install = []

    def check(self, file, what, function, *args, quiet=False):
        return self.report.check(file, what, function, *args, quiet=quiet)

    def copy(self, name):
        """Where the checker's copy of the folder's file NAME is."""
        return self.copies / name

    def wanted(self, name):
        """NAME is to be checked: it was named, or nothing was, and its sum is right."""
        return (not self.only or name in self.only) and name in self.summed

    # --- The folder, authenticated ----------------------------------------------------

    def run(self):
        """Runs every check; returns whether the folder was authenticated."""
        self.report.say(f"== {self.shown_as}")
        names = [name for name in sorted(os.listdir(self.folder)) if self.plain_name(name)]
        records = [name for name in names if project.label_of_record(name)]
        if len(records) != 1:
            self.report.fail(self.shown_as, "holds one record of a release, crc8-table-LABEL.buildinfo",
                             [f"it holds {len(records)}: {', '.join(records) or 'none'}"])
            return False
        self.release.label = project.label_of_record(records[0])
        if not self.authenticate(names):
            return False
        self.check_sums(names)
        if records[0] in self.summed:
            self.check(records[0], "names the release that its file name gives, and what built it",
                       self.read_record, self.copy(records[0]))
        tarball = project.tarball_name(self.release.label)
        if tarball not in self.summed or self.release.epoch is None:
            self.report.say("check: without the source tarball and the record nothing more can be checked")
        elif self.check(tarball, "one folder of files, its release notes of this version", self.read_source,
                        tarball):
            self.check_files()
        return True

    def plain_name(self, name):
        def plain():
            problem = folder.name_problem(name)
            if problem:
                raise Failed(problem)
        return self.check(folder.shown(name), "is a plain file name", plain, quiet=True) is not None

    def authenticate(self, names):
        """Copies out SHA256SUMS and its signature, and with --keyring checks
        the signature; nothing else is opened until it is good."""
        for name in (project.SUMS, project.SIGNATURE):
            if name in names:
                self.check(name, "is a regular file of the folder", folder.copy_out, self.folder, name,
                           self.copy(name), quiet=True)
        if self.keyring is None:
            return True
        if not self.copy(project.SIGNATURE).exists():
            self.report.fail(project.SIGNATURE, "is in the folder", ["a keyring was given, but SHA256SUMS is not signed"])
        elif self.check(project.SIGNATURE, "a good signature of SHA256SUMS by a key of the keyring",
                        folder.verify_signature, self.copy(project.SUMS), self.copy(project.SIGNATURE),
                        self.keyring, self.home):
            return True
        self.report.say("check: the folder is not authenticated, so nothing else in it was opened")
        return False

    def check_sums(self, names):
        """SHA256SUMS lists exactly the files of the release, the folder holds
        exactly those, and each file's copy has its sum."""
        expected = project.release_files(self.release.label)
        present = set(names)
        sums = self.check(project.SUMS, "lists a SHA-256 sum of each file, one a line",
                          lambda: folder.parse_sums(self.copy(project.SUMS).read_text(errors="replace"))) or {}
        if sums and set(sums) != set(expected):
            self.report.fail(project.SUMS, "lists exactly the files of the release",
                             [f"not listed: {name}" for name in expected if name not in sums]
                             + [f"not of the release: {folder.shown(name)}" for name in sorted(set(sums) - set(expected))])
        if project.SUMS not in present:
            self.report.fail(project.SUMS, "is in the folder")
        for name in expected:
            if name not in present:
                self.report.fail(name, "is in the folder", ["a release has it; this folder does not"])
        for name in sorted(present - set(expected) - {project.SUMS, project.SIGNATURE}):
            self.report.fail(folder.shown(name), "belongs to the release",
                             [f"not a file of crc8-table {self.release.label}"])
        for name in expected:
            if name not in present or name not in sums:
                continue
            digest = self.check(name, "is a regular file of the folder", folder.copy_out, self.folder, name,
                                self.copy(name), quiet=True)
            if digest == sums[name]:
                self.summed.add(name)
            elif digest is not None:
                self.report.fail(name, "has the SHA-256 sum that SHA256SUMS gives",
                                 [f"SHA256SUMS: {sums[name]}", f"the file:   {digest}"])
        if len(self.summed) == len(expected):
            self.report.passed(project.SUMS, f"the sums of all {len(expected)} files are right")

    # --- The record and the source tarball --------------------------------------------

    def read_record(self, path):
        record = packages.control_fields(path.read_text())
        release = self.release
        release.version = record.get("Version", "")
        release.commit = record.get("Commit", "")
        label = release.label
        problems = []
        if label == release.version:
            if record.get("Tag") != f"v{release.version}" or "Snapshot" in record:
                problems.append(f"a release's record names its tag v{release.version}, and no snapshot")
        elif label == f"{release.version}-snapshot-{release.commit[:12]}":
            if record.get("Snapshot") != label or "Tag" in record:
                problems.append(f"a snapshot's record names itself, Snapshot: {label}, and no tag")
        else:
            problems.append(f"Version: {release.version}, Commit: {release.commit}, "
                            f"Tag: {record.get('Tag')}, Snapshot: {record.get('Snapshot')}")
        time = re.fullmatch(r"([0-9]+) \(.*\)", record.get("Commit-Time", ""))
        if not re.fullmatch(r"[0-9a-f]{40}", release.commit) or not time:
            problems.append("it gives no commit, or not the commit's time")
        else:
            release.epoch = time.group(1)
        musl = re.fullmatch(r"musl=(\S+), ([0-9a-f]{64}) musl_\S+\.dsc", record.get("Musl-Source", ""))
        if musl:
            release.musl_version, release.musl_dsc_sha256 = musl.groups()
        else:
            problems.append(f"Musl-Source: {record.get('Musl-Source')}: not musl=VERSION, the .dsc's SHA-256 and name")
        for package in ("mingw-w64-common", "wasi-libc"):
            found = re.search(rf"^ {package}:all \(= (\S+)\),?$", "\n" + record.get("Installed-Build-Depends", ""),
                              re.M)
            if found:
                release.versions[package] = found.group(1)
            else:
                problems.append(f"Installed-Build-Depends names no {package}")
        if problems:
            release.epoch = None
            raise Failed(*problems)
        kind = "a snapshot" if "Snapshot" in record else f"tag v{release.version}"
        return f"crc8-table {release.version}, {kind}, commit {release.commit}"

    def read_source(self, name):
        release = self.release
        top = f"{project.NAME}-{release.version}"
        found = members.tarball_members(self.copy(name).read_bytes())
        members.check_top_folder(found, top)
        files = members.files_of(found)
        release.docs = {doc: files.get(f"{top}/{doc}") for doc in DOCS}
        if None in release.docs.values():
            raise Failed(f"it lacks {', '.join(doc for doc, data in release.docs.items() if data is None)}")
        self.set_notes(release.docs["NEWS.md"])
        return f"{top}/, release notes of {release.version} dated {release.date}"

    def set_notes(self, news):
        """The release notes NEWS give the date of the release."""
        (self.notes / "NEWS.md").write_bytes(news)
        self.release.date = (self.changelogs("-") / "date").read_text()

    def changelogs(self, maintainer):
        """The folder of the Debian and RPM changelogs that the release notes
        give for packages of MAINTAINER, and the newest release's date, all
        written by the project's own script."""
        out = self.changelog_folders.get(maintainer)
        if out is None:
            out = self.notes / f"out-{len(self.changelog_folders)}"
            self.changelog_folders[maintainer] = out
            tools.run(["cmake", "-D", f"NEWS={self.notes / 'NEWS.md'}", "-D", f"VERSION={self.release.version}",
                       "-D", f"MAINTAINER={maintainer}", "-D", f"RPM_RELEASE={project.rpm_release()}",
                       "-D", f"NEWEST_TIME={self.release.epoch}", "-D", f"OUT={out}",
                       "-P", project.RELEASE_DIR / "changelogs.cmake"])
        return out

    def check_manual(self, page):
        """The manual page carries the version and the date of the release."""
        want = f'.TH CRC8\\-TABLE 1 {self.release.date} "crc8\\-table {self.release.version}" "User Commands"'
        lines = [line for line in page.decode("utf-8", "replace").splitlines() if line.startswith(".TH ")]
        if lines != [want]:
            raise Failed(*(lines or ["no .TH line"]))

    # --- Each file ------------------------------------------------------------------

    def check_files(self):
        label = self.release.label
        host = debian_archive.host_architecture()
        if any(self.wanted(name) for name in project.release_files(label)
               if name.endswith((".tar.gz", ".zip", ".deb", ".rpm")) and name != project.tarball_name(label)):
            self.check("the notices", "their sources, at the versions that built the release",
                       self.fetch_notice_sources)
        for target in project.targets():
            archive = project.archive_name(label, target)
            if self.wanted(archive):
                downloads.check_archive(self, target, archive)
            beside = project.notices_name(label, target) if target.wasi else None
            if beside and self.wanted(beside):
                downloads.check_wasm_notices(self, target, beside)
            deb = project.deb_name(label, target.deb) if target.deb else None
            if deb and self.wanted(deb):
                packages.check_deb(self, target, deb)
                if target.deb == host:
                    self.left_to_install.append(f"piuparts, and Debian 11, 12 and 13 of {deb}")
            rpm = project.rpm_name(label, target.rpm, project.rpm_release()) if target.rpm else None
            if rpm and self.wanted(rpm):
                packages.check_rpm(self, target, rpm)
                self.left_to_install.append(f"rpm --root of {rpm}")
        table = project.table_name(label)
        if self.wanted(table):
            self.check(table, "is the table", self.check_table_file, table)
        image = project.image_name(label)
        if self.wanted(image):
            self.check(image, "an image of every Linux processor's download, every blob of its sum", oci.check, self,
                       image)
        bill = project.bom_name(label)
        if self.wanted(bill):
            self.check(bill, "lists every file with its sum, what each holds, and each program's link",
                       bom.check, self, bill)

    def fetch_notice_sources(self):
        release = self.release
        fetch = debian_archive.Fetch(self.work / "fetch")
        mingw, wasi = release.versions["mingw-w64-common"], release.versions["wasi-libc"]
        self.notice_sources = notices.Sources(
            fetch.musl_source(release.musl_version, release.musl_dsc_sha256), release.musl_version,
            fetch.file_of_package("mingw-w64-common", mingw, "/usr/share/doc/mingw-w64-common/copyright"), mingw,
            fetch.source("wasi-libc", wasi), wasi)
        return f"musl {release.musl_version}, mingw-w64-common {mingw}, wasi-libc {wasi}"

    def check_table_file(self, name):
        data, want = self.copy(name).read_bytes(), project.GOLDEN_TABLE.read_bytes()
        if data != want:
            raise Failed(*sandbox.table_difference(data, want))

    def emulator(self, target):
        return [target.emulator] if target.emulator else []

    def run_program(self, file, target, data, program_name, expected, libc):
        """Runs the program DATA of FILE in the sandbox under TARGET's
        emulator: the table, then every process case. Returns whether both passed."""
        folder_path, program = self.sandbox.place(data, program_name)
        command = self.check(file, "its program can be started in a sandbox", self.sandbox.command, folder_path,
                             program, self.emulator(target), quiet=True)
        runs_on = ("windows" if target.windows else "wasi" if target.wasi
                   else "emulator" if target.emulator else "native")
        env = tools.tool_environment(self.home)
        if command and self.check(file, "its program prints the table", sandbox.check_table, command, expected,
                                  env):
            return self.check(file, "its program passes the process cases", sandbox.run_cases, command, runs_on,
                              libc, self.home)
        return None


def main(argv):
    parser = tools.argument_parser("release/check.py", __doc__)
    for option in ("--keyring", "--shown-as", "--package"):
        parser.add_argument(option, help=argparse.SUPPRESS)
    for option in ("--unsigned", "--install", "--requirements"):
        parser.add_argument(option, action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("dir", nargs="?", help=argparse.SUPPRESS)
    parser.add_argument("files", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(requirements()))
        return 0
    lacking = debian_archive.missing(requirements(args.install))
    if lacking:
        print(f"check: these Debian packages are missing: {' '.join(lacking)}\n"
              f"check: install them with: apt-get install {' '.join(lacking)}", file=sys.stderr)
        return 2
    if args.package:
        if os.geteuid() == 0:
            parser.error("run --package as an ordinary user: it runs the package's program")
        return check_package(Path(args.package))
    if not args.dir:
        parser.error("name the release folder DIR")
    if bool(args.keyring) == args.unsigned:
        parser.error("give the signer's key with --keyring FILE; or, to check a folder that cannot be "
                     "authenticated, say so with --unsigned")
    if not os.path.isdir(args.dir):
        parser.error(f"{args.dir} is not a folder")
    if os.geteuid() == 0:
        import install

        return install.main(args, Path(__file__).resolve())
    if args.install:
        parser.error("--install needs root: it installs the packages into clean roots")
    return check(args.dir, args.keyring, args.files, args.shown_as)


def check(folder_path, keyring, only, shown_as=None):
    """Checks the release folder FOLDER_PATH as the user who runs it;
    returns the exit status."""
    report = Report()
    # What the caller preloads (faketime's library, say) must reach no tool
    # and no program under test.
    os.environ.pop("LD_PRELOAD", None)
    shown_as = shown_as or folder_path
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        checker = Checker(folder_path, keyring, only, work, report, shown_as)
        authenticated = checker.run()
    if checker.left_to_install:
        report.say(f"check: left to --install (as root): {'; '.join(checker.left_to_install)}")
    if report.failures:
        report.say(f"\ncheck: {len(report.failures)} checks failed:")
        for failure in report.failures:
            report.say(f"  {failure}")
    elif authenticated:
        report.say(f"check: crc8-table {checker.release.label} in {shown_as}: every check passed")
    if keyring is None:
        report.say("check: the folder was NOT authenticated (--unsigned): SHA256SUMS guards only against "
                   "damage, not against whoever changed the files and the sums together")
    return 1 if report.failures or not authenticated else 0


def check_package(path):
    """Checks the .deb PATH that a build of this checkout made for the host,
    against this checkout's release notes and its last commit's time."""
    report = Report()
    os.environ.pop("LD_PRELOAD", None)
    host = debian_archive.host_architecture()
    target = next(target for target in project.targets() if target.deb == host)
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        checker = Checker(path.parent, None, [path.name], work, report)
        release = checker.release
        release.version = release.label = project.version()
        release.epoch = subprocess.run(["git", "-C", project.PROJECT_DIR, "log", "-1", "--format=%ct"],
                                       capture_output=True, text=True, check=True).stdout.strip()
        release.docs = {doc: (project.PROJECT_DIR / doc).read_bytes() for doc in DOCS}
        checker.set_notes(release.docs["NEWS.md"])
        if checker.check(path.name, "is a regular file", folder.copy_out, path.parent, path.name,
                         checker.copy(path.name), quiet=True):
            packages.check_deb(checker, target, path.name, static=False)
    if report.failures:
        report.say(f"\ncheck: {len(report.failures)} checks failed")
        return 1
    report.say(f"check: {path}: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
