#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The clean Debian 12 root of exactly the packages asked, made by mmdebstrap
--mode=unshare as the user and kept in the cache by what it holds; and the
build in it, sealed by bubblewrap: read-only, no network, given only what it needs.

Run as release/root.py, it makes the release's root now, which a release
then takes from the cache (CI makes it beside its other installs)."""

import functools
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from debian import deb822, debfile

import project

SUITE = "bookworm"


class Refused(Exception):
    """Each argument is a line of why it cannot go on."""


def cache():
    return Path(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")) / "crc8-table"


def run(*command, cwd=None):
    """The output of COMMAND; Refused, with the end of what it said, where it fails."""
    done = subprocess.run([str(word) for word in command], check=False, text=True, capture_output=True, cwd=cwd)
    if done.returncode != 0:
        said = (done.stdout + done.stderr).strip().splitlines()[-15:]
        raise Refused(f"{' '.join(map(str, command))[:200]}: exit status {done.returncode}", *said)
    return done.stdout


@functools.cache
def native():
    return run("dpkg", "--print-architecture").strip()


def machine_sources():
    etc = Path("/etc/apt")
    return [path for path in [etc / "sources.list", *sorted((etc / "sources.list.d").glob("*"))]
            if path.is_file() and path.suffix in (".list", ".sources")]


class Apt:
    """apt with a state of its own in FOLDER, of the machine's sources, deb and
    deb-src; it installs nothing, and what it is asked comes after --."""

    def __init__(self, folder, others=()):
        self.folder = folder
        for name in ("lists/partial", "cache/archives/partial", "sources"):
            (folder / name).mkdir(parents=True, exist_ok=True)
        for path in machine_sources():
            text = re.sub(r"^deb (.*)$", r"deb \1\ndeb-src \1", path.read_text(), flags=re.M)  # a .list
            text = re.sub(r"^Types:.*$", "Types: deb deb-src", text, flags=re.M)  # a .sources
            (folder / "sources" / path.name).write_text(text)
        listed = " ".join(f'"{name}";' for name in sorted({native(), *others} - {"all"}))
        options = {"Dir::State": folder, "Dir::State::status": "/dev/null", "Dir::Cache": folder / "cache",
                   "Dir::Etc::SourceList": "/dev/null", "Dir::Etc::SourceParts": folder / "sources",
                   "APT::Architectures": f"{{ {listed} }}", "APT::Sandbox::User": "", "Debug::NoLocking": "true"}
        self.options = [word for name, value in options.items() for word in ("-o", f"{name}={value}")] + ["-q"]
        run("apt-get", *self.options, "update")

    def __call__(self, tool, *arguments, cwd=None):
        return run(tool, *self.options, *arguments, cwd=cwd)

    def have(self, packages):
        have = set()
        names = sorted({f"{name}:{architecture}" for name, architecture, _ in packages})
        for line in self("apt-cache", "madison", "--", *names).splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2].endswith(" Packages"):
                have.add((fields[0].split(":")[0], fields[2].split()[-2], fields[1]))
        return have


def musl_source(apt, version):
    """The .dsc of the musl source package VERSION in the cache, fetched once by APT, which checks it."""
    dsc = cache() / "sources" / f"musl_{version.split(':')[-1]}.dsc"
    if not dsc.exists():
        dsc.parent.mkdir(parents=True, exist_ok=True)
        apt("apt-get", "source", "--download-only", "--", f"musl={version}", cwd=dsc.parent)
    return dsc


def copy_source(dsc, into):
    for path in [dsc] + [dsc.with_name(entry["name"]) for entry in deb822.Dsc(dsc.read_text())["Files"]]:
        shutil.copyfile(path, into / path.name)


def status_packages(root):
    """(name, architecture, version) of each package installed in ROOT."""
    status = (root / "var/lib/dpkg/status").read_text()
    return sorted((paragraph["Package"], paragraph["Architecture"], paragraph["Version"])
                  for paragraph in deb822.Packages.iter_paragraphs(status, use_apt_pkg=False)
                  if paragraph.get("Status", "").endswith(" installed"))


def deb_versions(folder):
    controls = [debfile.DebFile(str(path)).debcontrol() for path in folder.glob("*.deb")]
    return {(control["Package"], control["Architecture"], control["Version"]) for control in controls}


def normal(packages):
    """PACKAGES as a record names them: those of all as of the machine's architecture."""
    return {(name, native() if architecture == "all" else architecture, version)
            for name, architecture, version in packages}


def key(packages):
    """The name of the root of PACKAGES in the cache."""
    return hashlib.sha256("".join(f"{item}\n" for item in sorted(normal(packages))).encode()).hexdigest()[:16]


def keep(tarball, packages=None):
    """TARBALL unpacked into the cache by the key of PACKAGES, which it must
    hold exactly (by default what it holds); the cache keeps two."""
    roots = cache() / "roots"
    unpacked = roots / f".unpacking.{os.getpid()}"
    unpacked.mkdir(parents=True)
    run("tar", "-xf", tarball, "-C", unpacked, "--no-same-owner", "--exclude=./dev/*")
    packages = packages or status_packages(unpacked)
    check(unpacked, packages)
    for name in ("given", "out", "work", "repo"):  # where sealed mounts
        (unpacked / name).mkdir(exist_ok=True)
    place = roots / key(packages)
    if place.exists():
        remove(place)
    unpacked.rename(place)
    kept = sorted((path for path in roots.iterdir() if re.fullmatch("[0-9a-f]{16}", path.name)),
                  key=lambda path: path.stat().st_mtime, reverse=True)
    for old in kept[2:]:
        remove(old)
        shutil.rmtree(old.with_name(old.name + ".debs"), ignore_errors=True)
    return place


def remove(folder):
    run("chmod", "-R", "u+rwX", folder)  # a root keeps some folders read-only
    shutil.rmtree(folder)


def check(root, packages):
    have, want = normal(status_packages(root)), normal(packages)
    if have != want:
        raise Refused("the root does not hold exactly the packages that it was made of:",
                      *(f"it lacks {name}:{arch} (= {version})" for name, arch, version in sorted(want - have)),
                      *(f"it holds {name}:{arch} (= {version})" for name, arch, version in sorted(have - want)))


def cached(packages):
    place = cache() / "roots" / key(packages)
    if not place.is_dir():
        return None
    check(place, packages)
    os.utime(place)
    return place


def made(work, what, include, others, sources, hooks, packages=None):
    print(f"root: a clean root of Debian 12 with {what}, by mmdebstrap (minutes)", flush=True)
    # A root that a crash would leave half made is made again: dpkg need not sync each file; and mmdebstrap
    # unpacks it in TMPDIR before it writes the tar, in memory where there is room for it.
    memory = Path("/dev/shm")
    in_memory = [f"TMPDIR={memory}"] if memory.is_dir() and shutil.disk_usage(memory).free > 8 << 30 else []
    run("env", *in_memory, "mmdebstrap", "--mode=unshare", "--dpkgopt=force-unsafe-io", "--variant=essential",
        f"--include={','.join(include)}",
        f"--architectures={','.join(sorted({native(), *others} - {'all'}))}", *hooks, "--format=tar", SUITE,
        work / "root.tar", *sources)
    place = keep(work / "root.tar", packages)
    (work / "root.tar").unlink()
    return place


def release_root(work):
    """The root of release/packages' release-build from the machine's sources
    as they are now: the cache's, or made and kept with its .deb files
    (KEY.debs beside it); and the apt that read the sources, in WORK."""
    names = project.requirements("release-build")
    apt = Apt(work / "apt", [name.split(":")[1] for name in names if ":" in name])
    (work / "root").mkdir()
    work = work / "root"
    asked = hashlib.sha256(" ".join(names).encode())
    for path in sorted((apt.folder / "lists").glob("*Release")):
        asked.update(path.read_bytes())
    request = cache() / "roots" / f"request-{asked.hexdigest()[:16]}"
    found = request.exists() and cached([tuple(line.split()) for line in request.read_text().splitlines()])
    if found and found.with_name(found.name + ".debs").is_dir():  # a rebuild's root has none
        return found, apt
    debs = work / "debs"
    debs.mkdir()
    hooks = ["--skip=essential/unlink", f"--customize-hook=sync-out /var/cache/apt/archives {debs}"]
    place = made(work, " ".join(names), names, [name.split(":")[1] for name in names if ":" in name],
                 machine_sources(), hooks)
    shutil.rmtree(place.with_name(place.name + ".debs"), ignore_errors=True)
    shutil.move(debs, place.with_name(place.name + ".debs"))
    request.write_text("".join(f"{' '.join(item)}\n" for item in status_packages(place)))
    return place, apt


def debs_root(packages, folder, work):
    """The root of PACKAGES from FOLDER's .deb files (trusted, as the user's)."""
    repository = work / "repository"
    repository.mkdir(mode=0o755)
    run("install", "-m", "644", "-t", repository, *folder.glob("*.deb"))
    (repository / "Packages").write_text(run("apt-ftparchive", "packages", ".", cwd=repository))
    # mmdebstrap takes the Essential packages of the suite that a Release names, as for the release's root.
    (repository / "Release").write_text(run("apt-ftparchive", "-o", f"APT::FTPArchive::Release::Codename={SUITE}",
                                            "release", ".", cwd=repository))
    pinned = [f"{name if architecture in ('all', native()) else f'{name}:{architecture}'}={version}"
              for name, architecture, version in packages]
    return made(work, f"the record's {len(packages)} packages", pinned,
                [architecture for _, architecture, _ in packages], [f"deb [trusted=yes] copy://{repository}/ ./"],
                [], packages)


def sealed(root, command, binds=(), out=None, env=None, host=None, cwd="/work"):
    """Runs COMMAND in ROOT by bubblewrap: no network, the root and BINDS,
    (path, inside), read-only, OUT at /out, only ENV, HOST the host name."""
    env = {"HOME": "/work/home", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", **(env or {})}
    words = ["bwrap", "--ro-bind", root, "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs",
             "/var/tmp", "--size", str(8 << 30), "--tmpfs", "/work", "--unshare-all", "--die-with-parent",
             "--new-session", "--clearenv", *(["--hostname", host] if host else []),
             *(word for name, value in env.items() for word in ("--setenv", name, value)),
             *(word for path, inside in binds for word in ("--ro-bind", path, inside)),
             *(["--bind", out, "/out"] if out else []), "--chdir", "/work", "--",
             "/bin/sh", "-c", f'mkdir -p /work/home {cwd} && cd {cwd} && exec "$@"', "sh", *command]
    done = subprocess.run([str(word) for word in words], check=False)
    if done.returncode != 0:
        raise Refused(f"{' '.join(map(str, command))[:200]} failed in the clean root (exit status "
                      f"{done.returncode}); what it said is above")


def build(root, given, out, jobs, vary=None, binds=()):
    """Runs the build of GIVEN's source tarball in ROOT into OUT; under VARY's
    (environment, host name, folder) if given."""
    env, host, cwd = vary or ({}, None, "/work/build")
    script = (f"umask {'077' if vary else '022'} && tar -xzf /given/{project.NAME}-*.tar.gz && "
              f"exec python3 {project.NAME}-*/release/build.py /given /out")
    sealed(root, ["/bin/sh", "-c", script], [(given, "/given"), *binds], out,
           {**env, "CMAKE_BUILD_PARALLEL_LEVEL": str(jobs)}, host, cwd)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="crc8-table-root.") as temporary:
        os.chmod(temporary, 0o755)  # mmdebstrap's own users of the namespace read it
        try:
            print(f"root: {release_root(Path(temporary))[0]}")
        except Refused as refusal:
            sys.exit("root: " + "\n  ".join(map(str, refusal.args)))
