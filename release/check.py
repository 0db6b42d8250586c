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
pass the process cases inside a sandbox (bubblewrap; qemu-user or Wine
inside it). It goes on after a failure, lists every failure at its end, and
exits 1 if there was one.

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
import gzip
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

import project
import tools
from report import Failed, Report

CHECK_PACKAGES = ["python3-pyelftools", "python3-pefile", "python3-debian", "bubblewrap", "gpgv",
                  "dpkg", "dpkg-dev", "cmake", "lintian", "rpm", "rpmlint", "strace", "coreutils", "apt"]
INSTALL_PACKAGES = ["piuparts", "debootstrap"]


def requirements():
    packages = set(CHECK_PACKAGES + INSTALL_PACKAGES)
    for target in project.targets():
        packages.update(target.run)
    return sorted(packages)


class Release:
    """What the record of a release says, and what its source tarball gives."""

    label = version = commit = epoch = None
    musl_version = musl_dsc_sha256 = mingw_version = None
    docs = None  # the source tarball's LICENSE, README.md, NEWS.md
    date = None  # the newest release's date in NEWS.md


class Checker:
    def __init__(self, folder, keyring, only, work, report, shown_as=None):
        self.folder = Path(folder)
        self.shown_as = shown_as or str(folder)
        self.keyring = keyring
        self.only = set(only)
        self.work = Path(work)
        self.report = report
        self.copies = self.work / "folder"
        self.copies.mkdir()
        self.home = self.work / "home"
        self.home.mkdir()
        self.release = Release()
        self.summed = {}  # the files whose copy has the sum that SHA256SUMS gives
        self.left_to_install = []
        self.changelog_folders = {}

    def check(self, file, what, function, *args, quiet=False):
        return self.report.check(file, what, function, *args, quiet=quiet)

    def wanted(self, name):
        return not self.only or name in self.only

    def copy(self, name):
        return self.copies / name

    # --- The folder, authenticated ----------------------------------------------------

    def run(self):
        """Runs every check; returns whether the folder was authenticated."""
        self.report.say(f"== {self.shown_as}")
        names = sorted(os.listdir(self.folder))
        plain = [name for name in names if self.check_name(name)]
        records = [name for name in plain if project.label_of_record(name)]
        if len(records) != 1:
            self.report.fail(self.shown_as, "holds one record of a release, crc8-table-LABEL.buildinfo",
                             [f"it holds {len(records)}: {', '.join(records) or 'none'}"])
            return False
        self.release.label = project.label_of_record(records[0])
        if not self.authenticate(plain):
            return False
        self.check_folder(plain)
        self.check_record(records[0])
        if self.check_source():
            self.check_files()
        return True

    def check_name(self, name):
        def plain():
            from folder import name_problem

            problem = name_problem(name)
            if problem:
                raise Failed(problem)
        from folder import shown
        return self.report.check(shown(name), "is a plain file name", plain, quiet=True) is not None

    def authenticate(self, names):
        from folder import copy_out, verify_signature

        for name in (project.SUMS, project.SIGNATURE):
            if name in names:
                self.report.check(name, "is a regular file of the folder", copy_out, self.folder, name,
                                  self.copy(name), quiet=True)
        if self.keyring is None:
            return True
        if not self.copy(project.SIGNATURE).exists():
            self.report.fail(project.SIGNATURE, "is in the folder", ["a keyring was given, but SHA256SUMS is not signed"])
        elif self.check(project.SIGNATURE, "a good signature of SHA256SUMS by a key of the keyring",
                        verify_signature, self.copy(project.SUMS), self.copy(project.SIGNATURE),
                        self.keyring, self.home):
            return True
        self.report.say("check: the folder is not authenticated, so nothing else in it was opened")
        return False

    def check_folder(self, names):
        from folder import copy_out, parse_sums, shown

        expected = project.release_files(self.release.label)
        present = set(names)
        sums = self.check(project.SUMS, "lists a SHA-256 sum of each file, one a line",
                          lambda: parse_sums(self.copy(project.SUMS).read_text(errors="replace"))) or {}
        if sums:
            listed = set(sums)
            if listed != set(expected):
                self.report.fail(project.SUMS, "lists exactly the files of the release",
                                 [f"not listed: {name}" for name in expected if name not in listed]
                                 + [f"not of the release: {shown(name)}" for name in sorted(listed - set(expected))])
        allowed = set(expected) | {project.SUMS, project.SIGNATURE}
        for name in expected:
            if name not in present:
                self.report.fail(name, "is in the folder", ["a release has it; this folder does not"])
        for name in sorted(present - allowed):
            self.report.fail(shown(name), "belongs to the release", [f"not a file of crc8-table {self.release.label}"])
        if project.SUMS not in present:
            self.report.fail(project.SUMS, "is in the folder")
        for name in expected:
            if name not in present or name not in sums:
                continue
            digest = self.report.check(name, "is a regular file of the folder", copy_out, self.folder, name,
                                       self.copy(name), quiet=True)
            if digest is None:
                continue
            if digest == sums[name]:
                self.summed[name] = True
            else:
                self.report.fail(name, "has the SHA-256 sum that SHA256SUMS gives",
                                 [f"SHA256SUMS: {sums[name]}", f"the file:   {digest}"])
        if len(self.summed) == len(expected):
            self.report.passed(project.SUMS, f"the sums of all {len(expected)} files are right")

    def usable(self, name):
        """The file NAME is here and its sum is right: it can be checked."""
        return self.summed.get(name, False)

    # --- The record and the source tarball --------------------------------------------

    def check_record(self, name):
        if self.usable(name):
            self.check(name, "names the release that its file name gives, and what built it",
                       self.read_record, self.copy(name))

    def read_record(self, path):
        from debian import deb822

        record = deb822.Deb822(path.read_text())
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
        mingw = re.search(r"^ mingw-w64-common:all \(= (\S+)\),?$", "\n" + record.get("Installed-Build-Depends", ""), re.M)
        if mingw:
            release.mingw_version = mingw.group(1)
        else:
            problems.append("Installed-Build-Depends names no mingw-w64-common")
        if problems:
            raise Failed(*problems)
        kind = "a snapshot" if "Snapshot" in record else f"tag v{release.version}"
        return f"crc8-table {release.version}, {kind}, commit {release.commit}"

    def check_source(self):
        name = project.release_files(self.release.label, [])[0]
        if not self.usable(name) or self.release.epoch is None:
            self.report.say("check: without the source tarball and the record nothing more can be checked")
            return False
        return self.check(name, "one folder of files, its release notes of this version",
                          self.read_source, name) is not None

    def read_source(self, name):
        import members

        release = self.release
        top = f"{project.NAME}-{release.version}"
        found = members.tarball_members(self.copy(name).read_bytes())
        members.check_top_folder(found, top)
        files = members.files_of(found)
        release.docs = {doc: files.get(f"{top}/{doc}") for doc in ("LICENSE", "README.md", "NEWS.md")}
        if None in release.docs.values():
            raise Failed(f"it lacks {', '.join(doc for doc, data in release.docs.items() if data is None)}")
        notes = self.work / "notes"
        notes.mkdir()
        (notes / "NEWS.md").write_bytes(release.docs["NEWS.md"])
        release.date = (self.changelogs("-") / "date").read_text()
        return f"{top}/, release notes of {release.version} dated {release.date}"

    def changelogs(self, maintainer):
        """The folder of the Debian and RPM changelogs that the release notes
        give for packages of MAINTAINER, and the newest release's date, all
        written by the project's own script."""
        notes = self.work / "notes"
        out = self.changelog_folders.get(maintainer)
        if out is None:
            out = notes / f"out-{len(self.changelog_folders)}"
            self.changelog_folders[maintainer] = out
            tools.run(["cmake", "-D", f"NEWS={notes / 'NEWS.md'}", "-D", f"VERSION={self.release.version}",
                       "-D", f"MAINTAINER={maintainer}", "-D", f"RPM_RELEASE={project.rpm_release()}",
                       "-D", f"NEWEST_TIME={self.release.epoch}", "-D", f"OUT={out}",
                       "-P", project.RELEASE_DIR / "changelogs.cmake"])
        return out

    # --- Each file ------------------------------------------------------------------

    def check_files(self):
        import notices
        from debian_archive import Fetch
        from sandbox import Sandbox

        label = self.release.label
        self.sandbox = Sandbox(self.work / "sandbox")
        self.sandbox.work.mkdir()
        self.rules = notices.rules()
        self.sources = None
        fetch = Fetch(self.work / "fetch")
        fetch.work.mkdir()

        def notice_sources():
            release = self.release
            self.sources = notices.Sources(
                fetch.musl_source(release.musl_version, release.musl_dsc_sha256), release.musl_version,
                fetch.file_of_package("mingw-w64-common", release.mingw_version,
                                      "/usr/share/doc/mingw-w64-common/copyright"), release.mingw_version)
            return f"musl {release.musl_version}, mingw-w64-common {release.mingw_version}"

        for target in project.targets():
            archive = f"{project.NAME}-{label}-{target.download}{target.archive}"
            if self.wanted(archive) and self.usable(archive):
                if self.sources is None:
                    self.check("the notices", "their sources, at the versions that built the release",
                               notice_sources)
                self.check_archive(target, archive)
            if target.deb:
                deb = project.deb_name(label, target.deb)
                if self.wanted(deb) and self.usable(deb):
                    self.check_deb(target, deb)
            if target.rpm:
                rpm = project.rpm_name(label, target.rpm, project.rpm_release())
                if self.wanted(rpm) and self.usable(rpm):
                    self.check_rpm(target, rpm)
        table = f"{project.NAME}-{label}-table.txt"
        if self.wanted(table) and self.usable(table):
            self.check(table, "is the table", self.check_table_file, table)

    def check_table_file(self, name):
        from sandbox import table_difference

        data = self.copy(name).read_bytes()
        if data != project.GOLDEN_TABLE.read_bytes():
            raise Failed(*table_difference(data, project.GOLDEN_TABLE.read_bytes()))

    def run_program(self, file, target, data, program_name, expected, runs_on, libc):
        """Runs the program DATA of FILE in the sandbox under TARGET's
        emulator: the table, then every process case."""
        from sandbox import check_table, run_cases

        folder, program = self.sandbox.place(data, program_name)
        emulator = [target.emulator] if target.emulator else []
        command = self.check(file, "its program can be started in a sandbox", self.sandbox.command, folder,
                             program, emulator, quiet=True)
        if command and self.check(file, "its program prints the table", check_table, command, expected):
            self.check(file, "its program passes the process cases", run_cases, command, runs_on, libc,
                       self.home)

    def runs_on(self, target):
        return "windows" if target.windows else "emulator" if target.emulator else "native"

    # --- The downloads ----------------------------------------------------------------

    def check_archive(self, target, name):
        import members

        version = self.release.version
        top = f"{project.NAME}-{version}-{target.download}"
        data = self.copy(name).read_bytes()
        if target.windows:
            files = ["crc8-table.exe", "LICENSE.txt", "README.txt", "MANUAL.txt", "THIRD-PARTY-NOTICES.txt"]
            read, owner = members.zip_members, False
        else:
            files = ["crc8-table", "crc8-table.1", "LICENSE", "README.md", "NEWS.md", "THIRD-PARTY-NOTICES"]
            read, owner = members.tarball_members, True
        found = self.check(name, "its members can be read", read, data)
        if found is None:
            return
        program = files[0]
        if not self.check(name, f"holds exactly its folder {top}/ and files, of their modes and owner",
                          members.check_layout, found, top, files, {program}, owner, None, target.windows):
            return
        content = {member.name[len(top) + 1:]: member.data for member in found if member.kind == "file"}
        if target.windows:
            self.check_windows_texts(name, content)
        else:
            for doc in ("LICENSE", "README.md", "NEWS.md"):
                self.check(name, f"{doc} is the source tarball's", self.same, content[doc], self.release.docs[doc])
            self.check(name, f"its manual page is of version {version}, dated {self.release.date}",
                       self.check_manual, content["crc8-table.1"])
        notices_name = files[-1]
        self.check(name, f"{notices_name} holds exactly the notices of {target.download}'s link",
                   self.check_notices, target, content[notices_name])
        if target.windows:
            from programs import check_windows

            if not self.check(name, "its program is for 64-bit x86 Windows and needs only what Windows has",
                              check_windows, content[program]):
                return
            expected = crlf(project.GOLDEN_TABLE.read_bytes())
        else:
            from programs import check_processor, check_static_pie

            facts = self.check(name, f"its program is for {target.processor}", check_processor,
                               content[program], target.processor)
            if not facts or not self.check(name, "its program is static-pie", check_static_pie, facts):
                return
            expected = project.GOLDEN_TABLE.read_bytes()
        libc = target.libc.removesuffix("-source")
        self.run_program(name, target, content[program], program, expected, self.runs_on(target), libc)

    def same(self, data, want):
        if data != want:
            raise Failed(f"{len(data)} bytes that differ from its {len(want)}")

    def check_manual(self, page):
        """The manual page carries the version and the date of the release."""
        want = f'.TH CRC8\\-TABLE 1 {self.release.date} "crc8\\-table {self.release.version}" "User Commands"'
        lines = [line for line in page.decode("utf-8", "replace").splitlines() if line.startswith(".TH ")]
        if lines != [want]:
            raise Failed(*(lines or ["no .TH line"]))

    def check_windows_texts(self, name, content):
        for text in ("LICENSE.txt", "README.txt", "MANUAL.txt", "THIRD-PARTY-NOTICES.txt"):
            self.check(name, f"{text} ends its lines in one CR and LF", check_crlf, content[text])
        self.check(name, "LICENSE.txt is the source tarball's LICENSE", self.same, content["LICENSE.txt"],
                   crlf(self.release.docs["LICENSE"]))
        self.check(name, "README.txt is the source tarball's README.md", self.same, content["README.txt"],
                   crlf(self.release.docs["README.md"]))

        def manual():
            release = self.release
            text = content["MANUAL.txt"].decode("utf-8", "replace")
            if not re.search(rf"crc8-table {re.escape(release.version)} +{re.escape(release.date)}", text):
                raise Failed(*text.splitlines()[-2:])
        self.check(name, f"MANUAL.txt is of version {self.release.version}, dated {self.release.date}", manual)

    def check_notices(self, target, data):
        import notices

        if self.sources is None:
            raise Failed("the sources of the notices could not be fetched")
        want = notices.third_party_notices(notices.for_target(target, self.rules), target, self.sources).encode()
        if target.windows:
            want = crlf(want)
        if data != want:
            got, expected = data.decode("utf-8", "replace").splitlines(), want.decode().splitlines()
            headings = [line for line in got if line.startswith("== ")]
            wanted = [line for line in expected if line.startswith("== ")]
            detail = [f"it holds: {line}" for line in headings] + [f"the rules give: {line}" for line in wanted]
            if headings == wanted:
                first = next(number for number, (a, b) in enumerate(zip(got + [""], expected + [""])) if a != b)
                detail.append(f"line {first + 1} differs: {got[first] if first < len(got) else '(none)'!r}")
            raise Failed(*detail)
        return ", ".join(notices.for_target(target, self.rules))

    # --- The packages -----------------------------------------------------------------

    DEB_FILES = ["usr/bin/crc8-table", "usr/share/doc/crc8-table/changelog.gz",
                 "usr/share/doc/crc8-table/copyright", "usr/share/man/man1/crc8-table.1.gz"]

    def check_deb(self, target, name):
        import members

        deb = self.check(name, "its members can be read", members.deb_members, self.copy(name).read_bytes())
        if deb is None:
            return
        if not self.check(name, "has no maintainer scripts, only its control file and sums",
                          check_deb_control_members, deb.control):
            return
        control = members.files_of(deb.control)["control"]
        self.check(name, f"is crc8-table {self.release.version} for {target.deb}", self.check_control,
                   control, target.deb)
        if not self.check(name, "holds exactly its files, of their modes and owner", members.check_layout,
                          deb.data, "", self.DEB_FILES, {"usr/bin/crc8-table"}):
            return
        content = members.files_of(deb.data)
        program = content["usr/bin/crc8-table"]
        self.check(name, "its changelog is what the release notes give", self.check_deb_changelog,
                   control, content["usr/share/doc/crc8-table/changelog.gz"])
        self.check(name, f"its manual page is of version {self.release.version}, dated {self.release.date}",
                   lambda: self.check_manual(gzip.decompress(content["usr/share/man/man1/crc8-table.1.gz"])))
        self.check(name, "lintian finds nothing", self.lintian, name)
        from programs import check_processor

        if not self.check(name, f"its program is for {target.deb}", check_processor, program, target.deb):
            return
        self.check(name, "Depends is what dpkg-shlibdeps computes for its program", self.check_depends,
                   control, program)
        self.run_program(name, target, program, "crc8-table", project.GOLDEN_TABLE.read_bytes(),
                         self.runs_on(target), "glibc")
        if target.deb == host_architecture():
            self.left_to_install.append(f"piuparts of {name}")

    def check_control(self, control, architecture):
        from debian import deb822

        fields = deb822.Deb822(control.decode("utf-8", "replace"))
        want = {"Package": project.NAME, "Version": self.release.version, "Architecture": architecture}
        wrong = [f"{field}: {fields.get(field)}, where {value} belongs" for field, value in want.items()
                 if fields.get(field) != value]
        if wrong:
            raise Failed(*wrong)

    def check_deb_changelog(self, control, data):
        from debian import deb822

        maintainer = deb822.Deb822(control.decode("utf-8", "replace")).get("Maintainer", "")
        notes = self.changelogs(maintainer)
        want = (notes / "changelog").read_bytes()
        got = gzip.decompress(data)
        if got != want:
            raise Failed(*first_difference(got, want))

    def lintian(self, name):
        done = tools.run(["lintian", "--pedantic", "-I", "-E", "--fail-on", "none", self.copy(name)],
                         env=tools.tool_environment(self.home), timeout=600)
        if done.stdout.strip():
            raise Failed(*done.stdout.splitlines())

    def check_depends(self, control, program):
        from debian import deb822

        depends = deb822.Deb822(control.decode("utf-8", "replace")).get("Depends", "")
        folder = Path(tempfile.mkdtemp(dir=self.work))
        (folder / "debian").mkdir()
        (folder / "debian" / "control").write_text(
            "Source: crc8-table\n\nPackage: crc8-table\nArchitecture: any\n")
        (folder / "crc8-table").write_bytes(program)
        out = tools.output(["dpkg-shlibdeps", "-O", "crc8-table"], cwd=folder,
                           env=tools.tool_environment(self.home))
        computed = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
        if not computed or not computed.group(1):
            raise Failed("dpkg-shlibdeps computes no Depends", *out.splitlines())
        if depends != computed.group(1):
            raise Failed(f"Depends: {depends}", f"dpkg-shlibdeps: {computed.group(1)}")
        return f"Depends: {depends}"

    RPM_FILES = ["/usr/bin/crc8-table", "/usr/share/doc/crc8-table", "/usr/share/doc/crc8-table/changelog.gz",
                 "/usr/share/doc/crc8-table/copyright", "/usr/share/man/man1/crc8-table.1.gz"]

    def rpm(self, *arguments, name):
        (self.home / "rpmdb").mkdir(exist_ok=True)
        return tools.run(["rpm", "--dbpath", self.home / "rpmdb", *arguments, self.copy(name)],
                         env=tools.tool_environment(self.home)).stdout

    def check_rpm(self, target, name):
        release = self.release
        rpm_release = project.rpm_release()

        def header():
            query = self.rpm("-qp", "--queryformat", "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{PREFIXES}", name=name)
            want = f"crc8-table {release.version} {rpm_release} {target.rpm} (none)"
            if query != want:
                raise Failed(query, f"where {want} belongs")
        self.check(name, f"is crc8-table {release.version}-{rpm_release} for {target.rpm}, not relocatable", header)

        def scripts():
            said = self.rpm("-qp", "--scripts", "--triggers", "--filetriggers", name=name)
            if said.strip():
                raise Failed(*said.splitlines()[:10])
        if not self.check(name, "has no scriptlets", scripts):
            return
        content = self.check(name, "holds exactly its files, of their modes and owner", self.rpm_members, name)
        if content is None:
            return
        self.check(name, "rpmlint finds nothing", self.rpmlint, target, name)

        def changelog():
            packager = self.rpm("-qp", "--queryformat", "%{PACKAGER}", name=name)
            notes = self.changelogs(packager)
            got = self.rpm("-qp", "--changelog", name=name).rstrip("\n")
            want = (notes / "rpm-changelog").read_text().replace("%%", "%").rstrip("\n")
            if got != want:
                raise Failed(*first_difference(got.encode(), want.encode()))
        self.check(name, "its changelog is what the release notes give", changelog)
        self.check(name, f"its manual page is of version {release.version}, dated {release.date}",
                   lambda: self.check_manual(gzip.decompress(content["usr/share/man/man1/crc8-table.1.gz"])))
        from programs import check_processor

        program = content["usr/bin/crc8-table"]
        if not self.check(name, f"its program is for {target.rpm}", check_processor, program, target.rpm):
            return
        self.check(name, "Requires is what rpm's generator finds for its program", self.check_requires,
                   name, program)
        self.run_program(name, target, program, "crc8-table", project.GOLDEN_TABLE.read_bytes(),
                         self.runs_on(target), "glibc")
        self.left_to_install.append(f"rpm --root of {name}")

    def rpm_members(self, name):
        import members

        listing = self.rpm("-qp", "--queryformat",
                           "[%{FILENAMES}\t%{FILEMODES:octal}\t%{FILEUSERNAME}\t%{FILEGROUPNAME}\n]", name=name)
        problems = []
        header = {}
        for line in listing.splitlines():
            path, mode, user, group = line.split("\t")
            header[path] = int(mode, 8)
            if (user, group) != ("root", "root"):
                problems.append(f"{path}: owned by {user}:{group}, not root:root")
        if sorted(header) != sorted(self.RPM_FILES):
            problems.append(f"its header lists {', '.join(sorted(header))}")
        payload = members.cpio_members(members.read_bounded(
            [tools.find("rpm2cpio"), str(self.copy(name))]))
        for member in payload:
            path = "/" + member.name
            kind = "folder" if path == "/usr/share/doc/crc8-table" else "file"
            mode = 0o755 if path in ("/usr/bin/crc8-table", "/usr/share/doc/crc8-table") else 0o644
            if member.kind != kind or member.mode != mode:
                problems.append(f"{path}: a {member.kind} of mode {member.mode:04o}, where a {kind} of {mode:04o} belongs")
            if header.get(path, 0) & 0o7777 != member.mode:
                problems.append(f"{path}: mode {member.mode:04o} in the payload, {header.get(path, 0):o} in the header")
        if sorted("/" + member.name for member in payload) != sorted(self.RPM_FILES):
            problems.append(f"its payload holds {', '.join(sorted(member.name for member in payload))}")
        if problems:
            raise Failed(*problems)
        return members.files_of(payload)

    def rpmlint(self, target, name):
        # rpmlint also wants the file named as its package is; a snapshot's is not.
        folder = Path(tempfile.mkdtemp(dir=self.work))
        canonical = folder / project.rpm_name(self.release.version, target.rpm, project.rpm_release())
        shutil.copyfile(self.copy(name), canonical)
        done = tools.run(["rpmlint", "-c", project.RELEASE_DIR / "rpmlint.toml", canonical], ok=(0, 64, 66),
                         env=tools.tool_environment(self.home))
        if " 0 errors, 0 warnings" not in done.stdout:
            raise Failed(*done.stdout.splitlines())

    def check_requires(self, name, program):
        requires = sorted(line for line in self.rpm("-qp", "--requires", name=name).splitlines()
                          if not line.startswith("rpmlib("))
        path = Path(tempfile.mkdtemp(dir=self.work)) / "crc8-table"
        path.write_bytes(program)
        path.chmod(0o755)  # the generator reads programs alone
        computed = sorted(tools.output(["/usr/lib/rpm/elfdeps", "--requires", path]).splitlines())
        if requires != computed:
            raise Failed(f"Requires: {', '.join(requires)}", f"rpm's generator: {', '.join(computed)}")
        return f"Requires: {', '.join(requires)}"


def check_deb_control_members(found):
    names = sorted(member.name for member in found if member.kind == "file")
    if names not in (["control"], ["control", "md5sums"]):
        raise Failed(f"control.tar holds {', '.join(names)}; a package that runs no script of its own at "
                     "installation holds control and md5sums alone")


def check_crlf(data):
    lines = data.split(b"\n")
    if lines[-1] != b"":
        raise Failed("the last line has no line end")
    lf_only = sum(1 for line in lines[:-1] if not line.endswith(b"\r"))
    cr_cr = sum(1 for line in lines[:-1] if line.endswith(b"\r\r"))
    if lf_only or cr_cr:
        raise Failed(f"lines that end in LF alone: {lf_only}, in CR CR LF: {cr_cr}")


def crlf(data):
    return data.replace(b"\n", b"\r\n")


def first_difference(got, want):
    got_lines, want_lines = got.splitlines(), want.splitlines()
    for number, (line, wanted) in enumerate(zip(got_lines, want_lines), 1):
        if line != wanted:
            return [f"line {number} is {line!r}", f"where {wanted!r} belongs"]
    return [f"{len(got_lines)} lines, where {len(want_lines)} belong"]


def host_architecture():
    return tools.output(["dpkg", "--print-architecture"]).strip()


def main(argv):
    parser = argparse.ArgumentParser(prog="release/check.py", usage=__doc__.split("\n\n")[0][len("usage: "):],
                                     description=__doc__.split("\n\n", 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, add_help=True)
    parser.add_argument("--requirements", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--keyring", help=argparse.SUPPRESS)
    parser.add_argument("--unsigned", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--install", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--shown-as", help=argparse.SUPPRESS)
    parser.add_argument("--package", help=argparse.SUPPRESS)
    parser.add_argument("dir", nargs="?", help=argparse.SUPPRESS)
    parser.add_argument("files", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(requirements()))
        return 0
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
    import debian_archive

    lacking = debian_archive.missing(CHECK_PACKAGES + (INSTALL_PACKAGES if args.install else [])
                                     + [package for target in project.targets() for package in target.run])
    if lacking:
        print(f"check: these Debian packages are missing: {' '.join(lacking)}", file=sys.stderr)
        print(f"check: install them with: apt-get install {' '.join(lacking)}", file=sys.stderr)
        return 2
    if os.geteuid() == 0:
        import install

        return install.main(args, Path(__file__).resolve())
    if args.install:
        parser.error("--install needs root: it installs the packages into clean roots")
    return check(args.dir, args.keyring, args.files, args.shown_as)


def check_package(path):
    """Checks the .deb PATH that a build of this checkout made for the host."""
    import subprocess

    report = Report()
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        checker = Checker(path.parent, None, [path.name], work, report)
        release = checker.release
        release.version = release.label = project.version()
        release.epoch = subprocess.run(["git", "-C", project.PROJECT_DIR, "log", "-1", "--format=%ct"],
                                       capture_output=True, text=True, check=True).stdout.strip()
        release.docs = {doc: (project.PROJECT_DIR / doc).read_bytes() for doc in ("LICENSE", "README.md", "NEWS.md")}
        (checker.work / "notes").mkdir()
        (checker.work / "notes" / "NEWS.md").write_bytes(release.docs["NEWS.md"])
        release.date = (checker.changelogs("-") / "date").read_text()
        from folder import copy_out

        if report.check(path.name, "is a regular file", copy_out, path.parent, path.name, checker.copy(path.name)):
            from sandbox import Sandbox

            checker.sandbox = Sandbox(checker.work / "sandbox")
            checker.sandbox.work.mkdir()
            host = host_architecture()
            target = next(target for target in project.targets() if target.deb == host)
            checker.check_deb(target, path.name)
    if report.failures:
        report.say(f"\ncheck: {len(report.failures)} checks failed")
        return 1
    report.say(f"check: {path}: every check passed")
    return 0


def check(folder, keyring, only, shown_as=None):
    """Checks the release folder FOLDER as the user who runs it; returns the
    exit status."""
    report = Report()
    # What the caller preloads (faketime's library, say) must reach no tool
    # and no program under test.
    os.environ.pop("LD_PRELOAD", None)
    shown_as = shown_as or folder
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        checker = Checker(folder, keyring, only, work, report, shown_as)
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


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
