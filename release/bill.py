# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The bill of materials of a release, crc8-table-LABEL.cdx.json (CycloneDX
1.6): every other file, what each holds, and the Debian packages that each
program's link took in; from the release's files and the commit alone."""

import hashlib
import io
import json
import tarfile
import time
import uuid
import zipfile
from pathlib import Path

from tools import output, run

SCHEMAS = Path(__file__).resolve().parent / "cyclonedx"

# The licence of each package that a link may take in, by the start of its name.
LICENCES = {
    "musl": "MIT",
    "wasi-libc": "Apache-2.0 WITH LLVM-exception AND BSD-2-Clause AND MIT",
    "mingw-w64-x86-64-dev": "ZPL-2.1 AND LicenseRef-Lucent AND LicenseRef-public-domain",
    "libgcc-12-dev": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64-x86-64": "GPL-3.0-or-later WITH GCC-exception-3.1",
}


def licence(package):
    for start, text in LICENCES.items():
        if package.startswith(start):
            return text
    raise ValueError(f"the link took in code of {package}, whose licence bill.LICENCES does not know")


def contents(path):
    """(name, SHA-256) of each file that the archive or package PATH holds, sorted."""
    if path.name.endswith(".rpm"):
        listed = output("rpm", "-qp", "--qf", "[%{FILENAMES}\t%{FILEDIGESTS}\n]", path)
        return sorted(tuple(line.split("\t")) for line in listed.splitlines() if line.split("\t")[1])
    if path.name.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return sorted((info.filename, hashlib.sha256(archive.read(info)).hexdigest())
                          for info in archive.infolist() if not info.is_dir())
    data = run("dpkg-deb", "--fsys-tarfile", path).stdout if path.name.endswith(".deb") else path.read_bytes()
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return sorted((member.name.removeprefix("./"), hashlib.sha256(archive.extractfile(member).read()).hexdigest())
                      for member in archive.getmembers() if member.isfile())


def component(kind, bom_ref, name, digest):
    return {"type": kind, "bom-ref": bom_ref, "name": name, "hashes": [{"alg": "SHA-256", "content": digest}]}


def document(label, version, commit, epoch, files, links):
    """FILES: (name, SHA-256, contents, whether it is or holds a program) of each file; LINKS: the packages (name,
    architecture, version) that the link of each file's program took in."""
    components, dependencies, libraries = [], [], {}
    for name, digest, inside, program in files:
        entry = component("application" if program and not inside else "file", f"file:{name}", name, digest)
        nested = [component("application" if path.split("/")[-1] in ("crc8-table", "crc8-table.exe") else "file",
                            f"file:{name}#{path}", path, content) for path, content in inside]
        if nested:
            entry["components"] = nested
        components.append(entry)
        if name in links:
            refs = {f"deb:{package[0]}:{package[1]}@{package[2]}": package for package in links[name]}
            programs = [item["bom-ref"] for item in nested if item["type"] == "application"] or [f"file:{name}"]
            dependencies += [{"ref": program, "dependsOn": sorted(refs)} for program in programs]
            libraries.update(refs)
    for bom_ref, (name, architecture, package_version) in sorted(libraries.items()):
        library = {"type": "library", "bom-ref": bom_ref, "name": name, "version": package_version,
                   "licenses": [{"expression": licence(name)}],
                   "purl": f"pkg:deb/debian/{name}@{package_version}?arch={architecture}"}
        if architecture == "source":
            library["description"] = f"built by the release from Debian's source package {name} {package_version}"
        components.append(library)
        dependencies.append({"ref": bom_ref, "dependsOn": []})
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"crc8-table {label} {commit}")
    bom = {"$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json", "bomFormat": "CycloneDX",
           "specVersion": "1.6", "serialNumber": f"urn:uuid:{serial}", "version": 1,
           "metadata": {"timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch))),
                        "component": {"type": "application", "bom-ref": "crc8-table", "name": "crc8-table",
                                      "version": version, "licenses": [{"expression": "MIT"}],
                                      "description": f"commit {commit}"}},
           "components": components, "dependencies": sorted(dependencies, key=lambda item: item["ref"])}
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def validate(data):
    """The problems that the CycloneDX 1.6 schema (which takes any specVersion) finds in the bill DATA, as lines."""
    import jsonschema

    base = "http://cyclonedx.org/schema/"  # the address by which the schemas refer to each other
    store = {base + path.name: json.loads(path.read_text()) for path in SCHEMAS.glob("*.json")}
    main = base + "bom-1.6.SNAPSHOT.schema.json"
    validator = jsonschema.Draft7Validator(store[main], resolver=jsonschema.RefResolver(main, store[main], store=store))
    try:
        bom = json.loads(data)
    except ValueError as error:
        return [f"not JSON: {error}"]
    spec_version = bom.get("specVersion") if isinstance(bom, dict) else None
    problems = [] if spec_version == "1.6" else [f"specVersion: {spec_version!r}, not '1.6'"]
    return problems + [f"{'/'.join(map(str, error.absolute_path)) or '(the document)'}: {error.message}"
                       for error in validator.iter_errors(bom)]
