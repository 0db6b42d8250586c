# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""An RPM package, crc8-table-LABEL-RELEASE.ARCH.rpm, made by cpack (with
rpmbuild) from the download's build: the download's own static program, its
manual page, changelog and copyright. rpmbuild writes it, not the release,
so its bytes cannot be made again; instead every tag of its lead, signature
and header is read here, from the file's bytes, and must be one that an
allowlist names, with the value that the release gives it (or that
rpmbuild derives from what the release gives it); its payload must hold
exactly the files that the header lists. rpmlint runs in the sandbox."""

import functools
import hashlib
import re
import shutil
import time

import debian_archive
import deb
import linux_archive
import members
import programs
import project
import runs
import sandbox
import texts
from report import Failed, Findings, checks

KIND = "RPM package"
CHECKS = checks(KIND, {
    "rpm-members": "its lead, signature, header and payload can be read",
    "rpm-tags": "every tag of its lead, signature and header is one that the release gives, with its value",
    "rpm-layout": "its payload holds exactly its files and folder, of their modes",
    "rpm-changelog": "its changelog is what the release notes give",
    "rpm-manual": "its manual page is of the release's version and date",
    "rpm-copyright": "its copyright carries the notices of its program's link",
    "rpm-program": "its program is the one of the download of its processor, byte for byte",
    "rpmlint": "rpmlint finds nothing",
})

FILES = sorted([f"/usr/{name}" for name in project.INSTALLED_FILES] + ["/usr/share/doc/crc8-table"])
PROGRAM = "/usr/bin/crc8-table"
COPYRIGHT = "/usr/share/doc/crc8-table/copyright"

# What rpmbuild gives each architecture: the name of its instruction set in
# Provides, its %optflags, its number in the lead, and what libmagic says
# of its machine and ABI.
ARCHITECTURES = {
    "x86_64": ("x86-64", "-O2 -g", 1, "x86-64, version 1 (SYSV)"),
    "aarch64": ("aarch-64", "-O2 -g", 19, "ARM aarch64, version 1 (SYSV)"),
    "armv7hl": ("armv7hl-32", "-O2 -g -march=armv7-a -mfloat-abi=hard -mfpu=vfpv3-d16", 12,
                "ARM, EABI5 version 1 (SYSV)"),
    "i686": ("x86-32", "-O2 -g -march=i686", 1, "Intel 80386, version 1 (SYSV)"),
    "riscv64": ("riscv-64", "-O2 -g", 22, "UCB RISC-V, RVC, double-float ABI, version 1 (SYSV)"),
    "s390x": ("s390-64", "-O2 -g", 15, "IBM S/390, version 1 (SYSV)"),
}
RPMLIB = [("rpmlib(CompressedFileNames)", "3.0.4-1"), ("rpmlib(FileDigests)", "4.6.0-1"),
          ("rpmlib(PayloadFilesHavePrefix)", "4.0-1")]
# The flags of a file: a document, and the licence.
DOC, LICENSE = 2, 128
GZIPPED = "(gzip compressed data, max compression, from Unix)"

# The tags, by number: the signature's, then the header's.
SIGNATURE_TAGS = {62: "HEADERSIGNATURES", 269: "SHA1", 273: "SHA256", 1000: "SIZE", 1004: "MD5", 1007: "PAYLOADSIZE",
                  1008: "RESERVEDSPACE"}
HEADER_TAGS = {
    63: "HEADERIMMUTABLE", 100: "HEADERI18NTABLE", 1000: "NAME", 1001: "VERSION", 1002: "RELEASE", 1004: "SUMMARY",
    1005: "DESCRIPTION", 1006: "BUILDTIME", 1007: "BUILDHOST", 1009: "SIZE", 1011: "VENDOR", 1014: "LICENSE",
    1015: "PACKAGER", 1016: "GROUP", 1021: "OS", 1022: "ARCH", 1028: "FILESIZES", 1030: "FILEMODES",
    1033: "FILERDEVS", 1034: "FILEMTIMES", 1035: "FILEDIGESTS", 1036: "FILELINKTOS", 1037: "FILEFLAGS",
    1039: "FILEUSERNAME", 1040: "FILEGROUPNAME", 1044: "SOURCERPM", 1045: "FILEVERIFYFLAGS", 1047: "PROVIDENAME",
    1048: "REQUIREFLAGS", 1049: "REQUIRENAME", 1050: "REQUIREVERSION", 1064: "RPMVERSION", 1080: "CHANGELOGTIME",
    1081: "CHANGELOGNAME", 1082: "CHANGELOGTEXT", 1095: "FILEDEVICES", 1096: "FILEINODES", 1097: "FILELANGS",
    1112: "PROVIDEFLAGS", 1113: "PROVIDEVERSION", 1116: "DIRINDEXES", 1117: "BASENAMES", 1118: "DIRNAMES",
    1122: "OPTFLAGS", 1124: "PAYLOADFORMAT", 1125: "PAYLOADCOMPRESSOR", 1126: "PAYLOADFLAGS", 1132: "PLATFORM",
    1140: "FILECOLORS", 1141: "FILECLASS", 1142: "CLASSDICT", 5011: "FILEDIGESTALGO", 5062: "ENCODING",
    5092: "PAYLOADDIGEST", 5093: "PAYLOADDIGESTALGO", 5097: "PAYLOADDIGESTALT",
}


def targets():
    return [target for target in project.targets() if target.rpm]


def target_of(label, name):
    """The target whose file NAME is."""
    return next(target for target in targets() if project.rpm_name(label, target.rpm, project.rpm_release()) == name)


MADE_FROM = "builds"


def names(label):
    return [project.rpm_name(label, target.rpm, project.rpm_release()) for target in targets()]


def steps(_release):
    return [(f"{target.preset}-rpm", functools.partial(pack, target=target)) for target in targets()]


def pack(release, target):
    """TARGET's package, packed by cpack -G RPM in the download's build, as
    the .deb is."""
    build, number = release.build_folder(target), project.rpm_release()
    release.run(["cpack", "-G", "RPM"], cwd=build)
    return release.write(project.rpm_name(release.label, target.rpm, number),
                         (build / project.rpm_name(release.version, target.rpm, number)).read_bytes())


def paths_of(header):
    """The paths that the header lists, from its folder and base names."""
    folders, bases, indexes = (header.get(tag, ("", []))[1] for tag in (1118, 1117, 1116))
    try:
        return [folders[index] + base for index, base in zip(indexes, bases)]
    except IndexError:
        raise Failed("a header whose files point at folders that it does not list") from None


def expected_tags(description, target, package, files):
    """Every tag that the package of TARGET may have, with its value: what
    the release gives it, or what rpmbuild derives from that. FILES: the
    payload's members by path."""
    isa, optflags, _, machine = ARCHITECTURES[target.rpm]
    version, release = description.version, project.rpm_release()
    paths = paths_of(package.header)
    if paths != FILES:
        raise Failed(f"its header lists {', '.join(paths)}", f"where {', '.join(FILES)} belong")
    data = [files[path].data if files[path].kind == "file" else b"" for path in paths]
    program = programs.elf(files[PROGRAM].data)
    is_64 = program.elf_class == 64
    classes = {PROGRAM: (f"ELF {program.elf_class}-bit {'LSB' if program.byte_order == 'little' else 'MSB'} pie "
                         f"executable, {machine}, static-pie linked, "
                         f"BuildID[sha1]={program.build_id}, stripped"),
               "/usr/share/doc/crc8-table": "directory",
               "/usr/share/doc/crc8-table/changelog.gz": f"ASCII text {GZIPPED}",
               COPYRIGHT: "ASCII text" if files[COPYRIGHT].data.isascii() else "Unicode text, UTF-8 text",
               "/usr/share/man/man1/crc8-table.1.gz": f"troff or preprocessor input, ASCII text {GZIPPED}"}
    flags = {path: (DOC | LICENSE if path == COPYRIGHT else DOC if path.endswith(".gz") else 0) for path in paths}
    uncompressed = members.decompress(package.payload, "gz")
    rpm_version = re.sub(r"\+.*|-[^-]*$", "", description.package("rpm", debian_archive.host_architecture()))
    return {
        "HEADERI18NTABLE": ["C"], "NAME": [project.NAME], "VERSION": [version], "RELEASE": [release],
        "SUMMARY": [description.summary], "DESCRIPTION": [description.package_description.rstrip("\n")],
        "BUILDTIME": [int(description.epoch)], "BUILDHOST": [project.NAME], "SIZE": [sum(map(len, data))],
        "VENDOR": ["The crc8-table authors"], "LICENSE": ["MIT"], "PACKAGER": [description.maintainer],
        "GROUP": ["Applications/System"], "OS": ["linux"], "ARCH": [target.rpm],
        "FILESIZES": [len(item) for item in data], "FILEMODES": [files[path].mode | (0o040000 if files[path].kind
                                                                                     == "folder" else 0o100000)
                                                                for path in paths],
        "FILERDEVS": [0] * len(paths), "FILEMTIMES": [int(description.epoch)] * len(paths),
        "FILEDIGESTS": [hashlib.sha256(item).hexdigest() if files[path].kind == "file" else ""
                        for path, item in zip(paths, data)],
        "FILELINKTOS": [""] * len(paths), "FILEFLAGS": [flags[path] for path in paths],
        "FILEUSERNAME": ["root"] * len(paths), "FILEGROUPNAME": ["root"] * len(paths),
        "SOURCERPM": [f"{project.NAME}-{version}-{release}.src.rpm"],
        "FILEVERIFYFLAGS": [0xFFFFFFFF] * len(paths),
        "PROVIDENAME": [project.NAME, f"{project.NAME}({isa})"], "PROVIDEFLAGS": [8, 8],
        "PROVIDEVERSION": [f"{version}-{release}"] * 2,
        "REQUIRENAME": [name for name, _ in RPMLIB], "REQUIREFLAGS": [16777226] * len(RPMLIB),
        "REQUIREVERSION": [wanted for _, wanted in RPMLIB], "RPMVERSION": [rpm_version],
        "CHANGELOGTIME": [], "CHANGELOGNAME": [], "CHANGELOGTEXT": [],
        "FILEDEVICES": [1] * len(paths), "FILEINODES": list(range(1, len(paths) + 1)), "FILELANGS": [""] * len(paths),
        "DIRINDEXES": package.header[1116][1], "BASENAMES": package.header[1117][1],
        "DIRNAMES": package.header[1118][1], "OPTFLAGS": [optflags], "PAYLOADFORMAT": ["cpio"],
        "PAYLOADCOMPRESSOR": ["gzip"], "PAYLOADFLAGS": ["9"], "PLATFORM": [f"{target.rpm}-debian-linux"],
        "FILECOLORS": [(2 if is_64 else 1) if path == PROGRAM else 0 for path in paths],
        "FILECLASS": list(range(len(paths))), "CLASSDICT": [classes[path] for path in paths],
        "FILEDIGESTALGO": [8], "ENCODING": ["utf-8"],
        "PAYLOADDIGEST": [hashlib.sha256(package.payload).hexdigest()], "PAYLOADDIGESTALGO": [8],
        "PAYLOADDIGESTALT": [hashlib.sha256(uncompressed).hexdigest()],
    }, {
        "SHA1": [hashlib.sha1(package.header_bytes).hexdigest()],
        "SHA256": [hashlib.sha256(package.header_bytes).hexdigest()],
        "SIZE": [len(package.header_bytes) + len(package.payload)],
        "MD5": hashlib.md5(package.header_bytes + package.payload).digest(),
        "PAYLOADSIZE": [len(uncompressed)],
    }


def check_tags(description, target, package, files):
    """Every tag of the lead, the signature and the header is on the
    allowlist, with its value."""
    header, signature = expected_tags(description, target, package, files)
    _, _, archnum, _ = ARCHITECTURES[target.rpm]
    lead = package.lead
    problems = []
    name = f"{project.NAME}-{description.version}-{project.rpm_release()}".encode()
    if (lead[4:8], int.from_bytes(lead[8:10], "big"), lead[10:76], lead[76:80], lead[80:96]) != (
            b"\x03\x00\x00\x00", archnum, name.ljust(66, b"\0"), b"\x00\x01\x00\x05", bytes(16)):
        problems.append("its lead is not that of a binary package of its name and architecture")
    for tags, names_of, wanted, kind in ((package.signature, SIGNATURE_TAGS, signature, "signature"),
                                         (package.header, HEADER_TAGS, header, "header")):
        for tag, (_, value) in sorted(tags.items()):
            label = names_of.get(tag)
            if label is None:
                problems.append(f"{kind} tag {tag}: no tag that the release gives")
            elif label in ("HEADERSIGNATURES", "HEADERIMMUTABLE"):
                if len(value) != 16:
                    problems.append(f"{kind} tag {label}: not a region of 16 bytes")
            elif label == "RESERVEDSPACE":
                if value.strip(b"\0"):
                    problems.append(f"{kind} tag {label}: holds more than zeros")
            elif label.startswith("CHANGELOG"):
                continue  # what the release notes give, which rpm-changelog holds them to
            elif value != wanted[label]:
                problems.append(f"{kind} tag {label}: {shown(value)}, where {shown(wanted[label])} belongs")
        missing = sorted(set(wanted) - {names_of[tag] for tag in tags if tag in names_of})
        problems += [f"{kind} tag {label}: missing" for label in missing]
    if problems:
        raise Failed(*problems)
    return f"{len(package.signature)} signature and {len(package.header)} header tags, each of its value"


def shown(value):
    text = repr(value)
    return text if len(text) < 160 else text[:160] + " ..."


def check_layout(found):
    """The payload FOUND holds exactly the package's files and folder, of
    their modes (the header must then list the same: rpm-tags)."""
    payload = {"/" + member.name: member for member in found}
    if sorted(payload) != FILES:
        raise Failed(f"its payload holds {', '.join(sorted(payload))}", f"where {', '.join(FILES)} belong")
    problems = []
    for path in FILES:
        member = payload[path]
        kind = "folder" if path == "/usr/share/doc/crc8-table" else "file"
        mode = 0o755 if path in (PROGRAM, "/usr/share/doc/crc8-table") else 0o644
        if member.kind != kind or member.mode != mode:
            problems.append(f"{path}: a {member.kind} of mode {member.mode:04o}, where a {kind} of {mode:04o} belongs")
    if problems:
        raise Failed(*problems)
    return payload


def rpmlint(path, target, description, scratch):
    """rpmlint, in the sandbox, finds nothing; it wants the file named as its
    package is, which a snapshot's is not."""
    canonical = scratch / project.rpm_name(description.version, target.rpm, project.rpm_release())
    shutil.copyfile(path, canonical)
    settings = project.RELEASE_DIR / "rpmlint.toml"
    done = sandbox.tool(["rpmlint", "-c", f"{sandbox.INPUT}/{settings.name}", f"{sandbox.INPUT}/{canonical.name}"],
                        [settings, canonical], ok=(0, 64, 66), timeout=600)
    if " 0 errors, 0 warnings" not in done.stdout:
        raise Failed(*done.stdout.splitlines())


def check(description, view, name):
    target = target_of(description.label, name)
    findings = Findings(name)
    package = findings.run("rpm-members", members.rpm_file, view.read(name))
    found = findings.run("rpm-members", members.rpm_members, package, quiet=True) if package else None
    if found is None:
        return findings
    payload = findings.run("rpm-layout", check_layout, found)
    if payload is None:
        return findings
    findings.run("rpm-tags", check_tags, description, target, package, payload)

    def changelog():
        times, entry_names, entry_texts = (package.header[tag][1] for tag in (1080, 1081, 1082))
        got = "\n\n".join(f"* {time.strftime('%a %b %d %Y', time.gmtime(when))} {who}\n{text}"
                          for when, who, text in zip(times, entry_names, entry_texts))
        texts.same_text(got.encode(), description.rpm_changelog.replace("%%", "%").strip("\n").encode())
    findings.run("rpm-changelog", changelog)
    findings.run("rpm-manual", lambda: texts.check_manual(
        members.decompress(payload["/usr/share/man/man1/crc8-table.1.gz"].data, "gz"), description.version,
        description.date))
    findings.run("rpm-copyright", deb.check_copyright, description, target, payload[COPYRIGHT].data)
    findings.run("rpmlint", rpmlint, view.copy(name), target, description, view.scratch("rpmlint"))
    program = payload[PROGRAM].data
    if programs.check_linux_program(findings, program, target.rpm) and findings.run(
            "rpm-program", lambda: texts.same(program, linux_archive.program(description, view, target))):
        runs.check_program(findings, program, "crc8-table", target, project.GOLDEN_TABLE.read_bytes(), "musl",
                           view.scratch("program"))
    return findings
