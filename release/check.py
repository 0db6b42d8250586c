#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/check.py --keyring FILE DIR
       release/check.py --list-checks
       release/check.py --requirements

Checks the release folder DIR as an ordinary user once release/signed.py has authenticated it by a key of FILE;
every program runs in release/sandbox.py's sandbox. docs/checker.md says what each check requires.
"""

import concurrent.futures
import hashlib
import io
import json
import os
import re
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

import bill
import image
import project
import record
import sandbox
import signed
from tools import Refused, main as tool_main, output, run, safe, sha256

# Lines of THIRD-PARTY-NOTICES by the C library: of musl's COPYRIGHT and the Debian copyright files.
NOTICE_LINES = {
    "musl": ["musl as a whole is licensed under the following standard MIT license:", "Upstream-Name: musl"],
    "mingw-w64": ["Upstream-Name: mingw-w64", "Copyright: 2009-2016 the mingw-w64 project"],
    "wasi-libc": ["Upstream-Name: wasi-libc", "Upstream-Contact: Dan Gohman <sunfish@mozilla.com>"],
}
# Each processor of a download's name as ELF gives it: machine, class, little-endian.
ELF_MACHINES = {"x86_64": ("EM_X86_64", 64, True), "aarch64": ("EM_AARCH64", 64, True), "armv7": ("EM_ARM", 32, True),
                "i686": ("EM_386", 32, True), "riscv64": ("EM_RISCV", 64, True), "s390x": ("EM_S390", 64, False)}
# What each download holds in its one folder (cmake/download.cmake), with each member's mode in a tar.
LINUX_FILES = {"crc8-table": 0o755, "LICENSE": 0o644, "README.md": 0o644, "NEWS.md": 0o644, "crc8-table.1": 0o644,
               "DOWNLOADS.md": 0o644, "THIRD-PARTY-NOTICES": 0o644}
WINDOWS_FILES = ["crc8-table.exe", "LICENSE.txt", "README.txt", "DOWNLOADS.txt", "MANUAL.txt",
                 "THIRD-PARTY-NOTICES.txt"]
WASI_FILES = ["LICENSE", "THIRD-PARTY-NOTICES"]
SOURCE_FILES = ["CMakeLists.txt", "LICENSE", "NEWS.md", "release/project.py", "src/crc8.hpp",
                "tests/check_table.golden"]
SYSTEM_DLLS = re.compile(r"(kernel32|msvcrt|ucrtbase|ntdll|advapi32|user32|shell32|ws2_32|bcrypt|api-ms-win-.*)\.dll")
TOOL_TIME = 300


def fail_if(problems, what):
    """A check failed where there are PROBLEMS: what it found, then lines of what it saw."""
    if problems:
        raise Refused(what, *problems)


def tool(*command, **kwargs):
    return run(*command, timeout=TOOL_TIME, **kwargs)


def check_record(path, label):
    """The record names this release, each of its files in each list of sums, with its sum, and packages of
    their form (every check of the record of a rebuild)."""
    info = record.read(path)
    problems = [f"{field}: {info.get(field)}, not {want}" for field, want in
                (("Source", project.NAME), ("Version", label.split("-")[0])) if info.get(field) != want]
    wanted = set(project.release_files(label)) - {path.name, f"{project.NAME}-{label}.cdx.json"}
    for field, algorithm in record.SUMS:
        sums = {item["name"]: item[algorithm] for item in info.get(field) or []}
        problems += [f"{field} names {name}, which it does not vouch for" for name in sorted(set(sums) - wanted)]
        problems += [f"{field} gives no sum of {name}" for name in sorted(wanted - set(sums))]
        problems += [f"{name}: its {algorithm} is not the one that {field} gives" for name in sorted(wanted & set(sums))
                     if not (path.parent / name).is_file()
                     or hashlib.new(algorithm, (path.parent / name).read_bytes()).hexdigest() != sums[name]]
    fail_if(problems, "the record is not the release's")
    record.packages(info)
    return info


def check_source(path, version):
    top = f"{project.NAME}-{version}"
    with tarfile.open(path) as archive:
        names = archive.getnames()
    problems = [f"outside {top}: {name}" for name in names if name.split("/")[0] != top]
    problems += [f"it lacks {name}" for name in SOURCE_FILES if f"{top}/{name}" not in names]
    fail_if(problems[:20], f"it is not one folder {top} of the project's files")


def check_download(path, target, version):
    """The bytes of the download's members by their names in its one folder."""
    top = f"{project.NAME}-{version}-{target.download}"
    members, problems = {}, []
    if target.windows or target.wasi:
        with zipfile.ZipFile(path) as archive:
            members = {info.filename: archive.read(info) for info in archive.infolist()}
        want = WINDOWS_FILES if target.windows else WASI_FILES
        problems = [f"{name} is not CR LF text" for name, data in members.items()
                    if target.windows and name.endswith(".txt") and data.count(b"\n") != data.count(b"\r\n")]
    else:
        with tarfile.open(path) as archive:
            for member in archive:
                if member.isfile():
                    members[member.name] = archive.extractfile(member).read()
                mode = 0o755 if member.name == top else LINUX_FILES.get(member.name.removeprefix(top + "/"))
                if not (member.isfile() or member.isdir() and member.name == top) or \
                        (member.mode, member.uid, member.gid) != (mode, 0, 0):
                    problems.append(f"{member.name}: mode {member.mode:o}, owner {member.uid}/{member.gid}")
        want = LINUX_FILES
    wanted = {f"{top}/{name}" for name in want}
    problems += [f"it holds {name}" for name in members if name not in wanted]
    problems += [f"it lacks {top}/{name}" for name in want if f"{top}/{name}" not in members]
    fail_if(problems, "it is not the download's folder as the release makes it")
    return {name.removeprefix(top + "/"): data for name, data in members.items()}


def check_notices(text, target):
    missing = [line for line in NOTICE_LINES[sandbox.libc(target)] if line not in text.decode(errors="replace")]
    fail_if([f"no line {line!r}" for line in missing], "THIRD-PARTY-NOTICES lacks notices of the C library")


def check_processor(data, target):
    from elftools.elf.elffile import ELFFile
    program, want = ELFFile(io.BytesIO(data)), ELF_MACHINES[target.processor]
    found = (program["e_machine"], program.elfclass, program.little_endian)
    if found != want:
        raise Refused(f"it is {found[0]}, {found[1]}-bit, {'little' if found[2] else 'big'}-endian, not {want[0]}")


def check_static(data):
    """ELF type DYN, with no interpreter, no library that it needs and no symbol table."""
    from elftools.elf.elffile import ELFFile
    program = ELFFile(io.BytesIO(data))
    problems = [] if program["e_type"] == "ET_DYN" else [f"its ELF type is {program['e_type']}, not ET_DYN"]
    for segment in program.iter_segments():
        problems += ["it names an interpreter"] if segment["p_type"] == "PT_INTERP" else []
        if segment["p_type"] == "PT_DYNAMIC":
            problems += [f"it needs {tag.needed}" for tag in segment.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
    problems += ["it is not stripped" for section in program.iter_sections() if section["sh_type"] == "SHT_SYMTAB"]
    fail_if(problems, "it is not a stripped static-pie program")


def check_windows(data):
    import pefile
    program = pefile.PE(data=data)
    machine = program.FILE_HEADER.Machine  # pylint: disable=no-member
    imported = [entry.dll.decode(errors="replace") for entry in getattr(program, "DIRECTORY_ENTRY_IMPORT", [])]
    problems = [] if machine == 0x8664 else [f"machine {machine:#x}, not AMD64"]
    problems += [f"it imports {name}" for name in imported if not SYSTEM_DLLS.fullmatch(name.lower())]
    fail_if(problems, "it is not an x86-64 Windows program that only Windows' libraries serve")


def check_wasm(path):
    if path.read_bytes()[:8] != b"\0asm\1\0\0\0":
        raise Refused("it is not a WebAssembly module of version 1")
    imports = tool("node", "-e", "const m = new WebAssembly.Module(require('fs').readFileSync(process.argv[1]));"
                   "console.log(JSON.stringify(WebAssembly.Module.imports(m)))", path).stdout
    strays = {item["module"] for item in json.loads(imports)} - {"wasi_snapshot_preview1"}
    fail_if(sorted(strays), "it imports from more than wasi_snapshot_preview1")


def check_authenticode(path, certificate, work):
    """Where the record names a certificate by its SHA-256, the signature verifies against the certificates
    that it carries and its signer's is that one; where it names none, the program is unsigned."""
    signature, chain = work / "signature.pem", work / "chain.pem"
    carried = tool("osslsigncode", "extract-signature", "-pem", "-in", path, "-out", signature, ok=None).returncode == 0
    if carried != bool(certificate):
        raise Refused(f"the record names the certificate {certificate}, the program carries no signature" if certificate
                     else "the record names no Authenticode certificate, yet the program is signed")
    if not certificate:
        return
    tool("openssl", "pkcs7", "-in", signature, "-print_certs", "-out", chain)
    tool("osslsigncode", "verify", "-CAfile", chain, "-require-leaf-hash", f"sha256:{certificate}", "-in", path,
         refusal=f"its signature does not verify, or its signer's certificate is not {certificate}")


def check_table_run(path, target):
    """It prints the table, exactly, and nothing else; on Windows, in text mode."""
    done = sandbox.run(*sandbox.program(path, target))
    want = project.GOLDEN_TABLE.read_bytes().replace(b"\n", b"\r\n" if target.windows else b"\n")
    if done.returncode != 0 or done.stdout != want or done.stderr:
        got, wanted = done.stdout.splitlines() + [b""], want.splitlines() + [b""]
        line = next(number for number, pair in enumerate(zip(got, wanted)) if pair[0] != pair[1] or not pair[0])
        raise Refused("it does not print the table", f"exit status {done.returncode}, {len(done.stdout)} bytes",
                     f"line {line + 1}: {got[line]}, not {wanted[line]}",
                     *done.stderr.decode(errors="replace").splitlines()[:5])


def check_cases(path, target):
    failed = []
    for case in output("bash", project.PROGRAM_CASES, "--cases").split():
        done = sandbox.run_case(path, target, case)
        if done.returncode not in (0, 77):  # 77: the case cannot mean the same thing for this program
            last = done.stderr.decode(errors="replace").strip().splitlines() or [""]
            failed.append(f"{case}: exit status {done.returncode}: {last[-1]}")
    fail_if(failed, f"{len(failed)} process cases failed")


def check_package(path, target, version, program):
    """The .deb's or .rpm's name, version and architecture, and its /usr/bin/crc8-table."""
    if path.suffix == ".deb":
        what = tool("dpkg-deb", "--show", "--showformat", "${Package} ${Version} ${Architecture}", path).stdout
        want = f"{project.NAME} {version} {target.deb}"
        with tarfile.open(fileobj=io.BytesIO(tool("dpkg-deb", "--fsys-tarfile", path).stdout)) as archive:
            found = archive.extractfile("./usr/bin/crc8-table").read()
    else:
        what = tool("rpm", "-qp", "--queryformat", "%{NAME} %{VERSION} %{RELEASE} %{ARCH}", path).stdout
        want = f"{project.NAME} {version} {project.rpm_release()} {target.rpm}"
        found = tool("cpio", "-i", "--quiet", "--to-stdout", "./usr/bin/crc8-table",
                     input=tool("rpm2cpio", path).stdout).stdout
    what = what.decode(errors="replace")
    problems = [] if what == want else [f"it is {what}, not {want}"]
    problems += [] if found == program else ["its /usr/bin/crc8-table is not the download's program"]
    fail_if(problems, "it is not the target's package")


def check_rpmlint(path):
    done = tool("rpmlint", "-c", project.RELEASE_DIR / "rpmlint.toml", path, ok=None)
    found = [line for line in done.stdout.decode(errors="replace").splitlines() if re.search(r": [EW]: ", line)]
    if found or done.returncode != 0:
        raise Refused(f"rpmlint finds errors or warnings (exit status {done.returncode})", *found,
                     *done.stderr.decode(errors="replace").splitlines()[-5:])


def check_table(path):
    if path.read_bytes() != project.GOLDEN_TABLE.read_bytes():
        raise Refused("it is not the table of tests/check_table.golden")


def check_image(path, programs, work):
    """skopeo finds an image of each Linux processor, whose layer holds that download's program as /crc8-table."""
    index = json.loads(tool("skopeo", "inspect", "--raw", f"oci-archive:{path}").stdout)
    platforms = sorted(json.dumps(item.get("platform"), sort_keys=True) for item in index.get("manifests", []))
    wanted = sorted(json.dumps(image.platform(target.deb), sort_keys=True) for target in programs)
    problems = [] if platforms == wanted else [f"its platforms are {platforms}, not {wanted}"]
    for target, program in programs.items():
        place, platform = work / f"image-{target.deb}", image.platform(target.deb)
        tool("skopeo", "--override-arch", platform["architecture"],
             *(["--override-variant", platform["variant"]] if "variant" in platform else []),
             "copy", "--quiet", f"oci-archive:{path}", f"dir:{place}", env={**os.environ, "TMPDIR": str(work)})
        layers = json.loads((place / "manifest.json").read_text())["layers"]
        with tarfile.open(place / layers[-1]["digest"].split(":")[1]) as layer:
            if layer.extractfile("crc8-table").read() != program:
                problems.append(f"the image of {platform} holds another program")
    fail_if(problems, "it is not the image of the downloads' programs")


def check_bill(path, digests):
    problems = bill.validate(path.read_bytes())
    if not problems:
        hashes = {item["name"]: [entry["content"] for entry in item.get("hashes", [])]
                  for item in json.loads(path.read_bytes())["components"]}
        problems = [f"it gives {name} as {hashes.get(name)}, not {digest}"
                    for name, digest in sorted(digests.items()) if name != path.name and hashes.get(name) != [digest]]
    fail_if(problems[:20], "it is not a valid bill of the release")


CHECKS = {
    "signature": ("SHA256SUMS.asc is a good signature by a key of the keyring", None),
    "sums": ("the folder holds exactly the release's files, each with its SHA-256", None),
    "record": ("the record is of this release and gives the sums of its files", check_record),
    "source-tarball": ("the source tarball is one folder of the project's files", check_source),
    "archive-layout": ("the download holds its files in one folder, as the release writes them", check_download),
    "notices": ("THIRD-PARTY-NOTICES holds the notices of the program's C library", check_notices),
    "program-processor": ("the program is an ELF program of the processor that its name gives", check_processor),
    "static-pie": ("the program is static-pie and stripped", check_static),
    "windows-program": ("the Windows program is x86-64 and imports only Windows' libraries", check_windows),
    "wasm-program": ("the WebAssembly program imports from WASI preview 1 only", check_wasm),
    "authenticode": ("the Windows program is signed by the record's certificate, or unsigned", check_authenticode),
    "program-table": ("the program prints the table in the sandbox", check_table_run),
    "process-cases": ("the program passes tests/program_test.sh's cases in the sandbox", check_cases),
    "deb-package": ("the .deb is the target's, holding the download's program", check_package),
    "lintian": ("lintian finds no error or warning in the .deb",
                lambda path: tool("lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", path)),
    "rpm-package": ("the .rpm is the target's, holding the download's program", check_package),
    "rpmlint": ("rpmlint finds no error or warning in the .rpm", check_rpmlint),
    "table": ("the table is tests/check_table.golden", check_table),
    "image": ("the OCI image holds each Linux download's program", check_image),
    "bill": ("the bill of materials is valid and gives every file's SHA-256", check_bill),
}


class Findings:
    """The lines of what the checks found, and the (ID, file) of each that failed."""

    def __init__(self):
        self.lines, self.failed = [], []

    def fail(self, name, check_id, said):
        """Notes that CHECK_ID failed on NAME: SAID is what it found, then what it saw."""
        self.lines.append(f"{safe(name)}: {safe(said[0])} [{check_id}]: FAILED")
        self.lines += [f"    {safe(line)}" for line in said[1:]]
        self.failed.append((check_id, name))

    def run(self, name, check_id, *args):
        """Runs the check CHECK_ID of the file NAME on ARGS: what it returns, or None if it failed."""
        try:
            result = CHECKS[check_id][1](*args)
        except Refused as failure:
            return self.fail(name, check_id, failure.args)
        except Exception as error:  # pylint: disable=broad-exception-caught
            # A check that breaks on what it reads has not passed.
            return self.fail(name, check_id, [f"the check broke: {type(error).__name__}: {error}"])
        self.lines.append(f"{safe(name)}: {CHECKS[check_id][0]} [{check_id}]: passed")
        return result


def check_target(folder, label, target, info, work):
    """The findings of TARGET's files, and its program's bytes (None if its download has none), by the record
    INFO."""
    found, version, place = Findings(), label.split("-")[0], work / target.download
    place.mkdir()
    program = place / ("crc8-table.exe" if target.windows else "crc8-table.wasm" if target.wasi else "crc8-table")
    archive = layout = project.archive_name(label, target)
    if target.wasi:  # released as it is, its notices in a zip beside it
        found.run(archive, "wasm-program", folder / archive)
        layout = project.notices_name(label, target)
    members = found.run(layout, "archive-layout", folder / layout, target, version) or {}
    data = (folder / archive).read_bytes() if target.wasi else members.get(program.name)
    if data is not None:
        program.write_bytes(data)
        program.chmod(0o755)
    if data is not None and target.windows:
        found.run(archive, "windows-program", data)
        found.run(archive, "authenticode", program, info.get("Authenticode-Certificate"), place)
    elif data is not None and not target.wasi:
        found.run(archive, "program-processor", data, target)
        found.run(archive, "static-pie", data)
    notices = members.get("THIRD-PARTY-NOTICES.txt" if target.windows else "THIRD-PARTY-NOTICES")
    if notices is not None:
        found.run(layout, "notices", notices, target)
    if data is not None:
        found.run(archive, "program-table", program, target)
        found.run(archive, "process-cases", program, target)
    versions = project.package_versions(info) if info else (version, version)
    for name, check_id, linter, package in (
            (target.deb and project.deb_name(label, target), "deb-package", "lintian", versions[0]),
            (target.rpm and project.rpm_name(label, target), "rpm-package", "rpmlint", versions[1])):
        if name:
            found.run(name, check_id, folder / name, target, package, data)
            found.run(name, linter, folder / name)
    return found, data


def check_folder(folder, label, failed=None):
    """Checks each file of the release LABEL in FOLDER, which is trusted, printing what each check found; the
    number of failed checks, whose (ID, file) are added to FAILED."""
    digests = {name: sha256(folder / name) for name in project.release_files(label) if (folder / name).is_file()}
    found, programs = Findings(), {}
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        name = f"{project.NAME}-{label}.buildinfo"
        info = found.run(name, "record", folder / name, label) or {}
        # Two targets at a time, their findings in the targets' order.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            jobs = {target: pool.submit(check_target, folder, label, target, info, Path(work))
                    for target in project.targets()}
            for name, check_id, *args in ((f"{project.NAME}-{label}.tar.gz", "source-tarball", label.split("-")[0]),
                                          (f"{project.NAME}-{label}-table.txt", "table"),
                                          (f"{project.NAME}-{label}.cdx.json", "bill", digests)):
                found.run(name, check_id, folder / name, *args)
            for target, job in jobs.items():
                target_found, programs[target] = job.result()
                found.lines += target_found.lines
                found.failed += target_found.failed
        name = f"{project.NAME}-{label}-oci.tar"
        found.run(name, "image", folder / name, {target: data for target, data in programs.items()
                                                 if target.deb and data}, Path(work))
    print("\n".join(found.lines), flush=True)
    if failed is not None:
        failed += found.failed
    return len(found.failed)


def check(folder, keyring):
    """Checks the release folder FOLDER against the keyring KEYRING; the exit status."""
    found = Findings()
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        try:
            label, _, signer = signed.authenticate(folder, keyring, Path(work))
        except Refused as refusal:
            check_id = refusal.check or "signature"
            found.fail({"signature": project.SIGNATURE, "sums": project.SUMS}.get(check_id, "the record"), check_id,
                       refusal.args)
            print("\n".join(found.lines))
            if check_id == "signature":
                print("check: the signature is not accepted, so nothing else in the folder was read")
        else:
            print(f"{project.SIGNATURE}: {CHECKS['signature'][0]}, {signer} [signature]: passed")
            print(f"{project.SUMS}: {CHECKS['sums'][0]} [sums]: passed", flush=True)
            check_folder(Path(work), label, found.failed)
    if found.failed:
        print(f"\ncheck: {len(found.failed)} checks failed:",
              *(f"  {check_id}  {safe(name)}" for check_id, name in found.failed), sep="\n")
        return 1
    print("check: every check passed")
    return 0


def main(argv):
    if argv == ["--list-checks"]:
        print("\n".join(f"{check_id}\t{text}" for check_id, (text, _) in CHECKS.items()))
        return 0
    if argv == ["--requirements"]:
        print("\n".join(project.requirements("check")))
        return 0
    if len(argv) != 3 or argv[0] != "--keyring":
        print("usage: release/check.py --keyring FILE DIR | --list-checks | --requirements", file=sys.stderr)
        return 2
    if os.geteuid() == 0:
        print("check: run it as an ordinary user: nothing of a check needs root", file=sys.stderr)
        return 2
    return check(Path(argv[2]), Path(argv[1]))


if __name__ == "__main__":
    sys.exit(tool_main("check", main, sys.argv[1:]))
