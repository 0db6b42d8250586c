#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/build.py GIVEN OUT

Makes every file of a release but SHA256SUMS's signature into OUT, from the
unpacked source tarball that holds this file, in a clean root offline
(release/root.py). GIVEN holds the tarball, "facts" as a record names them,
the musl source package, and the Windows program's signing certificate and
key, authenticode-cert.pem and authenticode-key.pem (an encrypted key's
passphrase on standard input), or a rebuild's signature, authenticode.pem.
The first step that fails stops it with its name.
"""

import os
import re
import shutil
import sys
import time
import zipfile
from pathlib import Path

import bill
import image
import project
import record
from tools import Refused, output, run, sha256

WORK = Path.cwd()  # where the tarball is unpacked: /work/build, or deeper under --vary
SOURCE = project.PROJECT_DIR


class Build:
    def __init__(self, given, out):
        self.given, self.out = given, out
        self.facts = record.read(given / "facts")
        self.version = self.facts["Version"]
        self.label = self.facts.get("Snapshot", self.version)
        self.epoch = record.epoch(self.facts)
        self.native = output("dpkg", "--print-architecture").strip()
        self.targets = project.targets()
        self.links = {}  # the packages that each program's link took in, by the release's file that holds it
        self.musl = None  # the musl source package, unpacked, and its version

    def file(self, ending):
        return self.out / f"{project.NAME}-{self.label}{ending}"

    def staged(self, target):
        return WORK / "stage" / target.preset / f"{project.NAME}-{self.version}-{target.download}"

    def tar(self, top, names, path):
        """A tar of NAMES under TOP at PATH that depends on their bytes alone."""
        run("tar", "--sort=name", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner", f"--mtime=@{self.epoch}",
            "--mode=u+rwX,go+rX,go-w", "-C", top, "-cf", path, *names)

    def archive(self, folder, name, zipped=False):
        """The staged FOLDER as the release's file NAME, a tar or a zip (whose times are UTC's)."""
        if not zipped:
            self.tar(folder.parent, [folder.name], (self.out / name).with_suffix(""))
            run("gzip", "-9n", (self.out / name).with_suffix(""))
            return
        files = sorted(str(path.relative_to(folder.parent)) for path in folder.rglob("*") if path.is_file())
        run("touch", "-h", "-d", f"@{self.epoch}", *folder.rglob("*"))
        run("zip", "-X", "-D", "-9", "-q", self.out / name, "-@", cwd=folder.parent, input="\n".join(files), text=True)


def source_tarball(build):
    shutil.copyfile(build.given / build.file(".tar.gz").name, build.file(".tar.gz"))


def tests(_build):
    folder = WORK / "build" / "tests"
    run("cmake", "-S", SOURCE, "-B", folder, "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
        "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON")
    run("cmake", "--build", folder)
    # Without what a rebuild's clock preloads: the program's write errors are the C library's, which it wraps.
    plain = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    run("ctest", "--test-dir", folder, "--output-on-failure", "--no-tests=error", env=plain, capture=False)


def musl(build):
    """The root's musl-dev's source package, held to the facts' sum (dpkg-source holds the rest to its .dsc), and
    musl built from it, static, for each target whose libc is musl-source."""
    digest, _, name = build.facts["Musl-Source"].split()
    version = name.removeprefix("musl_").removesuffix(".dsc")
    installed = output("dpkg-query", "-W", "-f=${source:Version}", f"musl-dev:{build.native}")
    if installed != version:
        raise Refused(f"the facts name the musl source package {version}, the root's musl-dev is {installed}")
    if sha256(build.given / name) != digest:
        raise Refused(f"{name} is not the source package whose SHA-256 the facts give")
    tree = WORK / "musl" / "source"
    tree.parent.mkdir()
    run("dpkg-source", "-x", build.given / name, tree)
    build.musl = tree, version
    for target in (target for target in build.targets if target.libc == "musl-source"):
        compiler = output("cmake", "-D", f"TOOLCHAIN={SOURCE / 'toolchains' / f'{target.preset}.cmake'}",
                          "-P", SOURCE / "release" / "compiler.cmake").strip()
        folder = WORK / "musl" / f"build-{target.preset}"
        shutil.copytree(tree, folder, symlinks=True)
        prefix = compiler.removesuffix("gcc")
        run(folder / "configure", f"--target={compiler.removesuffix('-gcc')}", f"CC={compiler}", f"AR={prefix}ar",
            f"RANLIB={prefix}ranlib", "--prefix=/usr", "--disable-shared", cwd=folder)
        run("make", f"-j{os.environ.get('CMAKE_BUILD_PARALLEL_LEVEL', '1')}", "install-headers", "install-libs",
            f"DESTDIR={WORK / 'musl' / target.preset}", cwd=folder)


def notices(build, target):
    """THIRD-PARTY-NOTICES of TARGET: the notice files, whole, of the C library that its program links."""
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
    """TARGET's download, installed stripped as the component "download", and its packages, by cpack."""
    folder = WORK / "build" / target.preset
    options = ["-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
               f"-DCRC8_TABLE_NOTICES={notices(build, target)}",
               f"-DCRC8_TABLE_SNAPSHOT={build.facts.get('Snapshot-Version', '')}"]
    if target.libc == "musl":
        options.append("-DCRC8_TABLE_MUSL=/usr")
    elif target.libc == "musl-source":
        options.append(f"-DCRC8_TABLE_MUSL={WORK / 'musl' / target.preset / 'usr'}")
    preset = [] if target.preset == "default" else ["--preset", target.preset]
    run("cmake", "-S", SOURCE, *preset, "-B", folder, *options)
    run("cmake", "--build", folder)
    staged = build.staged(target)
    run("cmake", "--install", folder, "--component", "download", "--strip", "--prefix", staged)
    name = project.archive_name(build.label, target)
    build.links[name] = link_packages(build, folder / "src" / "crc8-table.map")
    if target.windows:
        sign(build, target, staged / "crc8-table.exe")
    if target.wasi:
        shutil.move(staged / "crc8-table.wasm", build.out / name)
        build.archive(staged, project.notices_name(build.label, target), zipped=True)
        return
    build.archive(staged, name, zipped=target.windows)
    versions = project.package_versions(build.facts)
    for generator, kind, named, version in (("DEB", target.deb, project.deb_name, versions[0]),
                                            ("RPM", target.rpm, project.rpm_name, versions[1])):
        if kind:
            run("cpack", "-G", generator, cwd=folder)
            build.links[named(build.label, target)] = build.links[name]
            shutil.copyfile(folder / named(version, target), build.out / named(build.label, target))


def sign(build, target, program):
    """Signs the Windows program, or for a rebuild attaches the signature of the release's, which it is given, and
    which must be of its bytes."""
    given, signed, released = build.given, program.with_name("signed.exe"), project.archive_name(build.label, target)
    if (given / released).exists():
        with zipfile.ZipFile(given / released) as archive:
            (WORK / "released.exe").write_bytes(archive.read(f"{build.staged(target).name}/{program.name}"))
        signature, chain = WORK / "authenticode.pem", WORK / "signers.pem"
        run("osslsigncode", "extract-signature", "-pem", "-in", WORK / "released.exe", "-out", signature)
        # osslsigncode checks the chain of what it attaches against the certificates that it is given.
        chain.write_text(output("openssl", "pkcs7", "-in", signature, "-print_certs"))
        run("osslsigncode", "attach-signature", "-CAfile", chain, "-sigin", signature, "-in", program, "-out", signed)
        run("osslsigncode", "verify", "-CAfile", chain, "-in", signed)  # fails where it is not of these bytes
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
    """The packages (name, architecture, version) of the files that the link
    of LINK_MAP took in: each file that the map (GNU ld's or lld's) names,
    but an archive, of which only its members named "ARCHIVE(MEMBER)"; not
    the project's own. musl built here is ("musl", "source", its version)."""
    named = re.findall(r"(?:^|\s)(/[^\s():]+)(\(?)", link_map.read_text(), re.M)
    paths = {os.path.normpath(path) for path, member in named if member or not path.endswith(".a")}
    found = set()
    for path in sorted(paths):
        if path.startswith(str(WORK / "build")) or not os.path.isfile(path):
            continue
        if path.startswith(str(WORK / "musl")):
            found.add(("musl", "source", build.musl[1]))
            continue
        # dpkg -S answers in the order asked: the package of the file that the path leads to, or else of the path.
        owner = run("dpkg", "-S", os.path.realpath(path), path, ok=None, text=True).stdout
        if not owner:
            raise Refused(f"the link took in {path}, which no package holds")
        package = owner.split(": ", 1)[0].split(", ")[0]
        name, _, architecture = package.partition(":")
        fields = output("dpkg-query", "-W", "-f=${Version} ${Architecture}", package).split()
        found.add((name, architecture or fields[1], fields[0]))
    return sorted(found)


def table(build):
    host = next(target for target in build.targets if target.preset == "default")
    with open(build.file("-table.txt"), "wb") as out:
        run(build.staged(host) / "crc8-table", stdout=out, capture=False)


def container_image(build):
    """The image of each download with a .deb: its program, licence and notices."""
    layers, layout = [], WORK / "image" / "layout"
    layout.mkdir(parents=True)
    for target in build.targets:
        if target.deb:
            layer = WORK / "image" / f"{target.preset}.tar"
            build.tar(build.staged(target), image.FILES, layer)
            diff_id = sha256(layer)
            run("gzip", "-9n", layer)
            layers.append((target.deb, layer.with_name(layer.name + ".gz").read_bytes(), diff_id))
    image.write(layout, build.version, build.epoch, layers)
    build.tar(layout, sorted(path.name for path in layout.iterdir()), build.file("-oci.tar"))


def write_record(build):
    files = [(name, (build.out / name).read_bytes()) for name in project.release_files(build.label)
             if (build.out / name).exists()]
    listed = output("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package} ${Architecture} ${Version}\n")
    packages = [tuple(line.split()[1:]) for line in listed.splitlines() if line.startswith("ii")]
    build.file(".buildinfo").write_text(record.text(build.facts, files, packages, build.native))


def bill_of_materials(build):
    packed = (".tar.gz", ".zip", ".deb", ".rpm")
    files = [(name, sha256(build.out / name), bill.contents(build.out / name) if name.endswith(packed) else [],
              name in build.links) for name in project.release_files(build.label) if not name.endswith(".cdx.json")]
    text = bill.document(build.label, build.version, build.facts["Commit"], build.epoch, sorted(files), build.links)
    build.file(".cdx.json").write_text(text)


def sums(build):
    lines = [f"{sha256(build.out / name)}  {name}\n" for name in project.release_files(build.label)]
    (build.out / project.SUMS).write_text("".join(lines))


def main(argv):
    if len(argv) != 2:
        print(__doc__.split("\n\n", maxsplit=1)[0], file=sys.stderr)
        return 2
    # What a builder's environment could change: the umask, and compiler flags or CMake defaults of its own.
    os.umask(0o022)
    for name in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE",
                 "CMAKE_BUILD_TYPE", "DESTDIR", "MAKEFLAGS"):
        os.environ.pop(name, None)
    build = Build(Path(argv[0]), Path(argv[1]))
    for folder, _, _ in os.walk(SOURCE):  # no build may write into the sources
        os.chmod(folder, 0o555)
    os.environ.update(LC_ALL="C", TZ="UTC", SOURCE_DATE_EPOCH=build.epoch)
    print(f"== crc8-table {build.label}, commit {build.facts['Commit']}", flush=True)
    steps = [("source-tarball", source_tarball), ("tests", tests), ("musl", musl)]
    steps += [(target.download, lambda build, target=target: download(build, target)) for target in build.targets]
    steps += [("table", table), ("container-image", container_image), ("record", write_record),
              ("bill-of-materials", bill_of_materials), ("sums", sums)]
    for name, step in steps:
        began = time.monotonic()
        print(f"--> {name}", flush=True)
        try:
            step(build)
        except (Refused, OSError, ValueError, KeyError) as failure:
            said = failure.args if isinstance(failure, Refused) else [failure]
            print(f"build: the step {name} failed: " + "\n  ".join(map(str, said)), file=sys.stderr, flush=True)
            return 1
        print(f"<-- {name}: {time.monotonic() - began:.0f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
