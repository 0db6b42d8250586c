# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The clean root that builds a release, and the build in it.

A root is Debian 12 with the packages of release/packages' list
release-build and nothing else, made by mmdebstrap --mode=unshare as the
user who runs it (in a user namespace of the user's own: nothing of it runs
as root of the machine), unpacked, and kept in the cache by what it holds.
The release makes one from the machine's apt sources and keeps the .deb
files that it was made of beside it; a rebuild makes one of exactly the
packages that a record names, from a folder of .deb files (fetched from the
machine's apt sources, or given), or takes one that debootsnap made.

The build runs in it sealed (bubblewrap): the root read-only, no network,
its work in memory, nothing of the user's but what it is given, read-only,
and the folder that it writes the release into.
"""

import functools
import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import project

SUITE = "bookworm"
MOUNTS = ("given", "out", "work", "repo")


class Refused(Exception):
    """What a root cannot be made of; each argument is a line of why."""


def cache():
    """The cache folder: crc8-table under XDG_CACHE_HOME, or ~/.cache."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return Path(base) / "crc8-table"


def run(*command, **kwargs):
    """Runs COMMAND, its output the caller's; Refused, with the end of what
    it said, where it fails."""
    kwargs.setdefault("capture_output", True)
    done = subprocess.run([str(word) for word in command], check=False, text=True, **kwargs)
    if done.returncode != 0:
        said = ((done.stdout or "") + (done.stderr or "")).strip().splitlines()[-15:]
        raise Refused(f"{' '.join(map(str, command))[:200]}: exit status {done.returncode}", *said)
    return done.stdout


@functools.cache
def native():
    return run("dpkg", "--print-architecture").strip()


def machine_sources():
    """The machine's apt sources: the files of /etc/apt that list them."""
    etc = Path("/etc/apt")
    return [path for path in [etc / "sources.list", *sorted((etc / "sources.list.d").glob("*"))]
            if path.is_file() and path.suffix in (".list", ".sources")]


class Apt:
    """apt with a state of its own under FOLDER, reading the machine's
    sources, binary and source packages alike, for the ARCHITECTURES given
    besides the machine's; it installs nothing, and what it is asked
    about comes after --, where nothing can be an option."""

    def __init__(self, folder, architectures=()):
        self.folder = folder
        for name in ("lists/partial", "cache/archives/partial", "sources"):
            (folder / name).mkdir(parents=True, exist_ok=True)
        for path in machine_sources():  # each source, for source packages too
            text = path.read_text()
            if path.suffix == ".list":
                text += "".join(f"deb-src{line[3:]}\n" for line in text.splitlines() if line.startswith("deb "))
            else:
                text = re.sub(r"^Types:.*$", "Types: deb deb-src", text, flags=re.M)
            (folder / "sources" / path.name).write_text(text)
        listed = " ".join(f'"{name}";' for name in sorted({native(), *architectures} - {"all"}))
        self.options = ["-o", f"Dir::State={folder}", "-o", "Dir::State::status=/dev/null",
                        "-o", f"Dir::Cache={folder / 'cache'}", "-o", "Dir::Etc::SourceList=/dev/null",
                        "-o", f"Dir::Etc::SourceParts={folder / 'sources'}", "-o", f"APT::Architectures={{ {listed} }}",
                        "-o", "APT::Sandbox::User=", "-o", "Debug::NoLocking=true", "-q"]
        run("apt-get", *self.options, "update")

    def __call__(self, tool, *arguments, cwd=None):
        return run(tool, *self.options, *arguments, cwd=cwd)

    def missing(self, packages):
        """Those of PACKAGES, (name, architecture, version), that the
        sources do not have."""
        have = set()
        names = sorted({f"{name}:{architecture}" for name, architecture, _ in packages})
        for line in self("apt-cache", "madison", "--", *names).splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2].endswith(" Packages"):
                have.add((fields[0].split(":")[0], fields[2].split()[-2], fields[1]))
        return [package for package in packages
                if package not in have and (package[0], "all", package[2]) not in have]

    def index_digest(self):
        """The SHA-256 of the signed indexes that the sources have now."""
        whole = hashlib.sha256()
        for path in sorted((self.folder / "lists").glob("*Release")):
            whole.update(path.read_bytes())
        return whole.hexdigest()


def source_package(apt, package, version, into):
    """The .dsc of the source package PACKAGE=VERSION, with its files, in
    INTO, fetched once (apt checks them against the signed indexes)."""
    dsc = into / f"{package}_{version.split(':')[-1]}.dsc"
    if not dsc.exists():
        into.mkdir(parents=True, exist_ok=True)
        apt("apt-get", "source", "--download-only", "--", f"{package}={version}", cwd=into)
    return dsc


def status_packages(root):
    """The packages that dpkg has installed in ROOT: (name, architecture, version)."""
    from debian import deb822

    return sorted((paragraph["Package"], paragraph["Architecture"], paragraph["Version"])
                  for paragraph in deb822.Packages.iter_paragraphs((root / "var/lib/dpkg/status").read_text(), use_apt_pkg=False)
                  if paragraph.get("Status", "").endswith(" installed"))


def key(packages):
    """The name of the root of PACKAGES in the cache (a package of all taken
    as of the machine's architecture, as a record names it)."""
    named = sorted((name, native() if architecture == "all" else architecture, version)
                   for name, architecture, version in packages)
    return hashlib.sha256("".join(f"{item}\n" for item in named).encode()).hexdigest()[:16]


def architectures(packages):
    return sorted({native()} | {architecture for _, architecture, _ in packages} - {"all"})


def mmdebstrap(out, log, variant, include, architecture_list, sources, hooks=()):
    """A tar OUT of a root that mmdebstrap makes without root, of VARIANT
    with INCLUDE, from SOURCES, its output in LOG."""
    with open(log, "a") as said:
        done = subprocess.run(["mmdebstrap", "--mode=unshare", f"--variant={variant}",
                               f"--architectures={','.join(architecture_list)}", f"--include={','.join(include)}",
                               *hooks, "--format=tar", SUITE, out, *map(str, sources)],
                              stdout=said, stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        raise Refused(f"mmdebstrap could not make the root (exit status {done.returncode}):",
                      *log.read_text().splitlines()[-15:])


def keep(tarball, packages):
    """Unpacks the root TARBALL into the cache under the key of PACKAGES,
    which it must hold exactly; returns it. The cache keeps two."""
    roots = cache() / "roots"
    place, unpacked = roots / key(packages), roots / f".{key(packages)}.{os.getpid()}"
    unpacked.mkdir(parents=True)
    run("tar", "-xf", tarball, "-C", unpacked, "--no-same-owner", "--exclude=./dev/*")
    check(unpacked, packages)
    for name in MOUNTS:
        (unpacked / name).mkdir(exist_ok=True)
    if place.exists():
        remove(place)
    unpacked.rename(place)
    kept = sorted((path for path in roots.iterdir() if re.fullmatch("[0-9a-f]{16}", path.name)),
                  key=lambda path: path.stat().st_mtime, reverse=True)
    for old in kept[2:]:
        remove(old)
        if old.with_name(old.name + ".debs").exists():
            shutil.rmtree(old.with_name(old.name + ".debs"))
    return place


def remove(folder):
    for top, folders, _ in os.walk(folder):  # a root keeps some folders read-only
        for name in folders:
            if not os.path.islink(os.path.join(top, name)):
                os.chmod(os.path.join(top, name), 0o700)
    shutil.rmtree(folder)


def check(root, packages):
    """ROOT holds exactly PACKAGES, the names of the build's architecture
    taken for those of all too, as a record names them."""
    def plain(items):
        return {(name, "" if architecture in ("all", native()) else architecture, version)
                for name, architecture, version in items}
    have, want = plain(status_packages(root)), plain(packages)
    if have != want:
        raise Refused("the root does not hold exactly the packages that it was made of:",
                      *(f"it lacks {name}:{arch or 'native'} (= {version})" for name, arch, version in sorted(want - have)),
                      *(f"it holds {name}:{arch or 'native'} (= {version})" for name, arch, version in sorted(have - want)))


def cached(packages):
    """The root of PACKAGES in the cache, or None."""
    place = cache() / "roots" / key(packages)
    if not place.is_dir():
        return None
    check(place, packages)
    os.utime(place)
    return place


def release_root(names, apt, work):
    """The root of the packages NAMES (and the Essential ones) from the
    machine's apt sources, as APT finds them now: from the cache, or made
    and kept there with the .deb files that it was made of (the folder
    root.debs beside it)."""
    request = cache() / "roots" / f"request-{hashlib.sha256((' '.join(names) + apt.index_digest()).encode()).hexdigest()[:16]}"
    if request.exists():
        found = cached([tuple(line.split()) for line in request.read_text().splitlines()])
        if found:
            return found
    debs = work / "debs"
    debs.mkdir()
    tarball = work / "root.tar"
    hooks = ["--skip=essential/unlink", f"--customize-hook=sync-out /var/cache/apt/archives {debs}",
             '--customize-hook=chroot "$1" dpkg-query -W -f=\'${Package} ${Architecture} ${Version}\\n\' >"$1/packages"',
             f"--customize-hook=download /packages {work / 'packages'}", '--customize-hook=rm "$1/packages"']
    print(f"root: a clean root of Debian 12 with {' '.join(names)}, by mmdebstrap (minutes)", flush=True)
    mmdebstrap(tarball, work / "root.log", "essential", names, architectures_of(names), machine_sources(), hooks)
    packages = [tuple(line.split()) for line in (work / "packages").read_text().splitlines()]
    place = keep(tarball, packages)
    tarball.unlink()
    kept = place.with_name(place.name + ".debs")
    if kept.exists():
        shutil.rmtree(kept)
    shutil.move(debs, kept)
    request.write_text("".join(f"{' '.join(item)}\n" for item in packages))
    return place


def architectures_of(names):
    return sorted({native()} | {name.split(":")[1] for name in names if ":" in name})


def debs_root(packages, folder, work):
    """The root of exactly PACKAGES, from the .deb files of FOLDER (a local
    repository of them, which apt trusts as the user's own)."""
    found = cached(packages)
    if found:
        return found
    repository = work / "repository"
    repository.mkdir(mode=0o755)
    for path in folder.glob("*.deb"):
        shutil.copyfile(path, repository / path.name)
        (repository / path.name).chmod(0o644)
    (repository / "Packages").write_text(run("apt-ftparchive", "packages", ".", cwd=repository))
    pins = [f"{name if architecture in ('all', native()) else f'{name}:{architecture}'}={version}"
            for name, architecture, version in packages]
    hooks = ["--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr"] if any(
        name == "usr-is-merged" for name, _, _ in packages) else []
    print(f"root: a clean root of Debian 12 with the record's {len(packages)} packages, by mmdebstrap (minutes)",
          flush=True)
    mmdebstrap(work / "root.tar", work / "root.log", "custom", pins, architectures(packages),
               [f"deb [trusted=yes] copy://{repository}/ ./"], hooks)
    shutil.rmtree(repository)
    place = keep(work / "root.tar", packages)
    (work / "root.tar").unlink()
    return place


def deb_versions(folder):
    """The packages of the .deb files of FOLDER: (name, architecture, version)."""
    from debian import debfile

    found = set()
    for path in folder.glob("*.deb"):
        control = debfile.DebFile(str(path)).debcontrol()
        found.add((control["Package"], control["Architecture"], control["Version"]))
    return found


def sealed(root, command, binds=(), out=None, env=None, host=None, cwd="/work", stdin=None):
    """Runs COMMAND in ROOT, sealed by bubblewrap: the root read-only, no
    network, /work, /tmp and /var/tmp in memory, BINDS, (path, where
    inside), read-only, and OUT, if given, read-write at /out; only ENV in
    its environment, HOST its host name. Its output is the caller's."""
    words = ["bwrap", "--ro-bind", root, "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
             "--tmpfs", "/var/tmp", "--size", str(8 << 30), "--tmpfs", "/work", "--unshare-all",
             "--die-with-parent", "--new-session", "--clearenv", "--setenv", "HOME", "/work/home"]
    if host:
        words += ["--hostname", host]
    for name, value in {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", **(env or {})}.items():
        words += ["--setenv", name, value]
    for path, inside in binds:
        words += ["--ro-bind", path, inside]
    if out:
        words += ["--bind", out, "/out"]
    words += ["--chdir", "/work", "--", "/bin/sh", "-c", f"mkdir -p /work/home {cwd} && cd {cwd} && exec \"$@\"", "sh",
              *command]
    done = subprocess.run([str(word) for word in words], stdin=stdin, check=False)
    if done.returncode != 0:
        raise Refused(f"{' '.join(map(str, command))[:200]} failed in the clean root (exit status "
                      f"{done.returncode}); what it said is above")


def build(root, given, out, jobs, vary=None, binds=()):
    """Runs the release's build, release/build.py of the source tarball in
    GIVEN, in ROOT, sealed, writing the release into OUT; with VARY, (its
    environment, host name, folder), under those."""
    tarball = next(path for path in given.glob(f"{project.NAME}-*.tar.gz"))
    top = f"{project.NAME}-{re.match(project.LABEL, tarball.name.removeprefix(project.NAME + '-')).group('version')}"
    env, host, cwd = vary or ({}, None, "/work/build")
    script = (f"umask {'077' if vary else '022'} && tar -xzf /given/{tarball.name} && "
              f"exec python3 {top}/release/build.py /given /out")
    sealed(root, ["/bin/sh", "-c", script], [(given, "/given"), *binds], out,
           {**env, "CMAKE_BUILD_PARALLEL_LEVEL": str(jobs)}, host, cwd)
    sys.stdout.flush()
