# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The bill of materials of a release, crc8-table-LABEL.cdx.json (CycloneDX
1.6, JSON): every file of the release with its SHA-256, what each archive and
package holds, and for each program the components that its link really
took in, found from the link map as the notices are, each with its licence
and, where Debian has it, its package URL. It is made from the release's
files and facts alone, so two releases of one commit write the same bytes.
"""

import dataclasses
import functools
import hashlib
import json
import os
import subprocess
import time
import uuid

import members
import notices
import project
import tools
from report import Failed

SPEC_VERSION = "1.6"


@dataclasses.dataclass(frozen=True)
class Component:
    """What a program's link took in from one source: a Debian package, the
    musl that the release built from Debian's source, or crc8-table itself."""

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


@functools.lru_cache(maxsize=None)
def owner(path):
    """The installed Debian package that holds PATH, as (name, architecture,
    version); Failed if none does."""
    done = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    package = done.stdout.split(": ", 1)[0]
    if done.returncode != 0 or ", " in package:
        raise Failed(f"not one installed package holds {path}, which the link took in: {done.stdout.strip()}")
    name, _, architecture = package.partition(":")
    fields = subprocess.run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}", package],
                            capture_output=True, text=True, check=True).stdout.split("\t")
    return name, architecture or fields[1], fields[0]


def link_components(inputs, rule_list, musl_source=None, own=("CMakeFiles/", "libcrc8.a")):
    """The components that the link INPUTS took in, besides crc8-table's own
    objects (OWN): one per Debian package that held an input, or for an input
    under MUSL_SOURCE (a folder, with the version it was built from), musl
    built from Debian's source. Each with the licences of what was taken."""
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
        taken.setdefault(key, []).append(rule.licence)
    found = []
    for (name, architecture, version), licences in sorted(taken.items()):
        unique = sorted(set(licences), key=licences.index)
        expression = " AND ".join(f"({licence})" if " WITH " in licence and len(unique) > 1 else licence
                                  for licence in unique)
        description = ""
        if architecture == "source":
            description = f"built by the release from Debian's source package {name} {version}"
        found.append(Component(name, version, architecture, expression, description))
    return found


PROGRAM_NAMES = ("crc8-table", "crc8-table.exe")


def contents_of(path):
    """What the download or package PATH holds: (name, data, whether it is
    the program) for each file in it, in order of name."""
    if path.name.endswith(".deb"):
        found = members.deb_members(path.read_bytes()).data
    elif path.name.endswith(".rpm"):
        found = members.cpio_members(members.read_bounded([tools.find("rpm2cpio"), str(path)]))
    elif path.name.endswith(".zip"):
        found = members.zip_members(path.read_bytes())
    else:
        found = members.tarball_members(path.read_bytes())
    return [(member.name, member.data, member.name.rsplit("/", 1)[-1] in PROGRAM_NAMES)
            for member in sorted(found, key=lambda member: member.name) if member.kind == "file"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_component(name, data, contents=()):
    """A file of the release, with what it holds: CONTENTS, (path, data,
    is_program) for each file inside it."""
    component = {"type": "file", "bom-ref": f"file:{name}", "name": name,
                 "hashes": [{"alg": "SHA-256", "content": sha256(data)}]}
    nested = []
    for path, content, is_program in contents:
        inner = {"type": "application" if is_program else "file", "bom-ref": f"file:{name}#{path}", "name": path,
                 "hashes": [{"alg": "SHA-256", "content": sha256(content)}]}
        nested.append(inner)
    if nested:
        component["components"] = nested
    return component


def document(release, files, programs):
    """The bill of materials of RELEASE (label, version, commit, epoch): FILES,
    (name, data, contents) for each file of the release, contents as
    file_component takes them; PROGRAMS, for each program's bom-ref, the
    components that its link took in."""
    libraries = {}
    for components in programs.values():
        for component in components:
            libraries[component.ref] = component
    when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(release.epoch)))
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": SPEC_VERSION,
        "serialNumber": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, f'crc8-table {release.label} {release.commit}')}",
        "version": 1,
        "metadata": {
            "timestamp": when,
            "component": {"type": "application", "bom-ref": "crc8-table", "name": "crc8-table",
                          "version": release.version, "licenses": [{"expression": "MIT"}],
                          "description": f"commit {release.commit}"},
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


# The Debian package of each C library that a target's program links, and
# that a program's components must therefore name.
C_LIBRARIES = {"musl": "musl-dev", "musl-source": "musl", "mingw-w64": "mingw-w64-x86-64-dev",
               "wasi-libc": "wasi-libc"}
# The runtime of the compiler that each program's link takes in: GCC's, but
# for the WebAssembly program (clang's builtins, which it needs none of).
GCC_RUNTIMES = ("libgcc-", "gcc-mingw-w64-")


def check(checker, name):
    """The bill of materials NAME lists exactly the other files of the
    release, each with the SHA-256 of the checker's copy; for each download
    and package exactly what it holds, with their sums; and for each program
    the components of its link, its C library and GCC's runtime among them,
    each with its licence and package URL."""
    release = checker.release
    try:
        data = json.loads(checker.copy(name).read_bytes())
        components = data["components"]
    except (ValueError, KeyError, TypeError) as error:
        raise Failed(f"not a bill of materials that can be read: {error}") from None
    problems = []
    if (data.get("bomFormat"), data.get("specVersion")) != ("CycloneDX", SPEC_VERSION):
        problems.append(f"{data.get('bomFormat')} {data.get('specVersion')}, not CycloneDX {SPEC_VERSION}")
    files = {component.get("name"): component for component in components if component.get("type") == "file"}
    expected = [file for file in project.release_files(release.label) if file != name]
    problems += [f"it lists no {file}" for file in expected if file not in files]
    problems += [f"it lists {file}, which is no other file of the release" for file in sorted(set(files) - set(expected))]
    containers = dict(project.program_files(release.label))
    libraries = {component.get("bom-ref"): component for component in components if component.get("type") == "library"}
    depends = {entry.get("ref"): entry.get("dependsOn", []) for entry in data.get("dependencies", [])}
    for file in expected:
        if file not in files or file not in checker.summed:
            continue
        if hashes(files[file]) != sha256(checker.copy(file).read_bytes()):
            problems.append(f"{file}: the SHA-256 that it gives is not the file's")
        if file not in containers:
            continue
        inside = contents_of(checker.copy(file))
        listed = {component.get("name"): hashes(component) for component in files[file].get("components", [])}
        if listed != {inner: sha256(content) for inner, content, _ in inside}:
            problems.append(f"{file}: what it lists inside is not what the file holds")
        for inner, _, is_program in inside:
            if is_program:
                problems += program_problems(f"file:{file}#{inner}", containers[file], depends, libraries)
    for target in project.targets():
        if target.wasi and project.archive_name(release.label, target) in files:
            problems += program_problems(f"file:{project.archive_name(release.label, target)}", target, depends,
                                         libraries)
    for ref, library in sorted(libraries.items()):
        if not library.get("purl") or not [licence.get("expression") for licence in library.get("licenses", [])]:
            problems.append(f"{ref}: no package URL or no licence")
    if problems:
        raise Failed(*problems)
    return f"{len(files)} files, {len(libraries)} components of the programs' links"


def hashes(component):
    return next((entry.get("content") for entry in component.get("hashes", []) if entry.get("alg") == "SHA-256"), None)


def program_problems(ref, target, depends, libraries):
    """What is wrong with what the bill says that the program REF of TARGET
    holds: its link took in its C library and GCC's runtime, at least."""
    names = [libraries[library].get("name", "") for library in depends.get(ref, []) if library in libraries]
    problems = []
    if C_LIBRARIES[target.libc] not in names:
        problems.append(f"{ref}: its components name no {C_LIBRARIES[target.libc]}, the C library that it links")
    if not target.wasi and not any(component.startswith(GCC_RUNTIMES) for component in names):
        problems.append(f"{ref}: its components name no GCC runtime")
    return problems
