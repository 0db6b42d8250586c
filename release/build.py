#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/build.py GIVEN OUT

Makes every file of a release of crc8-table but SHA256SUMS's signature into
the folder OUT, from the source tarball that holds this file, unpacked. It
is the one build of a release: release/release.py and release/rebuild.py
run it in a clean root that holds the packages of release/packages' list
release-build and nothing else (release/root.py), the root read-only, with
no network, and the folder GIVEN read-only. GIVEN holds the source tarball;
the release's facts, "facts" (Version, Environment's SOURCE_DATE_EPOCH,
Commit, Tag or Snapshot, Musl-Source and the signers, as a record names
them: a rebuild gives the record itself); the musl source package that
Musl-Source names; and, where the Windows program is signed, the
certificate and key (authenticode-cert.pem, authenticode-key.pem, whose
passphrase, where it is encrypted, is read from standard input), or for a
rebuild the signature that the release's program carries
(authenticode.pem).

Its steps, each named as it runs; the first that fails stops it with its
name: the tarball's own tests; musl for the targets that Debian has none
for, from that source package; each target's download, built from the
tarball, installed stripped as the component "download" and archived by GNU
tar (sorted, owned by root, dated by the commit) and gzip, or by Info-ZIP,
with its .deb and .rpm made by cpack; the table, as the host's program
prints it; the container image; the record, from the root's own packages;
the bill of materials; SHA256SUMS. Every time in them is the commit's.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import bill
import image
import project
import record

WORK = Path.cwd()  # where the tarball is unpacked: /work/build, or deeper under --vary
SOURCE = project.PROJECT_DIR


class Failed(Exception):
    """A step failed; the argument says why."""


def run(*command, cwd=None, env=None, **kwargs):
    """Runs COMMAND, its output in the build's; Failed if it fails."""
    done = subprocess.run([str(word) for word in command], cwd=cwd, env=env, check=False, **kwargs)
    if done.returncode != 0:
        raise Failed(f"{' '.join(map(str, command))[:300]}: exit status {done.returncode}")
    return done


def output(*command, **kwargs):
    return run(*command, stdout=subprocess.PIPE, text=True, **kwargs).stdout


class Build:
    """The build of one release: its facts, where it works, what it made."""

    def __init__(self, given, out):
        self.given, self.out = given, out
        self.facts = record.read((given / "facts").read_bytes())
        self.version = self.facts["Version"]
        self.label = self.facts.get("Snapshot", self.version)
        self.epoch = record.epoch(self.facts)
        self.native = output("dpkg", "--print-architecture").strip()
        self.targets = project.targets()
        self.links = {}  # the packages that each program's link took in, by the release's file that holds it
        self.musl = None  # the musl source package, unpacked, and its version

    def archive(self, folder, name, zipped=False):
        """Archives the staged FOLDER as the release's file NAME: one folder
        of its name, every member sorted, owned by root and dated by the
        commit (a zip keeps local times: they are UTC's)."""
        if zipped:
            files = sorted(str(path.relative_to(folder.parent)) for path in folder.rglob("*") if path.is_file())
            for path in folder.rglob("*"):
                os.utime(path, (int(self.epoch), int(self.epoch)), follow_symlinks=False)
            run("zip", "-X", "-D", "-9", "-q", self.out / name, "-@", cwd=folder.parent, input="\n".join(files),
                text=True)
        else:
            self.tar(folder.parent, [folder.name], self.out / name, compress=True)

    def tar(self, top, names, path, compress=False):
        """A tar of NAMES under TOP at PATH, as GNU tar makes one that
        depends on its files alone, compressed by gzip -9n with COMPRESS."""
        plain = path.with_name(path.name + ".tar") if compress else path
        run("tar", "--sort=name", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner", f"--mtime=@{self.epoch}",
            "--mode=u+rwX,go+rX,go-w", "-C", top, "-cf", plain, *names)
        if compress:
            with open(path, "wb") as packed:
                run("gzip", "-9n", "-c", plain, stdout=packed)
            plain.unlink()


def steps(build):
    made = [("source-tarball", source_tarball), ("tests", tests), ("musl", musl_source)]
    made += [(target.download, lambda build, target=target: download(build, target)) for target in build.targets]
    made += [("table", table), ("container-image", container_image), ("record", write_record),
             ("bill-of-materials", bill_of_materials), ("sums", sums)]
    return made


def source_tarball(build):
    """The source tarball that the build is made from is the release's."""
    name = f"{project.NAME}-{build.label}.tar.gz"
    shutil.copyfile(build.given / name, build.out / name)


def tests(_build):
    """The tarball's own tests, which hold the table to an independent long
    division, must pass before anything is made from it."""
    folder = WORK / "build" / "tests"
    run("cmake", "-S", SOURCE, "-B", folder, "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
        "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON")
    run("cmake", "--build", folder)
    # The program's own cases run without what a rebuild's clock preloads:
    # its write errors are the C library's, which that library wraps.
    plain = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    run("ctest", "--test-dir", folder, "--output-on-failure", "--no-tests=error", env=plain)


def musl_source(build):
    """The source package of the root's musl-dev, which Musl-Source names:
    its notices, and musl itself for the targets whose libc is musl-source.
    Its .dsc is held to the sum that the facts give, and dpkg-source holds
    the rest to the .dsc."""
    digest, _, name = build.facts["Musl-Source"].split()
    version = name.removeprefix("musl_").removesuffix(".dsc")
    installed = output("dpkg-query", "-W", "-f=${source:Version}", f"musl-dev:{build.native}")
    if installed != version:
        raise Failed(f"the facts name the musl source package {version}, the root's musl-dev is {installed}")
    if hashlib.sha256((build.given / name).read_bytes()).hexdigest() != digest:
        raise Failed(f"{name} is not the source package whose SHA-256 the facts give")
    tree = WORK / "musl" / "source"
    tree.parent.mkdir()
    run("dpkg-source", "-x", build.given / name, tree)
    build.musl = tree, version


def built_musl(build, target):
    """musl built for TARGET with musl's own flags and no shared library,
    laid out as musl installs itself; the folder to give CRC8_TABLE_MUSL."""
    compiler = output("cmake", "-D", f"TOOLCHAIN={SOURCE / 'toolchains' / f'{target.preset}.cmake'}",
                      "-P", SOURCE / "release" / "compiler.cmake").strip()
    folder = WORK / "musl" / f"build-{target.preset}"
    shutil.copytree(build.musl[0], folder, symlinks=True)
    prefix = compiler.removesuffix("gcc")
    run(folder / "configure", f"--target={compiler.removesuffix('-gcc')}", f"CC={compiler}", f"AR={prefix}ar",
        f"RANLIB={prefix}ranlib", "--prefix=/usr", "--disable-shared", cwd=folder)
    installed = WORK / "musl" / target.preset
    run("make", f"-j{os.environ.get('CMAKE_BUILD_PARALLEL_LEVEL', '1')}", "install-headers", "install-libs",
        f"DESTDIR={installed}", cwd=folder)
    return installed / "usr"


def notices(build, target):
    """THIRD-PARTY-NOTICES of TARGET's download: the notice files of the C
    library that its program links, whole: musl's COPYRIGHT and Debian's
    copyright of it (which carries the texts of the licences that COPYRIGHT
    names), or the copyright file of Debian's MinGW-w64 or wasi-libc."""
    if target.libc.startswith("musl"):
        tree, version = build.musl
        files = [(f"musl {version}: COPYRIGHT", tree / "COPYRIGHT"),
                 (f"musl {version}: Debian's copyright file of it", tree / "debian" / "copyright")]
    else:
        package = "mingw-w64-common" if target.windows else "wasi-libc"
        version = output("dpkg-query", "-W", "-f=${Version}", package)
        files = [(f"{package} {version}: Debian's copyright file", Path(f"/usr/share/doc/{package}/copyright"))]
    text = ("crc8-table is under the MIT licence (LICENSE). Its program also holds the code of the C\n"
            "library that it is linked with, whose notices follow, whole, as its licences ask.\n")
    text += "".join(f"\n== {heading}\n\n{path.read_text()}" for heading, path in files)
    path = WORK / "notices" / target.preset
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def download(build, target):
    """TARGET's download, from the tarball, and its packages."""
    folder = WORK / "build" / target.preset
    options = ["-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
               f"-DCRC8_TABLE_NOTICES={notices(build, target)}"]
    if target.libc == "musl":
        options.append("-DCRC8_TABLE_MUSL=/usr")
    elif target.libc == "musl-source":
        options.append(f"-DCRC8_TABLE_MUSL={built_musl(build, target)}")
    preset = [] if target.preset == "default" else ["--preset", target.preset]
    run("cmake", "-S", SOURCE, *preset, "-B", folder, *options)
    run("cmake", "--build", folder)
    top = f"{project.NAME}-{build.version}-{target.download}"
    staged = WORK / "stage" / target.preset / top
    run("cmake", "--install", folder, "--component", "download", "--strip", "--prefix", staged)
    name = project.archive_name(build.label, target)
    build.links[name] = link_packages(build, folder / "src" / "crc8-table.map")
    if target.windows:
        sign(build, staged / "crc8-table.exe")
    if target.wasi:
        shutil.copyfile(staged / "crc8-table.wasm", build.out / name)
        (staged / "crc8-table.wasm").unlink()
        build.archive(staged, project.notices_name(build.label, target), zipped=True)
        return
    build.archive(staged, name, zipped=target.windows)
    for generator, kind, wanted in (("DEB", target.deb, project.deb_name), ("RPM", target.rpm, project.rpm_name)):
        if kind:
            run("cpack", "-G", generator, cwd=folder)
            made = wanted(build.version, target)
            build.links[wanted(build.label, target)] = build.links[name]
            shutil.copyfile(folder / made, build.out / wanted(build.label, target))


def sign(build, program):
    """The Windows program signed with the release's certificate, the
    signing time the commit's; or, for a rebuild, given the signature that
    the release's program carries, which must be of its bytes."""
    given, signed = build.given, program.with_name("signed.exe")
    if (given / "authenticode.pem").exists():
        # osslsigncode checks the chain of what it attaches against the
        # certificates that it is given: the signature's own.
        chain = WORK / "signers.pem"
        chain.write_text(output("openssl", "pkcs7", "-in", given / "authenticode.pem", "-print_certs"))
        subprocess.run(["osslsigncode", "attach-signature", "-CAfile", chain, "-sigin", given / "authenticode.pem",
                        "-in", program, "-out", signed], check=False)
        said = output("osslsigncode", "verify", "-CAfile", chain, "-in", signed)
        digests = re.findall(r"^(?:Current|Calculated) message digest\s*:\s*(\S+)", said, re.M)
        if len(digests) != 2 or digests[0] != digests[1]:
            raise Failed("the release's Authenticode signature is not of the rebuilt program")
    elif (given / "authenticode-cert.pem").exists():
        key = given / "authenticode-key.pem"
        encrypted = "ENCRYPTED" in key.read_text()
        run("osslsigncode", "sign", "-certs", given / "authenticode-cert.pem", "-key", key,
            *(["-readpass", "/dev/stdin"] if encrypted else []), "-h", "sha256", "-n", project.NAME,
            "-time", build.epoch, "-in", program, "-out", signed, input=sys.stdin.readline() if encrypted else None,
            text=True)
    else:
        return
    signed.replace(program)


def link_packages(build, link_map):
    """The packages whose files the link whose map is LINK_MAP took in, as
    (name, architecture, version); musl built here is ("musl", "source",
    its version). The project's own objects are left out."""
    text = link_map.read_text()
    if text.lstrip().startswith("Addr"):  # lld's map, of the WebAssembly program: INPUT:(SECTION)
        inputs = {found.group(1) for found in re.finditer(r"\s(\S+?):\(", text) if found.group(1) != "<internal>"}
    else:  # GNU ld's: the archive members that it took, and the objects that it loaded whole
        inputs, members = set(), False
        for line in text.splitlines():
            if line.startswith("Archive member included"):
                members = True
            elif line[:1] not in ("", " ", "\t") and members and "(" in line:
                inputs.add(line.split()[0])
            elif line.startswith("LOAD ") and not line.endswith(".a") and "stuff" not in line and "stubs" not in line:
                members = False
                inputs.add(line.split()[1])
            elif line and line[0] not in " \t":
                members = False
    paths = {os.path.normpath(item.split("(")[0]) for item in inputs}
    paths = {path for path in paths if path.startswith("/") and not path.startswith(str(WORK / "build"))}
    found = set()
    for path in sorted(paths):
        if path.startswith(str(WORK / "musl")):
            found.add(("musl", "source", build.musl[1]))
            continue
        owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True, text=True, check=False)
        if owner.returncode != 0:
            owner = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True, check=False)
        if owner.returncode != 0:
            raise Failed(f"the link took in {path}, which no package holds")
        package = owner.stdout.split(": ", 1)[0].split(", ")[0]
        name, _, architecture = package.partition(":")
        fields = output("dpkg-query", "-W", "-f=${Version} ${Architecture}", package).split()
        found.add((name, architecture or fields[1], fields[0]))
    return sorted(found)


def table(build):
    """The table as the host's download prints it."""
    host = next(target for target in build.targets if target.preset == "default")
    program = WORK / "stage" / host.preset / f"{project.NAME}-{build.version}-{host.download}" / "crc8-table"
    with open(build.out / f"{project.NAME}-{build.label}-table.txt", "wb") as out:
        run(program, stdout=out)


def container_image(build):
    """The image: for each target with a .deb, one FROM scratch of its
    download's program, licence and notices."""
    layers = []
    for target in build.targets:
        if target.deb:
            staged = WORK / "stage" / target.preset / f"{project.NAME}-{build.version}-{target.download}"
            layer = WORK / "image" / f"{target.preset}.tar"
            layer.parent.mkdir(exist_ok=True)
            build.tar(staged, image.FILES, layer)
            diff_id = hashlib.sha256(layer.read_bytes()).hexdigest()
            run("gzip", "-9n", layer)
            layers.append((target.deb, layer.with_name(layer.name + ".gz").read_bytes(), diff_id))
    layout = WORK / "image" / "layout"
    layout.mkdir()
    image.write(layout, build.version, build.epoch, layers)
    build.tar(layout, sorted(path.name for path in layout.iterdir()), build.out / f"{project.NAME}-{build.label}-oci.tar")


def write_record(build):
    """The record, of every file made so far and of the root's packages."""
    names = [name for name in project.release_files(build.label) if (build.out / name).exists()]
    files = [(hashlib.sha256((build.out / name).read_bytes()).hexdigest(), (build.out / name).stat().st_size, name)
             for name in names]
    listed = output("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package} ${Architecture} ${Version}\n")
    packages = [tuple(line.split()[1:]) for line in listed.splitlines() if line.startswith("ii")]
    path = build.out / f"{project.NAME}-{build.label}.buildinfo"
    path.write_text(record.text(build.facts, files, packages, build.native))


def bill_of_materials(build):
    """The bill: every other file, what each holds, and each program's link."""
    files = []
    for name in project.release_files(build.label):
        path = build.out / name
        if name.endswith(".cdx.json"):
            continue
        inside = bill.contents(path) if name.endswith((".tar.gz", ".zip", ".deb", ".rpm")) else []
        files.append((name, hashlib.sha256(path.read_bytes()).hexdigest(), inside, name in build.links))
    text = bill.document(build.label, build.version, build.facts["Commit"], build.epoch, sorted(files),
                         build.links)
    (build.out / f"{project.NAME}-{build.label}.cdx.json").write_text(text)


def sums(build):
    """SHA256SUMS of every file, in the order of the release's files."""
    lines = [f"{hashlib.sha256((build.out / name).read_bytes()).hexdigest()}  {name}\n"
             for name in project.release_files(build.label)]
    (build.out / project.SUMS).write_text("".join(lines))


def main(argv):
    if len(argv) != 2:
        print(__doc__.split("\n\n", maxsplit=1)[0], file=sys.stderr)
        return 2
    # What a builder's environment could change: one locale, time zone and
    # umask, no compiler flags or CMake defaults of its own.
    os.umask(0o022)
    for name in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE",
                 "CMAKE_BUILD_TYPE", "DESTDIR", "MAKEFLAGS"):
        os.environ.pop(name, None)
    build = Build(Path(argv[0]), Path(argv[1]))
    for folder, _, _ in os.walk(SOURCE):  # no build may write into the sources
        os.chmod(folder, 0o555)
    os.environ.update(LC_ALL="C", TZ="UTC", SOURCE_DATE_EPOCH=build.epoch)
    print(f"== crc8-table {build.label}, commit {build.facts['Commit']}", flush=True)
    for name, step in steps(build):
        began = time.monotonic()
        print(f"--> {name}", flush=True)
        try:
            step(build)
        except (Failed, OSError, ValueError, KeyError) as failure:
            print(f"build: the step {name} failed: {failure}", file=sys.stderr, flush=True)
            return 1
        print(f"<-- {name}: {time.monotonic() - began:.0f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
