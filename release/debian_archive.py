#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""Debian's packages: which are installed, and fetching one at an exact
version from the machine's own apt sources.

A fetch runs apt in a state of its own (its own indexes, cache and list of
sources, made from the machine's), as whoever runs it, so it changes nothing
of the machine's apt; apt checks what it fetches against the signed indexes.
What is fetched is kept in the cache folder that README names.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import provenance
import tools
from report import Failed

SOURCES_DIR = Path("/etc/apt/sources.list.d")
SOURCES_LIST = Path("/etc/apt/sources.list")


def cache_dir():
    """The one folder where the release tools keep what they fetched."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "crc8-table"


def installed(package):
    """The installed version of PACKAGE (name or name:arch), or None."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", package],
                          capture_output=True, text=True)
    status, _, version = done.stdout.partition("\t")
    return version if done.returncode == 0 and status == "install ok installed" else None


def missing(packages):
    return [package for package in packages if installed(package) is None]


def machine_sources():
    """The machine's own apt sources, as deb822 paragraphs (dicts) of Types,
    URIs, Suites, Components and Signed-By: its .sources files, and its
    one-line lists turned into the same form."""
    from debian import deb822

    found = []
    for path in sorted(SOURCES_DIR.glob("*.sources")):
        with open(path) as file:
            for paragraph in deb822.Deb822.iter_paragraphs(file):
                if paragraph.get("Enabled", "yes").lower() != "no" and "URIs" in paragraph:
                    found.append(dict(paragraph))
    lists = [SOURCES_LIST] if SOURCES_LIST.exists() else []
    for path in lists + sorted(SOURCES_DIR.glob("*.list")):
        for line in path.read_text().splitlines():
            options = re.search(r"\[([^]]*)\]", line)
            words = re.sub(r"\[[^]]*\]", "", line).split()
            if len(words) >= 4 and words[0] in ("deb", "deb-src"):
                paragraph = {"Types": words[0], "URIs": words[1], "Suites": words[2],
                             "Components": " ".join(words[3:])}
                signed = re.search(r"signed-by=(\S+)", options.group(1)) if options else None
                if signed:
                    paragraph["Signed-By"] = signed.group(1)
                found.append(paragraph)
    return found


def source_uri(suite):
    """The URI of the machine's own apt source of SUITE (bookworm, say)."""
    for paragraph in machine_sources():
        if "deb" in paragraph["Types"].split() and suite in paragraph.get("Suites", "").split():
            return paragraph["URIs"].split()[0]
    raise Failed(f"no apt source of this machine carries {suite}")


class PrivateApt:
    """apt with a state of its own under FOLDER, reading the machine's
    sources for binary and source packages alike, and knowing nothing of the
    packages that are installed: what it finds is what the sources have."""

    def __init__(self, folder):
        self.folder = Path(folder)
        for name in ("lists/partial", "cache/archives/partial", "sources", "parts"):
            (self.folder / name).mkdir(parents=True, exist_ok=True)
        self.config = self.folder / "apt.conf"
        self.config.write_text(f'Dir::Etc::Main "/dev/null";\nDir::Etc::Parts "{self.folder / "parts"}";\n'
                               f'Dir::Etc::PreferencesParts "{self.folder / "parts"}";\n'
                               'Dir::Etc::Preferences "/dev/null";\n')
        text = ""
        for paragraph in machine_sources():
            paragraph = dict(paragraph, Types="deb deb-src")
            text += "".join(f"{key}: {value}\n" for key, value in paragraph.items()) + "\n"
        if not text:
            raise Failed("this machine has no apt sources")
        (self.folder / "sources" / "machine.sources").write_text(text)
        self.updated = False

    def apt_get(self, *arguments, cwd=None):
        return self.tool("apt-get", *arguments, cwd=cwd)

    def tool(self, name, *arguments, cwd=None):
        # A version is fetched by its exact number, checked against the signed
        # indexes, so an index past its Valid-Until date (a mirror that lags,
        # a clock set ahead) cannot bring another: such an index is still used.
        options = ["-o", f"Dir::State={self.folder}", "-o", "Dir::State::status=/dev/null",
                   "-o", f"Dir::Cache={self.folder / 'cache'}", "-o", "Dir::Etc::SourceList=/dev/null",
                   "-o", f"Dir::Etc::SourceParts={self.folder / 'sources'}",
                   "-o", "Acquire::Check-Valid-Until=false", "-o", "APT::Sandbox::User=",
                   "-o", "Debug::NoLocking=true", "-q"]
        command = [name, *options, *arguments]
        # Nothing of the machine's apt configuration but its sources: no
        # hook or option of another package's.
        env = dict(machine_clock(), APT_CONFIG=str(self.config))
        if name == "apt-cache":
            return tools.run(command, cwd=cwd, env=env)
        return tools.run(command, cwd=cwd, log=self.folder / "apt.log", env=env)

    def update(self):
        if not self.updated:
            self.apt_get("update")
            self.updated = True

    def versions(self, names):
        """The versions of the packages NAMES that the sources have, by
        (name, architecture); a package of all architectures under each."""
        self.update()
        found = {}
        for line in self.tool("apt-cache", "madison", *sorted(set(names))).stdout.splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2].endswith(" Packages"):
                name, architecture = fields[0].split(":")[0], fields[2].split()[-2]
                found.setdefault((name, architecture), set()).add(fields[1])
        return found

    def source(self, package, version, destination):
        """Downloads the source package PACKAGE=VERSION into DESTINATION."""
        self.update()
        self.apt_get("source", "--download-only", f"{package}={version}", cwd=destination)

    def download(self, package, version, destination):
        """Downloads the binary package PACKAGE=VERSION into DESTINATION."""
        self.update()
        self.apt_get("download", f"{package}={version}", cwd=destination)


def machine_clock():
    """This process's environment without what a builder preloads: a faked
    clock (faketime's) makes apt take signed indexes for expired and gives
    dpkg-source times that it cannot set, and fetching and unpacking make no
    file of a release."""
    return {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "FAKETIME")}


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


class Fetch:
    """Fetches packages at exact versions into the cache CACHE, with one
    private apt state under WORK, made when first needed. TRACE, where given,
    gives a folder for the trace of each unpacking of a source package."""

    def __init__(self, work, cache=None, trace=None):
        self.work = Path(work)
        self.cache = cache or cache_dir()
        self.trace = trace
        self._apt = None

    @property
    def apt(self):
        if self._apt is None:
            self._apt = PrivateApt(self.work / "apt")
        return self._apt

    def source(self, package, version, dsc_sha256=None):
        """The unpacked source package PACKAGE=VERSION, fetched once into the
        cache and unpacked by dpkg-source, which checks its files against the
        .dsc. With DSC_SHA256, the .dsc must have that sum."""
        folder = self.cache / f"{package}-{version}"
        dsc = folder / f"{package}_{version.split(':')[-1]}.dsc"
        if not (folder / "tree" / "debian" / "changelog").exists():
            download = self.fresh_folder(package)
            self.apt.source(package, version, download)
            command = ["dpkg-source", "-x", dsc.name, "tree"]
            if self.trace:
                command = provenance.traced(command, self.trace())
            tools.run(command, cwd=download, log=self.work / "dpkg-source.log", env=machine_clock())
            self.keep(download, folder)
        if dsc_sha256 and sha256(dsc) != dsc_sha256:
            raise Failed(f"the source package {dsc.name} in {folder} has SHA-256 {sha256(dsc)}, "
                         f"where the release was built from {dsc_sha256}")
        return folder / "tree"

    def musl_source(self, version, dsc_sha256=None):
        return self.source("musl", version, dsc_sha256)

    def file_of_package(self, package, version, member):
        """The file MEMBER (an absolute path) of the binary package
        PACKAGE=VERSION, kept in the cache once read out of the package."""
        from debian import debfile

        path = self.cache / f"{package}_{version.split(':')[-1]}{member.replace('/', '_')}"
        if not path.exists():
            download = self.fresh_folder(package)
            self.apt.download(package, version, download)
            found = list(download.glob(f"{package}_*.deb"))
            if len(found) != 1:
                raise Failed(f"apt-get download {package}={version} gave {len(found)} files")
            content = debfile.DebFile(str(found[0])).data.get_content(member)
            if content is None:
                raise Failed(f"{found[0].name} holds no {member}")
            (download / "file").write_bytes(content)
            self.keep(download / "file", path)
        return path

    def fresh_folder(self, name):
        folder = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=self.work))
        return folder

    def keep(self, made, place):
        """Moves MADE into the cache as PLACE, in one step."""
        self.cache.mkdir(parents=True, exist_ok=True)
        staged = Path(tempfile.mkdtemp(prefix=".new-", dir=self.cache)) / place.name
        shutil.move(made, staged)
        if place.is_dir():
            shutil.rmtree(place)
        staged.rename(place)
        staged.parent.rmdir()


def minbase_tarball(suite="bookworm", packages=()):
    """A clean root of the Debian SUITE (debootstrap --variant=minbase), with
    PACKAGES installed into it by its own apt, made from the machine's own
    apt source, kept in the cache while the suite's signed index stays the
    same, and made anew once it has moved on. As root."""
    import urllib.request

    uri = source_uri("bookworm")
    with urllib.request.urlopen(f"{uri.rstrip('/')}/dists/{suite}/InRelease", timeout=120) as answer:
        index = answer.read()
    name = "-".join([suite, "minbase", *packages])
    cache = cache_dir()
    base = cache / f"{name}-{hashlib.sha256(index).hexdigest()[:16]}.tgz"
    if not base.exists():
        cache.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=cache) as temporary:
            root, log = Path(temporary) / "root", Path(temporary) / "debootstrap.log"
            tools.run(["debootstrap", "--variant=minbase", suite, root, uri], log=log, timeout=1800)
            if packages:
                inside = root_words(root, network=True)
                tools.run(inside + ["apt-get", "-q", "update"], log=log, timeout=1800)
                tools.run(inside + ["apt-get", "-q", "-y", "--no-install-recommends", "install", *packages],
                          log=log, timeout=1800)
                tools.run(inside + ["apt-get", "clean"], log=log)
            tools.run(["tar", "-C", root, "-czf", Path(temporary) / "base.tgz", "."])
            for old in cache.glob(f"{name}-*.tgz"):
                old.unlink()
            (Path(temporary) / "base.tgz").rename(base)
    return base


def root_words(root, network=False):
    """The words that run a command as root inside ROOT, a Debian system of
    its own, with its own /proc, /dev and /tmp and a clean environment; and
    unless NETWORK, no network and no sight of the host's processes."""
    words = [tools.find("bwrap"), "--bind", str(root), "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
             "--die-with-parent", "--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin",
             "--setenv", "LC_ALL", "C", "--setenv", "DEBIAN_FRONTEND", "noninteractive"]
    if not network:
        words += ["--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net"]
    return words + ["--"]


# --- Installing, as root ----------------------------------------------------------

def host_architecture():
    """The Debian architecture of this machine."""
    return tools.output(["dpkg", "--print-architecture"]).strip()


def apt_versions(package):
    """The versions of PACKAGE (name:arch) that the archive has."""
    done = subprocess.run(["apt-cache", "madison", package], capture_output=True, text=True, check=True)
    return [line.split("|")[1].strip() for line in done.stdout.splitlines() if line.count("|") >= 2]


def newer(version, other):
    return subprocess.run(["dpkg", "--compare-versions", version, "gt", other]).returncode == 0


def essential():
    """The installed packages that are Essential: yes, as name:arch."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}:${Architecture}\t${Essential}\n"],
                          capture_output=True, text=True, check=True)
    return sorted(fields[1] for fields in (line.split("\t") for line in done.stdout.splitlines())
                  if fields[0].startswith("ii") and fields[2] == "yes")


def not_in_archive(packages, apt):
    """Of PACKAGES (record.Package), those whose version the sources that
    APT (a PrivateApt) reads do not have, each with the newest that they
    have (None for none), in order of name."""
    from debian.debian_support import Version

    native = host_architecture()
    versions = apt.versions(package.name if package.architecture in (native, "all") else package.qualified
                            for package in packages)
    gone = []
    for package in sorted(packages, key=str):
        if package.architecture == "all":
            have = set().union(*(found for (name, _), found in versions.items() if name == package.name))
        else:
            have = versions.get((package.name, package.architecture), set())
        if package.version not in have:
            gone.append((package, max(have, key=Version) if have else None))
    return gone


def align(packages):
    """Moves every installed package that PACKAGES need (themselves, and
    what they depend on) and whose installed version the apt sources no
    longer have to the newest version that they have, up or down, so that
    a release made here can be rebuilt from its record. As root."""
    import record

    subprocess.run(["apt-get", "update", "-q"], check=True)
    needed = record.closure_packages(sorted(set(packages) | set(essential())), record.installed_packages(),
                                     host_architecture())
    with tempfile.TemporaryDirectory() as folder:
        gone = not_in_archive(needed, PrivateApt(folder))
    moves = [f"{package.qualified}={newest}" for package, newest in gone if newest]
    lost = [str(package) for package, newest in gone if newest is None]
    if lost:
        raise Failed("the apt sources have no version at all of:", *lost)
    if moves:
        print(f"to the versions that the apt sources have: {' '.join(moves)}", flush=True)
        subprocess.run(["apt-get", "install", "-y", "-q", "-o", "Dpkg::Use-Pty=0", "--allow-downgrades", *moves], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def glibc_packages():
    """The installed packages of glibc's source, as name:arch."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}:${Architecture}\t"
                           "${source:Package}\n"], capture_output=True, text=True, check=True)
    return [fields[1] for fields in (line.split("\t") for line in done.stdout.splitlines())
            if fields[0].startswith("ii") and fields[2] == "glibc"]


def align_glibc(wanted):
    """Where WANTED includes glibc's libc6 of another architecture, moves
    every installed glibc package to the newest version that the archive has
    for every architecture involved. The archive's architectures are not
    always in step (its s390x libc6 has lagged the others by an update), and
    a Multi-Arch: same package must be of one version on all."""
    architectures = {package.split(":")[1] for package in wanted if package.startswith("libc6:")}
    if not architectures:
        return
    host = host_architecture()
    installed = glibc_packages()
    architectures |= {package.split(":")[1] for package in installed if not package.endswith(":all")} | {host}
    common = set.intersection(*(set(apt_versions(f"libc6:{architecture}")) for architecture in architectures))
    if not common:
        raise Failed(f"no version of libc6 is in the archive for all of: {' '.join(sorted(architectures))}")
    newest = next(iter(common))
    for version in common:
        if newer(version, newest):
            newest = version
    current = installed_of(f"libc6:{host}")
    if current == newest:
        return
    print(f"glibc: {newest} is the newest version that the archive has for {' '.join(sorted(architectures))}; "
          f"the host's glibc packages move to it from {current}", flush=True)
    subprocess.run(["apt-get", "install", "-y", "-q", "--allow-downgrades",
                    *(f"{package}={newest}" for package in installed)], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def installed_of(package):
    version = installed(package)
    if version is None:
        raise Failed(f"{package} is not installed")
    return version


def install(packages):
    """Installs those of PACKAGES that are missing. A package of another
    architecture (libc6:arm64) brings that architecture in, at the version
    that the host's own copy has (glibc's aligned first): a Multi-Arch: same
    package must be of one version everywhere, and apt would otherwise
    upgrade the host's copy to one that the other architecture may not have."""
    wanted = sorted(set(missing(packages)))
    if not wanted:
        return
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True,
                             check=True).stdout.split()
    for architecture in sorted({package.split(":")[1] for package in wanted if ":" in package} - set(foreign)):
        subprocess.run(["dpkg", "--add-architecture", architecture], check=True)
    print(f"installing: {' '.join(wanted)}", flush=True)
    subprocess.run(["apt-get", "update", "-q"], check=True)
    align_glibc(wanted)
    host = host_architecture()
    pinned = []
    for package in wanted:
        version = installed(f"{package.split(':')[0]}:{host}") if ":" in package else None
        pinned.append(f"{package}={version}" if version else package)
    # What a package only recommends is no part of what the lists name.
    subprocess.run(["apt-get", "install", "-y", "-q", "-o", "Dpkg::Use-Pty=0", "--no-install-recommends", *pinned],
                   check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


USAGE = """usage: release/debian_archive.py install PACKAGE...   (as root)
       release/debian_archive.py align LIST|PACKAGE...  (as root)
       release/debian_archive.py minbase
Installs the packages that are missing; or moves what the lists LIST of
release/packages (or the PACKAGEs) need, and the Essential packages, to
versions that the apt sources have; or prints the path of a clean Debian 12 root (made if need
be, and kept in the cache)."""


if __name__ == "__main__":
    try:
        if sys.argv[1:2] == ["install"]:
            install(sys.argv[2:])
        elif sys.argv[1:2] == ["align"] and len(sys.argv) > 2:
            import project

            lists = project.package_lists()
            align([package for name in sys.argv[2:]
                   for package in (project.requirements(name) if name in lists else [name])])
        elif sys.argv[1:] == ["minbase"]:
            print(minbase_tarball())
        else:
            sys.exit(USAGE)
    except Failed as failure:
        sys.exit("\n".join([f"release/debian_archive.py: {sys.argv[1]}:", *failure.detail]))
    except subprocess.CalledProcessError as error:
        sys.exit(f"release/debian_archive.py: {' '.join(error.cmd)}: exit status {error.returncode}")
