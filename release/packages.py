# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checks of a Debian or RPM package: no script of its own, exactly its
files, its fields, changelog and manual page, what Debian's and RPM's own
tools say of it, and its program, run."""

import gzip
import re
import shutil
import tempfile
from pathlib import Path

import downloads
import members
import notices
import programs
import project
import tools
from report import Failed

# What a package holds: what the project installs, under /usr; a .deb of the
# static program also lintian's overrides, and an RPM owns the package's own
# folder of documents.
DEB_FILES = [f"usr/{name}" for name in project.INSTALLED_FILES]
LINTIAN_OVERRIDES = "usr/share/lintian/overrides/crc8-table"
DOC_FOLDER = "/usr/share/doc/crc8-table"
COPYRIGHT = "usr/share/doc/crc8-table/copyright"
RPM_FILES = sorted([f"/{name}" for name in DEB_FILES] + [DOC_FOLDER])


def control_fields(data):
    """The fields of a Debian control file (or any deb822 text)."""
    from debian import deb822

    return deb822.Deb822(data.decode("utf-8", "replace") if isinstance(data, bytes) else data)


def no_maintainer_scripts(control_members):
    """A .deb whose control.tar holds its control file and sums alone: no
    script of its own runs as it is installed or removed."""
    names = sorted(member.name for member in control_members if member.kind == "file")
    if names not in (["control"], ["control", "md5sums"]):
        raise Failed(f"control.tar holds {', '.join(names)}; a package that runs no script of its own "
                     "holds control and md5sums alone")


def first_difference(got, want):
    got_lines = got.decode("utf-8", "replace").splitlines()
    want_lines = want.decode("utf-8", "replace").splitlines()
    for number, (line, wanted) in enumerate(zip(got_lines, want_lines), 1):
        if line != wanted:
            return [f"line {number} is {line!r}", f"where {wanted!r} belongs"]
    return [f"{len(got_lines)} lines, where {len(want_lines)} belong"]


# --- Debian --------------------------------------------------------------------------

def check_deb(checker, target, name, static=True):
    """Checks the .deb NAME of TARGET: a release's, of the download's static
    program, or with STATIC false, the ordinary dynamic one that a build of
    the checkout makes."""
    release = checker.release
    deb = checker.check(name, "its members can be read", members.deb_members, checker.copy(name).read_bytes())
    if deb is None or not checker.check(name, "has no maintainer scripts, only its control file and sums",
                                        no_maintainer_scripts, deb.control):
        return
    control = control_fields(members.files_of(deb.control)["control"])
    checker.check(name, f"is crc8-table {release.version} for {target.deb}", check_control, control,
                  release.version, target.deb)
    files = DEB_FILES + ([LINTIAN_OVERRIDES] if static else [])
    if not checker.check(name, "holds exactly its files, of their modes and owner", members.check_layout,
                         deb.data, "", files, {"usr/bin/crc8-table"}):
        return
    content = members.files_of(deb.data)
    program = content["usr/bin/crc8-table"]
    checker.check(name, "its changelog is what the release notes give", check_deb_changelog, checker,
                  control, content["usr/share/doc/crc8-table/changelog.gz"])
    checker.check(name, f"its manual page is of version {release.version}, dated {release.date}",
                  lambda: checker.check_manual(gzip.decompress(content["usr/share/man/man1/crc8-table.1.gz"])))
    checker.check(name, "lintian finds nothing", lintian, checker, name)
    if static:
        checker.check(name, "its copyright carries the notices of its program's link", check_copyright, checker,
                      target, content[COPYRIGHT])
        checker.check(name, "lintian's overrides are the source tarball's", downloads.same,
                      content[LINTIAN_OVERRIDES], release.docs["cmake/lintian-overrides"])
        checker.check(name, "depends on no other package", no_depends, control)
        if check_static_program(checker, name, target, program, target.deb):
            checker.run_program(name, target, program, "crc8-table", project.GOLDEN_TABLE.read_bytes(), "musl")
        return
    checker.check(name, "its copyright is the source tarball's LICENSE", downloads.same, content[COPYRIGHT],
                  release.docs["LICENSE"])
    if not checker.check(name, f"its program is for {target.deb}", programs.check_processor, program, target.deb):
        return
    checker.check(name, "Depends is what dpkg-shlibdeps computes for its program", check_depends, checker,
                  control, program)
    checker.run_program(name, target, program, "crc8-table", project.GOLDEN_TABLE.read_bytes(), "glibc")


def check_static_program(checker, name, target, program, processor):
    """The package's program is for its PROCESSOR, static-pie, and the very
    program of TARGET's download. Returns whether all three hold."""
    facts = checker.check(name, f"its program is for {processor}", programs.check_processor, program, processor)
    if not facts or not checker.check(name, "its program is static-pie", programs.check_static_pie, facts):
        return False
    return checker.check(name, f"its program is the one of the {target.download} download, byte for byte",
                         lambda: downloads.same(program, downloads.program_of(checker, target))) is not None


def check_copyright(checker, target, data):
    """The copyright of TARGET's package is exactly the text that the notice
    rules give for its download's program."""
    if checker.notice_sources is None:
        raise Failed("the sources of the notices could not be fetched")
    wanted = notices.for_target(target, checker.notice_rules)
    want = notices.package_copyright(wanted, target, checker.notice_sources,
                                     checker.release.docs["LICENSE"].decode()).encode()
    if data != want:
        raise Failed(*first_difference(data, want))
    return ", ".join(wanted)


def no_depends(control):
    """A package of the static program needs nothing of the system it is
    installed on."""
    fields = [f"{field}: {control[field]}" for field in ("Pre-Depends", "Depends") if control.get(field)]
    if fields:
        raise Failed(*fields, "where the program links no library of the system")
    return "nothing"


def check_control(fields, version, architecture):
    want = {"Package": project.NAME, "Version": version, "Architecture": architecture}
    wrong = [f"{field}: {fields.get(field)}, where {value} belongs" for field, value in want.items()
             if fields.get(field) != value]
    if wrong:
        raise Failed(*wrong)


def check_deb_changelog(checker, control, data):
    want = (checker.changelogs(control.get("Maintainer", "")) / "changelog").read_bytes()
    got = gzip.decompress(data)
    if got != want:
        raise Failed(*first_difference(got, want))


def lintian(checker, name):
    done = tools.run(["lintian", "--pedantic", "-I", "-E", "--fail-on", "none", checker.copy(name)],
                     env=tools.tool_environment(checker.home))
    if done.stdout.strip():
        raise Failed(*done.stdout.splitlines())


def check_depends(checker, control, program):
    depends = control.get("Depends", "")
    folder = Path(tempfile.mkdtemp(dir=checker.work))
    (folder / "debian").mkdir()
    (folder / "debian" / "control").write_text("Source: crc8-table\n\nPackage: crc8-table\nArchitecture: any\n")
    (folder / "crc8-table").write_bytes(program)
    out = tools.output(["dpkg-shlibdeps", "-O", "crc8-table"], cwd=folder, env=tools.tool_environment(checker.home))
    computed = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    if not computed or not computed.group(1):
        raise Failed("dpkg-shlibdeps computes no Depends", *out.splitlines())
    if depends != computed.group(1):
        raise Failed(f"Depends: {depends}", f"dpkg-shlibdeps: {computed.group(1)}")
    return f"Depends: {depends}"


# --- RPM -------------------------------------------------------------------------------

def rpm_query(work, path, *arguments):
    """What rpm says of the package file PATH, with a database of its own
    under WORK."""
    (work / "rpmdb").mkdir(exist_ok=True)
    return tools.run(["rpm", "--dbpath", work / "rpmdb", *arguments, path], env=tools.tool_environment(work)).stdout


def no_scriptlets(work, path):
    """An RPM package with no scriptlet and no trigger: nothing of its own
    runs as it is installed or removed."""
    said = rpm_query(work, path, "-qp", "--scripts", "--triggers", "--filetriggers")
    if said.strip():
        raise Failed(*said.splitlines()[:10])


def check_rpm(checker, target, name):
    """Checks the .rpm NAME of TARGET, of the download's static program."""
    release = checker.release
    rpm_release = project.rpm_release()
    path = checker.copy(name)

    def query(*arguments):
        return rpm_query(checker.home, path, *arguments)

    def header():
        said = query("-qp", "--queryformat", "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{PREFIXES}")
        want = f"crc8-table {release.version} {rpm_release} {target.rpm} (none)"
        if said != want:
            raise Failed(said, f"where {want} belongs")
    checker.check(name, f"is crc8-table {release.version}-{rpm_release} for {target.rpm}, not relocatable", header)
    if not checker.check(name, "has no scriptlets", no_scriptlets, checker.home, path):
        return
    content = checker.check(name, "holds exactly its files, of their modes and owner", rpm_members, query, path)
    if content is None:
        return
    checker.check(name, "rpmlint finds nothing", rpmlint, checker, target, name)

    def changelog():
        notes = checker.changelogs(query("-qp", "--queryformat", "%{PACKAGER}"))
        got = query("-qp", "--changelog").rstrip("\n")
        want = (notes / "rpm-changelog").read_text().replace("%%", "%").rstrip("\n")
        if got != want:
            raise Failed(*first_difference(got.encode(), want.encode()))
    checker.check(name, "its changelog is what the release notes give", changelog)
    checker.check(name, f"its manual page is of version {release.version}, dated {release.date}",
                  lambda: checker.check_manual(gzip.decompress(content["usr/share/man/man1/crc8-table.1.gz"])))
    checker.check(name, "its copyright carries the notices of its program's link", check_copyright, checker,
                  target, content[COPYRIGHT])
    checker.check(name, "requires nothing but rpm's own features", only_rpmlib, query)
    program = content["usr/bin/crc8-table"]
    if check_static_program(checker, name, target, program, target.rpm):
        checker.run_program(name, target, program, "crc8-table", project.GOLDEN_TABLE.read_bytes(), "musl")


def only_rpmlib(query):
    """A package of the static program requires no capability of the system
    it is installed on, only features of rpm itself."""
    requires = query("-qp", "--requires").splitlines()
    other = [line for line in requires if not line.startswith("rpmlib(")]
    if other or not requires:
        raise Failed(f"it requires {', '.join(other) or 'nothing at all, not even rpmlib'}")
    return f"{len(requires)} rpmlib features"


def rpm_members(query, path):
    """The files of the package, which its header and its payload must list
    alike, of their modes and owned by root; their content, by name."""
    listing = query("-qp", "--queryformat",
                    "[%{FILENAMES}\t%{FILEMODES:octal}\t%{FILEUSERNAME}\t%{FILEGROUPNAME}\t%{FILEFLAGS:fflags}\n]")
    problems, header = [], {}
    for line in listing.splitlines():
        file, mode, user, group, flags = line.split("\t")
        header[file] = int(mode, 8) & 0o7777
        if (user, group) != ("root", "root"):
            problems.append(f"{file}: owned by {user}:{group}, not root:root")
        if (file == f"/{COPYRIGHT}") != ("l" in flags):
            problems.append(f"{file}: marked {flags or 'nothing'}; the copyright alone is the package's %license")
    if sorted(header) != sorted(RPM_FILES):
        problems.append(f"its header lists {', '.join(sorted(header))}")
    payload = members.cpio_members(members.read_bounded([tools.find("rpm2cpio"), str(path)]))
    for member in payload:
        file = "/" + member.name
        kind = "folder" if file == DOC_FOLDER else "file"
        mode = 0o755 if file in ("/usr/bin/crc8-table", DOC_FOLDER) else 0o644
        if member.kind != kind or member.mode != mode:
            problems.append(f"{file}: a {member.kind} of mode {member.mode:04o}, where a {kind} of {mode:04o} belongs")
        if header.get(file) != member.mode:
            problems.append(f"{file}: mode {member.mode:04o} in the payload, {header.get(file, 0):04o} in the header")
    if sorted("/" + member.name for member in payload) != sorted(RPM_FILES):
        problems.append(f"its payload holds {', '.join(sorted(member.name for member in payload))}")
    if problems:
        raise Failed(*problems)
    return members.files_of(payload)


def rpmlint(checker, target, name):
    # rpmlint also wants the file named as its package is; a snapshot's is not.
    folder = Path(tempfile.mkdtemp(dir=checker.work))
    canonical = folder / project.rpm_name(checker.release.version, target.rpm, project.rpm_release())
    shutil.copyfile(checker.copy(name), canonical)
    done = tools.run(["rpmlint", "-c", project.RELEASE_DIR / "rpmlint.toml", canonical], ok=(0, 64, 66),
                     env=tools.tool_environment(checker.home))
    if " 0 errors, 0 warnings" not in done.stdout:
        raise Failed(*done.stdout.splitlines())
