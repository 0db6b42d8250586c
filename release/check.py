#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/check.py [--keyring FILE | --unsigned] [--install] DIR [FILE...]
       release/check.py --package DEB
       release/check.py --list-checks
       release/check.py --requirements [--install]

Checks a release folder of crc8-table, as the release made it or as it was
downloaded, without building anything, as an ordinary user.

It authenticates the folder first: with --keyring, SHA256SUMS.asc must be a
good signature of SHA256SUMS by a key of FILE (a keyring, or armoured
public keys) that has neither expired nor been revoked, and if it is not,
the check ends there, before any archive is opened. --unsigned checks a
folder without it: then SHA256SUMS guards only against damage, and the last
line says so. Then every name in the folder and every line of SHA256SUMS
must be plain, the folder must hold exactly the files of the release that
its record names, each with its sum, and each file must be what it claims:
archives and packages are read member by member (never unpacked) and must
be exactly what the release's writers make of their members; each program
must be for the processor its file names, hold what the download's
licences ask, and print the table and pass the process cases in a sandbox
(bubblewrap; qemu-user, Wine or Node.js inside it), as must every tool that
reads a file of the folder. It goes on after a failure, lists every failure
at its end by its check's ID, and exits 1 if there was one.

  --keyring FILE  the keyring, or armoured keys, of the release's signer
  --unsigned      check a folder that cannot be authenticated
  --install       then also install the packages whose every check passed
                  into clean roots of Debian 11, 12 and 13 and an empty RPM
                  root, each of its own, made without root (mmdebstrap
                  --mode=unshare), where root is nobody on the machine
  FILE...         check only these files, besides the folder as a whole
  --package DEB   check the host's .deb that this checkout's build made, as
                  a release's is checked, against this checkout's release
                  notes and the time of its last commit
  --list-checks   print the ID and description of every check
  --requirements  print the Debian packages that it needs, one a line

It writes only into a temporary folder of its own and the cache folder
~/.cache/crc8-table (XDG_CACHE_HOME), where it keeps the Debian packages it
fetches at the versions that built the release, Wine's prefix, and the
clean roots of --install.
"""

import argparse
import concurrent.futures
import os
import sys
import tempfile
import time
from pathlib import Path

import debian_archive
import description
import folder
import install
import kinds
import notices
import project
import record
import runner
import sandbox
import source_tarball
from report import CHECKS, Failed, Findings, Report, checks, safe

CHECKS_OF_THE_CHECK = checks("folder", {
    "notice-sources": "the sources of the notices, at the versions that built the release, can be fetched",
    "file-checks": "the checks of its kind ran to their end",
    "time-budget": "the whole check ends within its time budget",
})

# The whole check of a folder, Wine's first start and the notices' sources
# included, takes a few minutes; a folder that keeps it longer is refused.
TIME_BUDGET = 30 * 60


def requirements(install_too=False):
    """The Debian packages that the checker needs, with INSTALL_TOO --install's too."""
    return sorted(set(project.requirements("check")) | set(project.requirements("install") if install_too else ()))


def changelogs(news, version, maintainer, epoch, work):
    """The Debian changelog, the RPM %changelog and the newest release's date
    that the release notes NEWS give for packages of MAINTAINER, written by
    the checker's own script, which reads them in the sandbox."""
    notes = work / "notes"
    notes.mkdir()
    (notes / "NEWS.md").write_bytes(news)
    out = work / "changelogs"
    out.mkdir()
    command = [runner.find("cmake"), "-D", f"NEWS={sandbox.INPUT}/NEWS.md", "-D", f"VERSION={version}",
               "-D", f"MAINTAINER={maintainer}", "-D", f"RPM_RELEASE={project.rpm_release()}",
               "-D", f"NEWEST_TIME={epoch}", "-D", "OUT=/out", "-P", "/checker/release/changelogs.cmake"]
    done = sandbox.run(command, read=[(notes / "NEWS.md", f"{sandbox.INPUT}/NEWS.md"),
                                      (project.PROJECT_DIR / "cmake", "/checker/cmake"),
                                      (project.RELEASE_DIR, "/checker/release")],
                       write=[(out, "/out")], timeout=60)
    if done.status != 0:
        raise Failed("the release notes give no changelog:", *runner.tail(done.err + done.out))
    return (out / "changelog").read_bytes(), (out / "rpm-changelog").read_text(), (out / "date").read_text()


def fetch_sources(facts, work):
    """The notices' sources at the versions that built the release."""
    fetch = debian_archive.Fetch(work / "fetch")
    return notices.Sources(
        fetch.musl_source(facts.musl_version, facts.musl_dsc_sha256), facts.musl_version,
        fetch.file_of_package("mingw-w64-common", facts.mingw_version, "/usr/share/doc/mingw-w64-common/copyright"),
        facts.mingw_version, fetch.source("wasi-libc", facts.wasi_version, facts.wasi_dsc_sha256), facts.wasi_version)


def describe(view, label, work, findings):
    """The release's description, from the record and the source tarball;
    None where they do not give one."""
    name = project.record_name(label)
    fields = findings(name).run("record-release", record.read, view.read(name), quiet=True) if view.has(name) else None
    facts = findings(name).run("record-release", record.facts, fields, label, quiet=True) if fields else None
    tarball = project.tarball_name(label)
    if facts is None or not view.has(tarball):
        return None
    files = findings(tarball).run("source-layout", read_source, view.read(tarball), facts.version)
    if files is None:
        return None
    docs = {doc: files[doc] for doc in description.DOCS}
    try:
        maintainer = description.packaging_facts(docs["cmake/packaging.cmake"].decode(),
                                                 docs["CMakeLists.txt"].decode())[0]
        logs = changelogs(docs["NEWS.md"], facts.version, maintainer, facts.epoch, work)
    except Failed as failure:
        findings(tarball).fail("source-layout", *failure.detail)
        return None
    sources = findings("the notices").run("notice-sources", fetch_sources, facts, work)
    return description.describe(fields, label, docs, logs, sources or None)


def read_source(data, version):
    """The source tarball's files; its one folder, and release notes whose
    newest entry is VERSION."""
    files = source_tarball.read(data, version)
    missing = [doc for doc in description.DOCS if doc not in files]
    if missing:
        raise Failed(f"it lacks {', '.join(missing)}")
    newest = next((line for line in files["NEWS.md"].decode("utf-8", "replace").splitlines()
                   if line.startswith("## ")), "")
    if not newest.startswith(f"## {version} ("):
        raise Failed(f"its release notes' newest entry is {newest!r}, not of version {version}")
    return files


def check(folder_path, keyring, only, install_too=False, shown_as=None):
    """Checks the release folder FOLDER_PATH as the user who runs it;
    returns the exit status."""
    started = time.monotonic()
    report = Report()
    shown_as = shown_as or folder_path
    by_file = {}

    def findings(name):
        return by_file.setdefault(name, Findings(name))

    def flush():
        for file_findings in by_file.values():
            report.add(file_findings.found)
            file_findings.found = []

    report.say(f"== {safe(str(shown_as))}")
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        work = Path(work)
        view = folder.open_folder(folder_path, keyring, work, findings)
        flush()
        if view is None:
            if keyring is not None:
                report.say("check: the folder is not authenticated, so nothing else in it was opened")
            return finish(report, None, keyring, shown_as)
        label = project.folder_label(folder_path)
        the_description = describe(view, label, work, findings)
        flush()
        if the_description is None:
            report.say("check: without the source tarball and the record nothing more can be checked")
            return finish(report, None, keyring, shown_as)
        passed = set()
        files = [(name, kind) for name, kind in kinds.of_release(label).items()
                 if (not only or name in only) and view.has(name)]
        # Each file's checks are independent of the others': two at a time,
        # reported in the kinds' order.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            checked = [pool.submit(check_file, kind, the_description, view, name, started) for name, kind in files]
            for (name, _), future in zip(files, checked):
                found = future.result()
                report.add(found)
                if found and all(finding.passed for finding in found):
                    passed.add(name)
        if install_too:
            report.add(install.install(the_description, view, passed, only, work))
    return finish(report, label, keyring, shown_as, install_too)


def check_file(kind, the_description, view, name, started):
    """The findings of the checks of KIND of the file NAME: none but the
    time budget's once the check has run past it."""
    if time.monotonic() - started > TIME_BUDGET:
        late = Findings(name)
        late.fail("time-budget", f"the check has run for more than {TIME_BUDGET} s, so it stops here")
        return late.found
    try:
        return kind.check(the_description, view, name).found
    # A check that breaks has not passed.
    except Exception as error:  # pylint: disable=broad-exception-caught
        broke = Findings(name)
        broke.fail("file-checks", f"they broke: {type(error).__name__}: {error}")
        return broke.found


def finish(report, label, keyring, shown_as, installed=False):
    if report.failures:
        report.say(f"\ncheck: {len(report.failures)} checks failed:")
        for line in report.summary():
            report.say(line)
    elif label:
        report.say(f"check: crc8-table {label} in {safe(str(shown_as))}: every check passed"
                   + (", and every package installed" if installed else ""))
    if keyring is None:
        report.say("check: the folder was NOT authenticated (--unsigned): SHA256SUMS guards only against "
                   "damage, not against whoever changed the files and the sums together")
    return 1 if report.failures or label is None else 0


def check_package(path):
    """Checks the .deb PATH that a build of this checkout made for the host,
    against this checkout's release notes and its last commit's time."""
    import deb

    report = Report()
    host = debian_archive.host_architecture()
    target = next(target for target in project.targets() if target.deb == host)
    version = project.version()
    epoch = runner.run(["git", "-C", project.PROJECT_DIR, "log", "-1", "--format=%ct"]).stdout.strip()
    docs = {doc: (project.PROJECT_DIR / doc).read_bytes() for doc in description.DOCS}
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        work = Path(work)
        maintainer, summary, text = description.packaging_facts(docs["cmake/packaging.cmake"].decode(),
                                                                docs["CMakeLists.txt"].decode())
        debian_changelog, rpm_changelog, date = changelogs(docs["NEWS.md"], version, maintainer, epoch, work)
        the_description = description.Description(
            label=version, version=version, snapshot=False, commit="", epoch=epoch, date=date, docs=docs,
            packages=(), musl_version="", musl_dsc_sha256="", wasi_version="", wasi_dsc_sha256="", mingw_version="",
            signing_key=None, authenticode=None, maintainer=maintainer, summary=summary, package_description=text,
            debian_changelog=debian_changelog, rpm_changelog=rpm_changelog, notice_sources=None)
        findings = Findings(path.name)
        copies = work / "folder"
        copies.mkdir()
        if findings.run("folder-file", folder.copy_out, path.parent, path.name, copies / path.name, quiet=True):
            view = folder.View(copies, {}, {path.name}, work)
            findings.found += deb.check_deb(the_description, view, path.name, target, static=False).found
        report.add(findings.found)
    if report.failures:
        report.say(f"\ncheck: {len(report.failures)} checks failed")
        return 1
    report.say(f"check: {path}: every check passed")
    return 0


def list_checks():
    """Every check's ID, the kind of file that it checks and its description,
    a line each."""
    order = ["folder", *(module.KIND for module in kinds.KINDS), "program", install.KIND]
    return [f"{check_id}\t{kind}\t{text}" for kind in order for check_id, (of, text) in CHECKS.items() if of == kind]


def checks_table():
    """The checks as a Markdown table, as docs/checker.md lists them."""
    rows = ["| ID | of | what it requires |", "|---|---|---|"]
    rows += ["| `{}` | {} | {} |".format(*line.split("\t")) for line in list_checks()]
    return "\n".join(rows)


def main(argv):
    sys.stdout.reconfigure(errors="backslashreplace")
    parser = project.argument_parser("release/check.py", __doc__)
    for option in ("--keyring", "--shown-as", "--package"):
        parser.add_argument(option, help=argparse.SUPPRESS)
    for option in ("--unsigned", "--install", "--requirements", "--list-checks"):
        parser.add_argument(option, action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("dir", nargs="?", help=argparse.SUPPRESS)
    parser.add_argument("files", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.requirements:
        print("\n".join(requirements(args.install)))
        return 0
    if args.list_checks:
        print("\n".join(list_checks()))
        return 0
    if os.geteuid() == 0:
        parser.error("run it as an ordinary user: nothing of a check needs root, --install neither")
    lacking = debian_archive.missing(requirements(args.install))
    if lacking:
        print(f"check: these Debian packages are missing: {' '.join(lacking)}\n"
              f"check: install them with: apt-get install {' '.join(lacking)}", file=sys.stderr)
        return 2
    # What the caller preloads (faketime's library, say) must reach no tool
    # and no program under test.
    os.environ.pop("LD_PRELOAD", None)
    if args.package:
        return check_package(Path(args.package))
    if not args.dir:
        parser.error("name the release folder DIR")
    if bool(args.keyring) == args.unsigned:
        parser.error("give the signer's key with --keyring FILE; or, to check a folder that cannot be "
                     "authenticated, say so with --unsigned")
    if args.install and not args.keyring:
        parser.error("--install installs packages, so only those of an authenticated folder: give --keyring")
    if not os.path.isdir(args.dir):
        parser.error(f"{args.dir} is not a folder")
    try:
        return check(args.dir, args.keyring, set(args.files), args.install, args.shown_as)
    # The checker's own fault is said in one line, never as a traceback.
    except Exception as error:  # pylint: disable=broad-exception-caught
        print(f"check: the checker broke: {type(error).__name__}: {safe(str(error))}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
