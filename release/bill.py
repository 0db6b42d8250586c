# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The bill of materials of a release, crc8-table-LABEL.cdx.json (CycloneDX
1.6, JSON): every file of the release with its SHA-256, what each archive and
package holds, and for each program the components that its link took in,
found from the link map as the notices are, each with its licence and
package URL. It is made from the release's files and facts alone, so two
releases of one commit write the same bytes, and the checker makes it again
from the folder and compares them.

Which packages a program's link takes in is what release/targets names for
its target (`link`: its C library's, then its compiler runtime's); the
release stops where its link takes in anything else. A component's licence
is that of the rules of release/notices for what the link took of it: the
checker holds it to those rules, and a C library's to the licences that its
package's own copyright file names.
"""

import dataclasses
import functools
import hashlib
import json
import os
import re
import time
import uuid

import members
import notices
import project
import runner
from report import Failed, Findings, checks

KIND = "bill of materials"
CHECKS = checks(KIND, {
    "bill-components": "names for each program the components of its link that release/targets gives, at the "
                       "versions of the record, each with a licence that the rules and its copyright file give",
    "bill-written": "is what the release's writer makes of the folder, byte for byte",
})

SPEC_VERSION = "1.6"

# The Debian short name, in a copyright file's License: fields, of each
# licence that a C library's component may have.
DEBIAN_NAMES = {"MIT": ("MIT", "Expat"), "BSD-2-Clause": ("BSD-2-clause",), "ZPL-2.1": ("ZPL-2.1",),
                "LicenseRef-Lucent": ("Lucent",), "LicenseRef-public-domain": ("public-domain",),
                "Apache-2.0": ("Apache-2.0",)}


MADE_FROM = "files"


def names(label):
    return [project.bom_name(label)]


def steps(_release):
    return [("bill-of-materials", write)]


def write(release):
    """Every other file of the release, what each download and package
    holds, and what each program's link took in."""
    files = release.files()
    release.write(names(release.label)[0], make(release.label, release.version, release.commit, release.epoch, files,
                                                lambda name: (release.dist / name).read_bytes(),
                                                release.links).encode())
    return f"{len(files) - 1} files, CycloneDX {SPEC_VERSION}"


@dataclasses.dataclass(frozen=True)
class Component:
    """What a program's link took in from one source: a Debian package, or
    the musl that the release built from Debian's source."""

    name: str
    version: str
    architecture: str  # Debian's, "all", or "source"
    licence: str  # an SPDX expression
    description: str = ""

    @property
    def ref(self):
        return f"deb:{self.name}:{self.architecture}@{self.version}"

    @property
    def purl(self):
        return f"pkg:deb/debian/{self.name}@{self.version}?arch={self.architecture}"

    @property
    def qualified(self):
        return f"{self.name}:{self.architecture}"


@functools.lru_cache(maxsize=None)
def owner(path):
    """The installed Debian package that holds PATH, as (name, architecture,
    version); Failed if none does."""
    done = runner.run(["dpkg", "-S", path], check=False)
    package = done.stdout.split(": ", 1)[0]
    if done.status != 0 or ", " in package:
        raise Failed(f"not one installed package holds {path}, which the link took in: {done.stdout.strip()}")
    name, _, architecture = package.partition(":")
    fields = runner.run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}", package]).stdout.split("\t")
    return name, architecture or fields[1], fields[0]


def expression(licences):
    """The SPDX expression of LICENCES, each once, in their order."""
    unique = list(dict.fromkeys(licences))
    return " AND ".join(f"({licence})" if " WITH " in licence and len(unique) > 1 else licence for licence in unique)


def link_components(inputs, rule_list, target, musl_source=None, own=("CMakeFiles/", "libcrc8.a")):
    """The components that the link INPUTS of TARGET took in, besides
    crc8-table's own objects (OWN): one per Debian package that held an
    input, or for an input under MUSL_SOURCE (a folder, with the version it
    was built from), musl built from Debian's source; each with the licences
    of the rules of what it took, in the rules' order. Failed where they are
    not the packages that release/targets names for TARGET."""
    taken = {}
    for item in inputs:
        path = item.split("(")[0]
        if path.startswith(own):
            continue
        rule = notices.rule_for(item, rule_list)
        if rule is None:
            raise Failed(f"no rule of release/notices knows {item}")
        if musl_source and path.startswith(str(musl_source[0])):
            key = ("musl", "source", musl_source[1])
        else:
            key = owner(os.path.normpath(path))
        taken.setdefault(key, set()).add(rule.licence)
    found = []
    for (name, architecture, version), licences in sorted(taken.items()):
        description = f"built by the release from Debian's source package {name} {version}" \
            if architecture == "source" else ""
        ordered = [rule.licence for rule in rule_list if rule.licence in licences]
        found.append(Component(name, version, architecture, expression(ordered), description))
    named = sorted(component.qualified for component in found)
    if named != sorted(target.link):
        raise Failed(f"the link of {target.preset} took in {', '.join(named)}",
                     f"where release/targets names {', '.join(target.link)}")
    return found


def is_program(kind, path):
    """Whether PATH, in a file of KIND, is the program."""
    return path in ("usr/bin/crc8-table", "/usr/bin/crc8-table") or (
        kind == "archive" and path.split("/", 1)[-1] in ("crc8-table", "crc8-table.exe"))


def contents_of(name, data, label):
    """What the download or package NAME holds: (path, data, whether it is
    the program) for each file in it, in order of path."""
    if name.endswith(".deb"):
        found, kind = members.deb_members(data).data, "package"
    elif name.endswith(".rpm"):
        found, kind = members.rpm_members(members.rpm_file(data)), "package"
    elif name.endswith(".zip"):
        found, kind = members.zip_members(data), "archive"
    else:
        found, kind = members.tarball_members(data), "archive"
    if name == project.tarball_name(label):
        kind = "source"
    return [(member.name, member.data, is_program(kind, member.name))
            for member in sorted(found, key=lambda member: member.name) if member.kind == "file"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_component(name, data, contents=()):
    """A file of the release, with what it holds: CONTENTS, (path, data,
    is_program) for each file inside it."""
    component = {"type": "file", "bom-ref": f"file:{name}", "name": name,
                 "hashes": [{"alg": "SHA-256", "content": sha256(data)}]}
    nested = [{"type": "application" if is_program_file else "file", "bom-ref": f"file:{name}#{path}", "name": path,
               "hashes": [{"alg": "SHA-256", "content": sha256(content)}]}
              for path, content, is_program_file in contents]
    if nested:
        component["components"] = nested
    return component


def document(label, version, commit, epoch, files, programs):
    """The bill of materials of the release LABEL: FILES, (name, data,
    contents) for each file of the release, contents as file_component
    takes them; PROGRAMS, for each program's bom-ref, the components that
    its link took in."""
    libraries = {component.ref: component for components in programs.values() for component in components}
    when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": SPEC_VERSION,
        "serialNumber": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, f'crc8-table {label} {commit}')}",
        "version": 1,
        "metadata": {
            "timestamp": when,
            "component": {"type": "application", "bom-ref": "crc8-table", "name": "crc8-table", "version": version,
                          "licenses": [{"expression": "MIT"}], "description": f"commit {commit}"},
        },
        "components": [file_component(name, data, contents) for name, data, contents in files]
        + [{"type": "library", "bom-ref": component.ref, "name": component.name, "version": component.version,
            **({"description": component.description} if component.description else {}),
            "licenses": [{"expression": component.licence}], "purl": component.purl}
           for _, component in sorted(libraries.items())],
        "dependencies": [{"ref": ref, "dependsOn": sorted(component.ref for component in components)}
                         for ref, components in sorted(programs.items())]
        + [{"ref": ref, "dependsOn": []} for ref in sorted(libraries)],
    }
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def holds_files(name):
    """Whether the release file NAME is an archive or a package."""
    return name.endswith((".tar.gz", ".zip", ".deb", ".rpm"))


def program_refs(name, contents):
    """The bom-ref of each program among the CONTENTS of the release file NAME."""
    if name.endswith(".wasm"):
        return [f"file:{name}"]
    return [f"file:{name}#{path}" for path, _, program in contents if program]


def make(label, version, commit, epoch, names, read, links):
    """The bill of the release LABEL, of its files NAMES (but itself), in
    the order of their names, which READ(name) gives, and whose target's
    programs took in LINKS[preset], the components."""
    files, programs = [], {}
    targets_of = {name: target for target in project.targets() for name in target_files(label, target)}
    for name in sorted(set(names) - {project.bom_name(label)}):
        data = read(name)
        contents = contents_of(name, data, label) if holds_files(name) else []
        files.append((name, data, contents))
        if name in targets_of:
            for ref in program_refs(name, contents):
                programs[ref] = links[targets_of[name].preset]
    return document(label, version, commit, epoch, files, programs)


def target_files(label, target):
    """The files of the release that hold TARGET's program (or are it)."""
    found = [project.archive_name(label, target)]
    if target.deb:
        found.append(project.deb_name(label, target.deb))
    if target.rpm:
        found.append(project.rpm_name(label, target.rpm, project.rpm_release()))
    return found


# --- The check ------------------------------------------------------------------

def licence_words(licence):
    """The licences of the SPDX expression LICENCE, without their exceptions."""
    text = re.sub(r"\bWITH\s+\S+", "", licence)
    return [word for word in re.split(r"[\s()]+", text) if word and word not in ("AND", "OR")]


def claimed(document_text):
    """The library components of the bill DOCUMENT_TEXT, by bom-ref, and the
    components of each program, by its bom-ref."""
    data = json.loads(document_text)
    libraries = {}
    for entry in data.get("components", []):
        if entry.get("type") == "library":
            licences = [item.get("expression") for item in entry.get("licenses", [])]
            architecture = re.fullmatch(r"deb:[^:]+:([^@]+)@.*", entry.get("bom-ref", ""))
            if len(licences) != 1 or not architecture:
                raise Failed(f"{entry.get('bom-ref')}: not one licence expression, or no architecture")
            libraries[entry["bom-ref"]] = Component(entry.get("name"), entry.get("version"), architecture.group(1),
                                                    licences[0], entry.get("description", ""))
    programs = {}
    for entry in data.get("dependencies", []):
        if entry.get("ref", "").startswith("file:"):
            missing = [ref for ref in entry.get("dependsOn", []) if ref not in libraries]
            if missing:
                raise Failed(f"{entry['ref']}: depends on {', '.join(missing)}, which it lists no component of")
            programs[entry["ref"]] = [libraries[ref] for ref in entry.get("dependsOn", [])]
    return programs


def check_components(description, components, target):
    """COMPONENTS, those that the bill names for a program of TARGET, are the
    packages that release/targets gives for its link, at the record's
    versions; each licence one that the notice rules give for them, and a C
    library's also one that its package's copyright file names."""
    problems = []
    if sorted(component.qualified for component in components) != sorted(target.link):
        problems.append(f"its components are {', '.join(sorted(c.qualified for c in components))}, where "
                        f"release/targets names {', '.join(target.link)}")
    rules = notices.rules()
    for component in components:
        if component.architecture == "source":
            version = description.musl_version
        else:
            version = description.package(component.name, component.architecture)
        if component.version != version:
            problems.append(f"{component.ref}: the record's version is {version}")
        allowed = notices.licences_of(target, component.qualified == target.link[0], rules)
        for licence in licence_words(component.licence) if component.licence else ["(none)"]:
            if licence not in {word for item in allowed for word in licence_words(item)}:
                problems.append(f"{component.ref}: licence {licence}, which the notice rules give for none of "
                                f"what it may take from it")
        if component.qualified == target.link[0]:
            problems += copyright_problems(description, target, component)
    if problems:
        raise Failed(*problems)


def copyright_problems(description, target, component):
    """Each licence of the C library COMPONENT must be one that its package's
    own copyright file names."""
    text = notices.copyright_text(target, description.notice_sources)
    named = {line.split(":", 1)[1].strip().lower() for line in text.splitlines() if line.startswith("License:")}
    problems = []
    for licence in licence_words(component.licence):
        if not any(word.lower() in named for word in DEBIAN_NAMES.get(licence, (licence,))):
            problems.append(f"{component.ref}: licence {licence}, which its package's copyright file names nowhere")
    return problems


def check(description, view, name):
    findings = Findings(name)
    programs = findings.run("bill-components", claimed, view.read(name).decode("utf-8", "replace"), quiet=True)
    if programs is None:
        return findings
    links = {}
    for target in project.targets():
        refs = [ref for file in target_files(description.label, target) if view.has(file)
                for ref in program_refs(file, contents_of(file, view.read(file), description.label)
                                        if holds_files(file) else [])]
        components = [programs.get(ref) for ref in refs]
        if not refs or None in components or any(item != components[0] for item in components):
            findings.fail("bill-components", f"the programs of {target.preset} name different components, or none")
            return findings
        if not findings.run("bill-components", check_components, description, components[0], target, quiet=True):
            return findings
        links[target.preset] = components[0]
    findings.passed("bill-components", f"{len({c.ref for cs in links.values() for c in cs})} components")
    findings.run("bill-written", lambda: check_written(view.read(name), make(
        description.label, description.version, description.commit, description.epoch, view.sums, view.read,
        links).encode()))
    return findings


def check_written(data, made):
    if data == made:
        return "what the release's writer makes of the folder"
    got, want = data.decode("utf-8", "replace").splitlines(), made.decode().splitlines()
    first = next((number for number, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    raise Failed(f"line {first + 1} is {got[first] if first < len(got) else '(none)'!r}",
                 f"where the release's writer writes {want[first] if first < len(want) else '(none)'!r}")
