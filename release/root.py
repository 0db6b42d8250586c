#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The clean Debian 12 root of exactly the packages asked, made by mmdebstrap --mode=unshare as the user and
kept in the cache (release/cache.py) by what it holds; and a command in it, sealed (release/sandbox.py): the
root read-only, no network, given only what it needs; what it writes into /out comes out as a tar.

Run as release/root.py, it makes the release's root now, which a release then takes from the cache (CI
makes it beside its other installs)."""

import functools
import hashlib
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

from debian import deb822, debfile

import cache
import project
import sandbox
import tools

SUITE = "bookworm"
OUT_SIZE = 1 << 30  # what a build may write into /out
MACHINE = ("etc/hostname", "etc/resolv.conf", "etc/apt/sources.list.d")  # what mmdebstrap takes of the machine's


@functools.cache
def native():
    return tools.output("dpkg", "--print-architecture").strip()


def machine_sources():
    etc = Path("/etc/apt")
    return [path for path in [etc / "sources.list", *sorted((etc / "sources.list.d").glob("*"))]
            if path.is_file() and path.suffix in (".list", ".sources")]


class Apt:
    """apt with a state of its own in FOLDER, of the machine's sources, deb and deb-src, for the machine's
    architecture and OTHERS; it installs nothing, and what it is asked comes after --."""

    def __init__(self, folder, others=()):
        for name in ("lists/partial", "cache/archives/partial", "sources"):
            (folder / name).mkdir(parents=True, exist_ok=True)
        for path in machine_sources():
            text = re.sub(r"^deb (.*)$", r"deb \1\ndeb-src \1", path.read_text(), flags=re.M)  # a .list
            text = re.sub(r"^Types:.*$", "Types: deb deb-src", text, flags=re.M)  # a .sources
            (folder / "sources" / path.name).write_text(text)
        options = [("Dir::State", folder), ("Dir::State::status", "/dev/null"), ("Dir::Cache", folder / "cache"),
                   ("Dir::Etc::SourceList", "/dev/null"), ("Dir::Etc::SourceParts", folder / "sources"),
                   ("APT::Sandbox::User", ""), ("Debug::NoLocking", "true"),
                   *(("APT::Architectures::", name) for name in sorted({native(), *others} - {"all"}))]
        self.folder, self.options = folder, [word for name, value in options for word in ("-o", f"{name}={value}")]
        self("apt-get", "update")

    def __call__(self, tool, *arguments, cwd=None):
        return tools.output(tool, *self.options, "-q", *arguments, cwd=cwd)

    def have(self, packages):
        have = set()
        names = sorted({f"{name}:{architecture}" for name, architecture, _ in packages})
        for line in self("apt-cache", "madison", "--", *names).splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2].endswith(" Packages"):
                have.add((fields[0].split(":")[0], fields[2].split()[-2], fields[1]))
        return have


def musl_source(apt, version, into):
    """The .dsc of the musl source package VERSION, fetched into INTO by APT, which checks it."""
    apt("apt-get", "source", "--download-only", "--", f"musl={version}", cwd=into)
    return into / f"musl_{version.split(':')[-1]}.dsc"


def whole(dsc):
    """Whether the source package DSC is there with every file that it names, each with its SHA-256."""
    files = deb822.Dsc(dsc.read_bytes().decode(errors="replace")).get("Checksums-Sha256") or [] if dsc.is_file() else []
    return bool(files) and all(re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9.+~_-]*", entry["name"])
                               and (dsc.parent / entry["name"]).is_file()
                               and tools.sha256(dsc.parent / entry["name"]) == entry["sha256"] for entry in files)


def copy_source(dsc, into):
    for entry in [{"name": dsc.name}, *deb822.Dsc(dsc.read_text())["Checksums-Sha256"]]:
        shutil.copyfile(dsc.with_name(entry["name"]), into / entry["name"])
    return into / dsc.name


def status_packages(root):
    """(name, architecture, version) of each package installed in ROOT."""
    status = (root / "var/lib/dpkg/status").read_text()
    return sorted((paragraph["Package"], paragraph["Architecture"], paragraph["Version"])
                  for paragraph in deb822.Packages.iter_paragraphs(status, use_apt_pkg=False)
                  if paragraph.get("Status", "").endswith(" installed"))


def debs_in(folder):
    """The .deb files of FOLDER and of the folders in it, as a mirror keeps them, by (name, architecture,
    version), those of all as of the machine's architecture."""
    found = {}
    for path in sorted(Path(folder).rglob("*.deb")):
        control = debfile.DebFile(str(path)).debcontrol()
        found.update(dict.fromkeys(normal([(control["Package"], control["Architecture"], control["Version"])]), path))
    return found


def normal(packages):
    """PACKAGES as a record names them: those of all as of the machine's architecture."""
    return {(name, native() if architecture == "all" else architecture, version)
            for name, architecture, version in packages}


def key(packages):
    """The name of the root of PACKAGES in the cache."""
    return hashlib.sha256("".join(f"{item}\n" for item in sorted(normal(packages))).encode()).hexdigest()[:16]


def check(root, packages):
    have, want = normal(status_packages(root)), normal(packages)
    if have != want:
        raise tools.Refused("the root does not hold exactly the packages that it was made of:",
                            *(f"it lacks {name}:{arch} (= {version})" for name, arch, version in sorted(want - have)),
                            *(f"it holds {name}:{arch} (= {version})" for name, arch, version in sorted(have - want)))


def cached(packages):
    """The cache's root of exactly PACKAGES (checked as it was kept), held, or None."""
    return cache.cached_root(key(packages))


def keep(tarball, packages=None, debs=None):
    """The root of TARBALL in the cache, held, by the key of PACKAGES, which it must hold exactly (by default
    what it holds), with the .deb files of DEBS beside it."""
    with cache.making("roots") as made:
        tools.run("tar", "-xf", tarball, "-C", made, "--no-same-owner", "--exclude=./dev/*")
        packages = packages or status_packages(made)
        check(made, packages)
        tools.run("rm", "-rf", *(made / name for name in MACHINE))
        for name in ("given", "out", "work", "repo"):  # where the sandbox mounts
            (made / name).mkdir(exist_ok=True)
        return cache.keep_root(made, key(packages), debs)


def made(work, what, include, others, sources, hooks, packages=None, debs=None):
    print(f"root: a clean root of Debian 12 with {what}, by mmdebstrap (minutes)", flush=True)
    # A root that a crash would leave half made is made again: dpkg need not sync each file; and mmdebstrap
    # unpacks it in TMPDIR before it writes the tar, in memory where there is room for it.
    memory = Path("/dev/shm")
    in_memory = [f"TMPDIR={memory}"] if memory.is_dir() and shutil.disk_usage(memory).free > 8 << 30 else []
    tools.run("env", *in_memory, "mmdebstrap", "--mode=unshare", "--dpkgopt=force-unsafe-io", "--variant=essential",
              f"--include={','.join(include)}",
              f"--architectures={','.join(sorted({native(), *others} - {'all'}))}", *hooks, "--format=tar",
              SUITE, work / "root.tar", *sources)
    place = keep(work / "root.tar", packages, debs)
    (work / "root.tar").unlink()
    return place


def release_root(work):
    """The root of release/packages' release-build from the machine's sources as they are now: the cache's,
    or made and kept with its .deb files (KEY.debs beside it); and the apt that read the sources, in WORK."""
    names = project.requirements("release-build")
    apt = Apt(work / "apt", [name.split(":")[1] for name in names if ":" in name])
    (work / "root").mkdir()
    work = work / "root"
    asked = hashlib.sha256(" ".join(names).encode())
    for path in sorted((apt.folder / "lists").glob("*Release")):
        asked.update(path.read_bytes())
    request = cache.folder() / "roots" / f"request-{asked.hexdigest()[:16]}"
    found = request.exists() and cached([tuple(line.split()) for line in request.read_text().splitlines()])
    if found and found.with_name(found.name + ".debs").is_dir():  # a rebuild's root has none
        return found, apt
    debs = work / "debs"
    debs.mkdir()
    hooks = ["--skip=essential/unlink", f"--customize-hook=sync-out /var/cache/apt/archives {debs}"]
    place = made(work, " ".join(names), names, [name.split(":")[1] for name in names if ":" in name],
                 machine_sources(), hooks, debs=debs)
    written = work / "request"
    written.write_text("".join(f"{' '.join(item)}\n" for item in status_packages(place)))
    written.replace(request)
    return place, apt


def debs_root(packages, debs, work):
    """The root of PACKAGES from their .deb files DEBS (trusted, as the user's)."""
    repository = work / "repository"
    repository.mkdir(mode=0o755)
    tools.run("install", "-m", "644", "-t", repository, *debs)
    (repository / "Packages").write_text(tools.output("apt-ftparchive", "packages", ".", cwd=repository))
    # mmdebstrap takes the Essential packages of the suite that a Release names, as for the release's root.
    (repository / "Release").write_text(tools.output(
        "apt-ftparchive", "-o", f"APT::FTPArchive::Release::Codename={SUITE}", "release", ".", cwd=repository))
    pinned = [f"{name if architecture in ('all', native()) else f'{name}:{architecture}'}={version}"
              for name, architecture, version in packages]
    return made(work, f"the record's {len(packages)} packages", pinned,
                [architecture for _, architecture, _ in packages], [f"deb [trusted=yes] copy://{repository}/ ./"],
                [], packages)


def sealed(root, command, into, read=(), env=None, cwd="/work", timeout=None, stdin=None, size=OUT_SIZE,
           host="crc8-table-build"):
    """Runs COMMAND in ROOT, sealed, seeing READ ((path, inside) each) read-only and only ENV, STDIN (bytes)
    its standard input, HOST its host name, stopped after TIMEOUT s. What it writes into /out, a tmpfs of SIZE
    bytes, comes out as a tar of at most twice SIZE bytes, unpacked into INTO. Refused if it fails."""
    tar = into.with_name(f"{into.name}.tar")
    script = (f'mkdir -p /work/home {cwd} && cd {cwd} && "$@" >&2 && ulimit -f {2 * size // 512} && '
              'exec tar -C /out -cf - .')
    tmpfs = [("/tmp", sandbox.GIB), ("/var/tmp", sandbox.GIB), ("/work", 8 * sandbox.GIB), ("/out", size)]
    with open(tar, "wb") as out, tempfile.TemporaryDirectory() as empty:  # in no folder that it is given
        options = sandbox.words(read, env={"HOME": "/work/home", **(env or {})}, chdir="/", root=root, empty=empty,
                                tmpfs=tmpfs, host=host)
        done = sandbox.run(options, ["/bin/sh", "-c", script, "sh", *command], timeout, stdin, out)
    if done.returncode != 0:
        raise tools.Refused(f"{' '.join(map(str, command))[:200]} "
                            + (f"ran past {timeout} s, and was stopped" if done.returncode is None else
                               f"failed in the clean root (exit status {done.returncode}); what it said is above"))
    into.mkdir(exist_ok=True)
    tools.run("tar", "-xf", tar, "-C", into, "--no-same-owner", "--no-same-permissions")
    tar.unlink()


def build(root, given, into, jobs, vary=None, timeout=None, size=OUT_SIZE, passphrase=None):
    """Runs the build of GIVEN's source tarball in ROOT, its files into INTO; under VARY's (environment,
    host name, folder, what it reads beside GIVEN) if given; PASSPHRASE its standard input."""
    env, host, cwd, read = vary or ({}, "crc8-table-build", "/work/build", [])
    script = (f"umask {'077' if vary else '022'} && tar -xzf /given/{project.NAME}-*.tar.gz && "
              f"exec python3 {project.NAME}-*/release/build.py /given /out")
    sealed(root, ["/bin/sh", "-c", script], into, [(given, "/given"), *read],
                  {**env, "CMAKE_BUILD_PARALLEL_LEVEL": str(jobs)}, cwd, timeout, passphrase, size, host)


def main(_argv):
    with tempfile.TemporaryDirectory(prefix="crc8-table-root.") as temporary:
        os.chmod(temporary, 0o755)  # mmdebstrap's own users of the namespace read it
        print(f"root: {release_root(Path(temporary))[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(tools.main("root", main, sys.argv[1:]))
