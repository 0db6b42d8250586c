# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""A Debian package, crc8-table_LABEL_ARCHITECTURE.deb, made by cpack from
the download's build: the download's own static program, its manual page,
changelog, copyright (with the notices of the program's link) and lintian's
overrides. Its control file and sums must be what the packaging makes of
them, field for field; it runs no script of its own; lintian, in the
sandbox and with no override of the package's, finds nothing but what the
checker itself accepts.

A build of the checkout makes the ordinary, dynamic package instead, which
check.py --package checks as a release's, but for what differs."""

import functools
import gzip
import hashlib
import math
import re

import linux_archive
import members
import notices
import programs
import project
import runner
import runs
import sandbox
import texts
from report import Failed, Findings, checks

KIND = "Debian package"
CHECKS = checks(KIND, {
    "deb-members": "its members can be read",
    "deb-ar": "its ar members are debian-binary, control.tar.gz and data.tar.gz, dated by the commit, owned by root",
    "deb-no-maintainer-scripts": "has no maintainer scripts, only its control file and sums",
    "deb-control": "its control file is what the packaging makes, field for field",
    "deb-md5sums": "its md5sums list every file with its sum",
    "deb-layout": "holds exactly its files, of their modes and owner",
    "deb-changelog": "its changelog is what the release notes give",
    "deb-manual": "its manual page is of the release's version and date",
    "deb-copyright": "its copyright carries the notices of its program's link",
    "deb-overrides": "lintian's overrides are the source tarball's",
    "deb-program": "its program is the one of the download of its processor, byte for byte",
    "lintian": "lintian finds nothing, with no override of the package's, but what the checker accepts",
    "deb-shlibdeps": "its Depends is what dpkg-shlibdeps computes for its program",
})

# What the packages hold: what the project installs, under /usr; a .deb of
# the static program also lintian's overrides.
FILES = [f"usr/{name}" for name in project.INSTALLED_FILES]
OVERRIDES = "usr/share/lintian/overrides/crc8-table"
COPYRIGHT = "usr/share/doc/crc8-table/copyright"
PROGRAM = "usr/bin/crc8-table"

# What lintian says of a release's package that the checker accepts, each
# with why; a tag's line must match one of these exactly.
ACCEPTED = {
    "W: crc8-table: shared-library-lacks-prerequisites [usr/bin/crc8-table]":
        "lintian takes a static-pie program, of ELF type DYN without a loader, for a shared library",
    "P: crc8-table: spelling-error-in-copyright Wich Which":
        "a name in musl's list of its contributors, which its notice carries as musl wrote it",
}


def targets():
    return [target for target in project.targets() if target.deb]


def target_of(label, name):
    """The target whose file NAME is."""
    return next(target for target in targets() if project.deb_name(label, target.deb) == name)


MADE_FROM = "builds"


def names(label):
    return [project.deb_name(label, target.deb) for target in targets()]


def steps(_release):
    return [(f"{target.preset}-deb", functools.partial(pack, target=target)) for target in targets()]


def pack(release, target):
    """TARGET's package, packed by cpack -G DEB in the download's build, of
    its own program, with the copyright that carries the notices of its
    link (which the build step wrote there)."""
    build = release.build_folder(target)
    release.run(["cpack", "-G", "DEB"], cwd=build)
    return release.write(project.deb_name(release.label, target.deb),
                         (build / project.deb_name(release.version, target.deb)).read_bytes())


def control_text(description, architecture, installed_size, depends=None):
    """The control file that the packaging makes: cpack's fields, in its
    order, from the source tarball's build files."""
    lines = [f"Architecture: {architecture}"]
    if depends:
        lines.append(f"Depends: {depends}")
    lines.append(f"Description: {description.summary}")
    lines += [f" {line}" if line.strip() else " ." for line in description.package_description.rstrip("\n").split("\n")]
    lines += [f"Maintainer: {description.maintainer}", f"Package: {project.NAME}", "Priority: optional",
              "Section: utils", f"Version: {description.version}", f"Installed-Size: {installed_size}"]
    return ("\n".join(lines) + "\n\n").encode()  # cpack ends it with an empty line


def installed_size(data_members):
    """cpack's Installed-Size, in KiB: the sizes of the files, and 4096
    bytes for each folder, as its staging folders measure them."""
    size = sum(member.size if member.kind == "file" else 4096 for member in data_members if member.name)
    return math.ceil(size / 1024)


def md5sums_text(data_members):
    return "".join(f"{hashlib.md5(member.data).hexdigest()}  {member.name}\n"
                   for member in sorted(data_members, key=lambda member: member.name)
                   if member.kind == "file").encode()


def check_ar(deb, epoch):
    problems = [f"{member.name}: dated {member.mtime}, owned by {member.uid}:{member.gid}, mode {member.mode:o}"
                for member in deb.ar if (member.mtime, member.uid, member.gid, member.mode) != (int(epoch), 0, 0,
                                                                                               0o100644)]
    if [member.name for member in deb.ar] != ["debian-binary", "control.tar.gz", "data.tar.gz"]:
        problems.append(f"its ar members are {', '.join(member.name for member in deb.ar)}")
    if problems:
        raise Failed(*problems)


def no_maintainer_scripts(control_members):
    """A .deb whose control.tar holds its control file and sums alone: no
    script of its own runs as it is installed or removed."""
    names_in = sorted(member.name for member in control_members if member.kind == "file")
    if names_in not in (["control"], ["control", "md5sums"]):
        raise Failed(f"control.tar holds {', '.join(names_in)}; a package that runs no script of its own "
                     "holds control and md5sums alone")
    members.check_layout(control_members, "", names_in)


# lintian as the checker runs it, on the package given in the sandbox's
# input: every tag, none overridden by the package; its own status is no
# verdict, what it said is.
LINTIAN = ["lintian", "--no-override", "--pedantic", "-I", "-E", "--fail-on", "none"]


def lintian_verdict(said):
    """What lintian SAID of a release's package: the number of its tags,
    all of which the checker accepts; Failed with those that it does not."""
    tags = [line for line in said.splitlines() if line.strip()]
    unaccepted = [line for line in tags if line not in ACCEPTED]
    if unaccepted:
        raise Failed(*unaccepted)
    return len(tags)


def lintian(path):
    """lintian, in the sandbox, with no override of the package's."""
    done = sandbox.tool([*LINTIAN, f"{sandbox.INPUT}/{path.name}"], [path], timeout=600)
    count = lintian_verdict(done.stdout)
    return f"only what the checker accepts ({count} of its tags)" if count else "no tags"


def check(description, view, name):
    return check_deb(description, view, name, target_of(description.label, name))


def check_deb(description, view, name, target, static=True):
    """Checks the .deb NAME of TARGET: a release's, of the download's static
    program, or with STATIC false, the ordinary dynamic one that a build of
    the checkout makes."""
    findings = Findings(name)
    deb = findings.run("deb-members", members.deb_members, view.read(name))
    if deb is None:
        return findings
    findings.run("deb-ar", check_ar, deb, description.epoch)
    if not findings.run("deb-no-maintainer-scripts", no_maintainer_scripts, deb.control):
        return findings
    control = members.files_of(deb.control)
    files = FILES + ([OVERRIDES] if static else [])
    if not findings.run("deb-layout", members.check_layout, deb.data, "", files, {PROGRAM}):
        return findings
    content = members.files_of(deb.data)
    program = content[PROGRAM]
    depends = None
    if not static:
        depends = re.search(r"^Depends: (.*)$", control["control"].decode("utf-8", "replace"), re.M)
        depends = depends.group(1) if depends else ""
        findings.run("deb-shlibdeps", check_depends, depends, program, view.scratch("shlibdeps"))
    findings.run("deb-control", texts.same_text, control["control"],
                 control_text(description, target.deb, installed_size(deb.data), depends))
    findings.run("deb-md5sums", texts.same_text, control.get("md5sums", b""), md5sums_text(deb.data))
    findings.run("deb-changelog", texts.same_text, gzip.decompress(content["usr/share/doc/crc8-table/changelog.gz"]),
                 description.debian_changelog)
    findings.run("deb-manual", lambda: texts.check_manual(gzip.decompress(
        content["usr/share/man/man1/crc8-table.1.gz"]), description.version, description.date))
    findings.run("lintian", lintian, view.copy(name))
    if not static:
        findings.run("deb-copyright", texts.same, content[COPYRIGHT], description.docs["LICENSE"])
        if findings.run("program-processor", programs.check_processor, program, target.deb):
            runs.check_program(findings, program, "crc8-table", target, project.GOLDEN_TABLE.read_bytes(), "glibc",
                               view.scratch("program"))
        return findings
    findings.run("deb-copyright", check_copyright, description, target, content[COPYRIGHT])
    findings.run("deb-overrides", texts.same, content[OVERRIDES], description.docs["cmake/lintian-overrides"])
    if programs.check_linux_program(findings, program, target.deb) and findings.run(
            "deb-program", lambda: texts.same(program, linux_archive.program(description, view, target))):
        runs.check_program(findings, program, "crc8-table", target, project.GOLDEN_TABLE.read_bytes(), "musl",
                           view.scratch("program"))
    return findings


def notices_comment(data):
    """The notices that the copyright DATA carries: the Comment of its
    program's paragraph, unfolded (the space that starts each line taken
    off, " ." an empty line)."""
    lines, found, inside = data.decode("utf-8", "replace").split("\n"), [], False
    for line in lines:
        if line.startswith("Comment:"):
            inside = True
        elif inside and line.startswith(" "):
            found.append("" if line == " ." else line[1:])
        else:
            inside = False
    return "\n".join(found).encode()


def check_copyright(description, target, data):
    """The copyright of TARGET's packages carries a text under every
    notice's heading (read here, whatever the notices' writer does), and is
    exactly the text that the notice rules give for its download's program."""
    texts.check_notice_texts(notices_comment(data))
    if description.notice_sources is None:
        raise Failed("the sources of the notices could not be fetched")
    wanted = notices.for_target(target, notices.rules())
    want = notices.package_copyright(wanted, target, description.notice_sources,
                                     description.docs["LICENSE"].decode()).encode()
    texts.same_text(data, want)
    return ", ".join(wanted)


def check_depends(depends, program, scratch):
    """DEPENDS is what dpkg-shlibdeps, in the sandbox, computes for the
    dynamic PROGRAM, reading the machine's package database."""
    (scratch / "debian").mkdir()
    (scratch / "debian" / "control").write_text("Source: crc8-table\n\nPackage: crc8-table\nArchitecture: any\n")
    (scratch / "crc8-table").write_bytes(program)
    done = sandbox.run([runner.find("dpkg-shlibdeps"), "-O", "crc8-table"], read=[("/var/lib/dpkg", "/var/lib/dpkg")],
                       write=[(scratch, "/work")],
                       chdir="/work", timeout=120)
    computed = re.search(r"^shlibs:Depends=(.*)$", done.stdout, re.M)
    if done.status != 0 or not computed or not computed.group(1):
        raise Failed("dpkg-shlibdeps computes no Depends", *done.stdout.splitlines(), *done.stderr.splitlines())
    if depends != computed.group(1):
        raise Failed(f"Depends: {depends}", f"dpkg-shlibdeps: {computed.group(1)}")
    return f"Depends: {depends}"
