# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The record of a release, crc8-table-LABEL.buildinfo: what was built, from
which commit, with which source packages, signed by whom, and every
installed Debian package that built it and that checked it, in the spirit
of Debian's .buildinfo. It holds no path, host name or time of the build, so
two builds of one commit write the same record."""

import dataclasses
import re
import time

import debian_archive
import project
import provenance
import runner
import windows_zip
from report import Failed, Findings, checks

KIND = "record"
CHECKS = checks(KIND, {
    "record-release": "names the release that its file name gives, its commit and time, the source packages and "
                      "the packages that built it",
    "record-signers": "names the key that signed SHA256SUMS where it is signed, and no other",
    "record-lists": "names every package that the source tarball's lists name for making the release and for "
                    "checking it",
})


MADE_FROM = "files"


def names(label):
    return [project.record_name(label)]


def steps(_release):
    return [("record", write)]


def write(release):
    """The record of the build: the commit, its time, the source packages
    that gave musl and the notices, every installed package that the lists
    of release/packages name for making the release's files, with what they
    need and every Essential package (a step that opened a file of any
    other package stops the release), and the packages that its own check
    ran with besides."""
    host = debian_archive.host_architecture()
    installed = installed_packages()
    build = build_packages(release.signed())
    stray = unlisted(release.traces.glob("*"), build, installed, provenance.python_paths(release.started_with))
    if stray:
        raise Failed("the release opened files of packages that release/packages does not name for it:", *stray)
    if release.rebuild:  # the rebuild's root has no checker
        checkers = [str(package) for package in package_lines(release.rebuild[1]["Installed-Check-Depends"])]
    else:
        checkers = sorted(map(str, closure_packages(project.requirements("check"), installed, host) - build))
    gone = [] if release.rebuild else debian_archive.not_in_archive(
        build, debian_archive.PrivateApt(release.work / "fetch" / "apt"))
    if gone:
        raise Failed("the apt sources no longer have these packages that made the release:",
                     *(f"{package} (the sources have {newest or 'none'})" for package, newest in gone))
    fields = [("Version", release.version)]
    fields.append(("Snapshot", release.label) if release.snapshot else ("Tag", f"v{release.version}"))
    fields.append(("Commit", release.commit))
    record = text(fields, release.epoch, host, release.source_fields, signers(release),
                  sorted(map(str, build)), checkers)
    release.write(names(release.label)[0], record.encode())
    return f"commit, time, {len(build)} packages that made it, {len(checkers)} that check it"


def signers(release):
    """The record's fields of what signs: the OpenPGP key of --sign, by its
    primary key's fingerprint, and the certificate of --authenticode, by its
    SHA-256 (for a rebuild, the record's own)."""
    if release.rebuild:
        return [(field, release.rebuild[1][field]) for field in ("Signing-Key", "Authenticode-Certificate")
                if field in release.rebuild[1]]
    found = []
    if release.key:
        listing = runner.run(["gpg", "--batch", "--with-colons", "--fingerprint", release.key]).stdout
        primary = next((line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")), None)
        if primary is None:
            raise Failed(f"gpg gives no fingerprint of {release.key}")
        found.append(("Signing-Key", primary))
    if release.authenticode:
        der = windows_zip.certificates(release.authenticode[0].read_text(errors="replace"))
        found.append(("Authenticode-Certificate", windows_zip.fingerprint(der[0])))
    return found


def unlisted(trace_folders, allowed, installed, extra_paths=()):
    """The packages whose files the traces in TRACE_FOLDERS (and
    EXTRA_PATHS) show opened, of those INSTALLED, but which are not ALLOWED:
    each with one file of it, as lines."""
    paths = set(extra_paths)
    for folder in trace_folders:
        paths |= provenance.paths_of_trace(folder)
    unique = {}
    for package in installed:
        unique.setdefault(package.name, []).append(package.architecture)
    owners = provenance.Owners(architectures={name: archs[0] for name, archs in unique.items() if len(archs) == 1})
    allowed_names = {package.qualified for package in allowed}
    opened = provenance.packages_of(paths, owners, allowed_names)
    return [f"{package}: {path}" for package, path in sorted(opened.items()) if package not in allowed_names]


def build_packages(signed):
    """Every installed package that makes a release's files, as the record
    names them: the lists' (with SIGNED, an Authenticode signature's too),
    every Essential package, and all that they need."""
    roots = project.requirements("release-build") + (project.requirements("authenticode") if signed else [])
    return closure_packages(roots + debian_archive.essential(), installed_packages(),
                            debian_archive.host_architecture())


@dataclasses.dataclass(frozen=True)
class Package:
    name: str
    architecture: str
    version: str
    provides: tuple  # the names it provides
    depends: tuple  # its Depends and Pre-Depends: each a tuple of alternatives, each "name" or "name:arch"
    essential: bool = False  # Essential: yes, which no package needs to name

    @property
    def qualified(self):
        return f"{self.name}:{self.architecture}"

    def __str__(self):
        return f"{self.qualified} (= {self.version})"


def relation_names(field):
    """The dependencies of a Depends field as tuples of alternatives, each
    a package name with its architecture qualifier, without versions."""
    from debian.deb822 import PkgRelation

    relations = []
    parts = [part for part in field.split(",") if part.strip()]  # of an empty one, it warns
    for relation in PkgRelation.parse_relations(",".join(parts)) if parts else []:
        alternatives = tuple(f"{item['name']}:{item['archqual']}" if item["archqual"] else item["name"]
                             for item in relation if item["name"])
        if alternatives:
            relations.append(alternatives)
    return tuple(relations)


def installed_packages():
    """Every package that dpkg has installed."""
    out = runner.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}\t${Architecture}\t${Version}\t"
                      "${Provides}\t${Depends}, ${Pre-Depends}\t${Essential}\n"], timeout=120).stdout
    found = []
    for line in out.splitlines():
        status, name, architecture, version, provides, depends, essential = line.split("\t")
        if status.startswith("ii"):
            provided = tuple(alternatives[0] for alternatives in relation_names(provides))
            found.append(Package(name, architecture, version, provided, relation_names(depends), essential == "yes"))
    return found


def closure(roots, packages, native):
    """Every package of PACKAGES that the packages named ROOTS need, through
    Depends and Pre-Depends, themselves included, as "name:arch (= version)",
    sorted."""
    return sorted(str(package) for package in closure_packages(roots, packages, native))


def closure_packages(roots, packages, native):
    """Every package of PACKAGES that the packages named ROOTS need, through
    Depends and Pre-Depends, themselves included. A dependency is met by the
    installed package or provider of the depending package's architecture,
    else of "all", else of the machine's (NATIVE), else of any; of
    alternatives, by the first that is installed."""
    named, provided = {}, {}
    for package in packages:
        named.setdefault(package.name, []).append(package)
        for name in package.provides:
            provided.setdefault(name, []).append(package)

    def meet(name, architecture):
        name = re.sub(r":(any|native)$", "", name)
        if ":" in name:
            name, architecture = name.split(":", 1)
        candidates = named.get(name, []) + provided.get(name, [])
        for wanted in (architecture, "all", native):
            for candidate in candidates:
                if candidate.architecture == wanted:
                    return candidate
        return candidates[0] if candidates else None

    queue = []
    for root in roots:
        package = meet(root, native)
        if package is None:
            raise Failed(f"not installed: {root}")
        queue.append(package)
    seen = set(queue)
    while queue:
        package = queue.pop()
        for alternatives in package.depends:
            for alternative in alternatives:
                met = meet(alternative, package.architecture)
                if met is not None:
                    if met not in seen:
                        seen.add(met)
                        queue.append(met)
                    break
    return seen


def text(release_fields, epoch, architecture, sources, signers, depends, check_depends):
    """The record: RELEASE_FIELDS (Version, and Tag or Snapshot, and Commit, in
    that order), the commit's time EPOCH, the build ARCHITECTURE, SOURCES (the
    musl and wasi-libc source packages, each as PACKAGE=VERSION, the .dsc's
    sum and its name), SIGNERS (the fields of the OpenPGP key and the
    Authenticode certificate that sign, where they do), DEPENDS, the
    packages that built it, and CHECK_DEPENDS, those that its own check ran
    with besides."""
    when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(epoch)))
    lines = ["Format: crc8-table-buildinfo 1", "Source: crc8-table"]
    lines += [f"{field}: {value}" for field, value in release_fields]
    lines += [f"Commit-Time: {epoch} ({when})", f"Build-Architecture: {architecture}",
              "Build-Environment: umask 022, LC_ALL=C, TZ=UTC, SOURCE_DATE_EPOCH=Commit-Time, no compiler flags"]
    lines += [f"{field}: {value}" for field, value in sources]
    lines += [f"{field}: {value}" for field, value in signers]
    for field, packages in (("Installed-Build-Depends", depends), ("Installed-Check-Depends", check_depends)):
        lines += [f"{field}:"] + [f" {package}," for package in packages[:-1]] + [f" {packages[-1]}"]
    return "\n".join(lines) + "\n"


# A record is small: a release's is about 35 KB and names about 600 packages.
MAX_BYTES = 1024 * 1024
MAX_PACKAGES = 2000
# The fields that a release writes, in the order it writes them; the two
# lists of packages take one package a line, on the lines after the name.
FIELDS = ("Format", "Source", "Version", "Tag", "Snapshot", "Commit", "Commit-Time", "Build-Architecture",
          "Build-Environment", "Musl-Source", "Wasi-Libc-Source", "Signing-Key", "Authenticode-Certificate",
          "Installed-Build-Depends", "Installed-Check-Depends")
LISTS = ("Installed-Build-Depends", "Installed-Check-Depends")
PRINTABLE = re.compile(r"[ -~]*")


def read(data):
    """The fields of the record DATA (bytes), by name, read as data and
    nothing more: no larger than MAX_BYTES, printable ASCII lines that each
    end in a line feed, only the fields that a release writes, each once and
    in its order, and in the two lists, every line a package as Debian
    spells one (package_lines). A list's value is its lines, one a line.
    Failed names the first thing that is not so."""
    if len(data) > MAX_BYTES:
        raise Failed(f"{len(data)} bytes, more than the {MAX_BYTES} that a record may have")
    if not data.endswith(b"\n"):
        raise Failed("its last line does not end in a line feed")
    found, current = {}, None
    for number, line in enumerate(data[:-1].split(b"\n"), 1):
        text = line.decode("ascii", "replace")
        if not PRINTABLE.fullmatch(text):
            raise Failed(f"line {number}: a byte that is not printable ASCII: {text!r}")
        if text.startswith(" ") and current in LISTS:
            found[current].append(text[1:])
            continue
        name, colon, value = text.partition(":")
        if not colon or name not in FIELDS or (value and not value.startswith(" ")):
            raise Failed(f"line {number}: not a field that a record has: {text[:80]!r}")
        if name in found:
            raise Failed(f"line {number}: a second {name}")
        if found and FIELDS.index(name) < FIELDS.index(list(found)[-1]):
            raise Failed(f"line {number}: {name} after {list(found)[-1]}, out of the order that a record keeps")
        if (name in LISTS) != (value == ""):
            raise Failed(f"line {number}: {name} " + ("lists packages on the lines after it" if name in LISTS
                                                        else "has no value"))
        current = name
        found[name] = [] if name in LISTS else value[1:]
    for name in LISTS:
        if name in found:
            package_lines(found[name])
            found[name] = "\n".join(found[name])
    return found


# --- What a record says ------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Facts:
    version: str
    snapshot: bool
    commit: str
    epoch: str
    musl_version: str
    musl_dsc_sha256: str
    wasi_version: str
    wasi_dsc_sha256: str
    mingw_version: str
    packages: tuple
    signing_key: str
    authenticode: str


VERSION = r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*"
SOURCE_FIELD = r"{0}=(" + VERSION + r"), ([0-9a-f]{{64}}) {1}_[A-Za-z0-9.+~-]+\.dsc"


# A package as the record names it, name:architecture (= version), spelt as
# Debian spells each: nothing that a tool could take for an option.
PACKAGE = re.compile(r"([a-z0-9][a-z0-9+.-]*):([a-z0-9][a-z0-9-]*) \(= (" + VERSION + r")\)")


def package_lines(lines):
    """The packages of a list of the record, LINES (text, or a list of its
    lines), "name:arch (= version)" a line, every line but the last ending
    in a comma."""
    if isinstance(lines, str):
        lines = lines.splitlines()
    lines = [line.strip() for line in lines if line.strip()]
    if len(lines) > MAX_PACKAGES:
        raise Failed(f"{len(lines)} packages in one list, more than the {MAX_PACKAGES} that a record may name")
    found = []
    for number, line in enumerate(lines, 1):
        match = PACKAGE.fullmatch(line.removesuffix(",") if number < len(lines) else line)
        if not match or (number < len(lines)) != line.endswith(","):
            raise Failed(f"not a package as a record names one: {line}")
        found.append(Package(match.group(1), match.group(2), match.group(3), (), ()))
    return tuple(found)


def release_problems(record, label):
    """What is wrong with what the record's fields RECORD say of which
    release they are, the release LABEL's, as lines."""
    version, commit = record.get("Version", ""), record.get("Commit", "")
    problems = []
    if (record.get("Format"), record.get("Source")) != ("crc8-table-buildinfo 1", project.NAME):
        problems.append(f"Format: {record.get('Format')}, Source: {record.get('Source')}: not a record of "
                        f"{project.NAME}'s")
    if label == version:
        if record.get("Tag") != f"v{version}" or "Snapshot" in record:
            problems.append(f"a release's record names its tag v{version}, and no snapshot")
    elif label == f"{version}-snapshot-{commit[:12]}":
        if record.get("Snapshot") != label or "Tag" in record:
            problems.append(f"a snapshot's record names itself, Snapshot: {label}, and no tag")
    else:
        problems.append(f"Version: {version}, Commit: {commit}, Tag: {record.get('Tag')}, "
                        f"Snapshot: {record.get('Snapshot')}")
    return problems


def facts(record, label):
    """What the record's fields RECORD say of the release LABEL; Failed with
    every problem."""
    version = record.get("Version", "")
    commit = record.get("Commit", "")
    problems = release_problems(record, label)
    when = re.fullmatch(r"([0-9]+) \(.*\)", record.get("Commit-Time", ""))
    if not re.fullmatch(r"[0-9a-f]{40}", commit) or not when:
        problems.append("it gives no commit, or not the commit's time")
    sources = {}
    for field, package in (("Musl-Source", "musl"), ("Wasi-Libc-Source", "wasi-libc")):
        found = re.fullmatch(SOURCE_FIELD.format(re.escape(package), re.escape(package)), record.get(field, ""))
        if found:
            sources[package] = found.groups()
        else:
            problems.append(f"{field}: {record.get(field)}: not {package}=VERSION, the .dsc's SHA-256 and name")
    try:
        packages = package_lines(record.get("Installed-Build-Depends", ""))
        package_lines(record.get("Installed-Check-Depends", ""))
    except Failed as failure:
        problems += failure.detail
        packages = ()
    for field in LISTS:
        if not record.get(field):
            problems.append(f"{field}: no package named")
    mingw = next((package.version for package in packages if package.qualified == "mingw-w64-common:all"), None)
    if mingw is None:
        problems.append("Installed-Build-Depends names no mingw-w64-common")
    key, certificate = record.get("Signing-Key"), record.get("Authenticode-Certificate")
    if key is not None and not re.fullmatch(r"[0-9A-F]{40}", key):
        problems.append(f"Signing-Key: {key}: not the 40 hex digits of an OpenPGP fingerprint")
    if certificate is not None and not re.fullmatch(r"[0-9a-f]{64}", certificate):
        problems.append(f"Authenticode-Certificate: {certificate}: not a certificate's SHA-256")
    if problems:
        raise Failed(*problems)
    return Facts(version, "Snapshot" in record, commit, when.group(1), *sources["musl"], *sources["wasi-libc"], mingw,
                 packages, key, certificate)


def check_signers(facts_of_record, view):
    """The record names the key that signed SHA256SUMS (the view's signer,
    the fingerprint of its primary key, where the folder was authenticated).
    A release asked to sign names its key, and must be signed; one that
    names none was not asked, and must not be."""
    key, signer = facts_of_record.signing_key, view.signer
    if key is None:
        if view.signed:
            raise Failed("SHA256SUMS is signed, by a key that the record does not name")
        return "no signing key, and SHA256SUMS is not signed"
    if not view.signed:
        raise Failed(f"the record names the signing key {key}, and SHA256SUMS is not signed")
    if signer is None:
        return f"the key {key}, whose signature was not checked (--unsigned)"
    if signer != key:
        raise Failed(f"SHA256SUMS is signed by {signer}, where the record names {key}")
    return f"the key {key}, which signed SHA256SUMS"


def check_lists(fields, found, lists_text, targets_text):
    """The record's lists name every package that the source tarball's
    release/packages (LISTS_TEXT, with its release/targets, TARGETS_TEXT)
    names for making the release (and, where the record names an
    Authenticode certificate, for signing the Windows program), and for
    checking it: each by name, or by name and architecture where the list
    gives one."""
    lists = project.package_lists_of(lists_text)
    target_list = project.targets_of(targets_text)
    build = package_lines(fields["Installed-Build-Depends"])
    checked = build + package_lines(fields["Installed-Check-Depends"])
    wanted = project.requirements("release-build", lists, target_list)
    if found.authenticode is not None:
        wanted += project.requirements("authenticode", lists, target_list)

    def named(word, packages):
        return any(word in (package.name, package.qualified) for package in packages)
    missing = [f"Installed-Build-Depends names no {word}" for word in sorted(set(wanted)) if not named(word, build)]
    missing += [f"neither list names {word}, which checks the release"
                for word in project.requirements("check", lists, target_list) if not named(word, checked)]
    if missing:
        raise Failed(*missing)
    return f"all {len(set(wanted))} packages that build it, and what checks it"


def check(description, view, name):
    """The record NAME: what the description was read from, the signers it
    names, and the packages that the source tarball's lists name."""
    findings = Findings(name)
    fields = findings.run("record-release", read, view.read(name), quiet=True)
    found = fields and findings.run("record-release", facts, fields, description.label)
    if found:
        findings.run("record-signers", check_signers, found, view)
        findings.run("record-lists", check_lists, fields, found, description.docs["release/packages"].decode(),
                     description.docs["release/targets"].decode())
    return findings
