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
import tempfile
from pathlib import Path

import cache
import provenance
import runner
from report import Failed

SOURCES_DIR = Path("/etc/apt/sources.list.d")
SOURCES_LIST = Path("/etc/apt/sources.list")


def installed(package):
    """The installed version of PACKAGE (name or name:arch), or None."""
    done = runner.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", package], check=False)
    status, _, version = done.stdout.partition("\t")
    return version if done.status == 0 and status == "install ok installed" else None


def missing(packages):
    """Those of PACKAGES (name or name:arch) that no installed package is or
    provides."""
    out = runner.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}\t${Architecture}\t${Provides}\n"],
                     timeout=120).stdout
    present = set()
    for line in out.splitlines():
        status, name, architecture, provides = line.split("\t")
        if status.startswith("ii"):
            present |= {name, f"{name}:{architecture}"}
            present |= {relation.split("(")[0].strip() for relation in provides.split(",") if relation.strip()}
    return [package for package in packages if package not in present]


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
    """The URI of the machine's own apt source of SUITE; for a suite that
    none of them carries (another Debian release), of the one that carries
    the machine's own release, a mirror of the whole archive."""
    sources = [paragraph for paragraph in machine_sources() if "deb" in paragraph["Types"].split()]
    for wanted in (suite, own_release()):
        for paragraph in sources:
            if wanted in paragraph.get("Suites", "").split():
                return paragraph["URIs"].split()[0]
    raise Failed(f"no apt source of this machine carries {suite}")


def own_release():
    """The code name of the machine's Debian release (bookworm, say)."""
    found = re.search(r"^VERSION_CODENAME=(\S+)$", Path("/etc/os-release").read_text(), re.M)
    return found.group(1) if found else "bookworm"


class PrivateApt:
    """apt with a state of its own under FOLDER, reading the machine's
    sources for binary and source packages alike, and knowing nothing of the
    packages that are installed: what it finds is what the sources have.

    Its configuration is fixed here, and what it is asked about (names and
    versions, which may come from a download) is given after --, where no
    word can be an option: it never runs dpkg (its architectures are the
    machine's and ARCHITECTURES, given, not asked), nor any hook."""

    def __init__(self, folder, architectures=()):
        self.folder = Path(folder)
        for name in ("lists/partial", "cache/archives/partial", "sources", "parts"):
            (self.folder / name).mkdir(parents=True, exist_ok=True)
        native = host_architecture()
        foreign = runner.run(["dpkg", "--print-foreign-architectures"]).stdout.split()
        wanted = [native] + sorted((set(foreign) | set(architectures)) - {native, "all"})
        if not all(re.fullmatch(r"[a-z0-9][a-z0-9-]*", name) for name in wanted):
            raise Failed(f"not the name of an architecture: {' '.join(wanted)}")
        listed = " ".join(f'"{name}";' for name in wanted)
        self.config = self.folder / "apt.conf"
        self.config.write_text(f'Dir::Etc::Main "/dev/null";\nDir::Etc::Parts "{self.folder / "parts"}";\n'
                               f'Dir::Etc::PreferencesParts "{self.folder / "parts"}";\n'
                               'Dir::Etc::Preferences "/dev/null";\nDir::Bin::dpkg "/bin/false";\n'
                               f'APT::Architecture "{native}";\nAPT::Architectures {{ {listed} }};\n')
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
            return runner.run(command, cwd=cwd, env=env, timeout=300)
        return runner.run(command, cwd=cwd, log=self.folder / "apt.log", env=env, timeout=1800)

    def update(self):
        if not self.updated:
            self.apt_get("update")
            self.updated = True

    def versions(self, names):
        """The versions of the packages NAMES that the sources have, by
        (name, architecture); a package of all architectures under each."""
        self.update()
        found = {}
        for line in self.tool("apt-cache", "madison", "--", *sorted(set(names))).stdout.splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2].endswith(" Packages"):
                name, architecture = fields[0].split(":")[0], fields[2].split()[-2]
                found.setdefault((name, architecture), set()).add(fields[1])
        return found

    def source(self, package, version, destination):
        """Downloads the source package PACKAGE=VERSION into DESTINATION."""
        self.update()
        self.apt_get("source", "--download-only", "--", f"{package}={version}", cwd=destination)

    def download(self, package, version, destination):
        """Downloads the binary package PACKAGE=VERSION into DESTINATION."""
        self.update()
        self.apt_get("download", "--", f"{package}={version}", cwd=destination)


def machine_clock():
    """This process's environment without what a builder preloads: a faked
    clock (faketime's) makes apt take signed indexes for expired and gives
    dpkg-source times that it cannot set, and fetching and unpacking make no
    file of a release. The locale is C's, so that no tool of the fetch reads
    the machine's locale aliases (the locales package, which a release does
    not need): what a release opens must not depend on its cache being cold."""
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "FAKETIME")}
    env["LC_ALL"] = "C"
    return env


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


class Fetch:
    """Fetches packages at exact versions into the cache (or the folder
    KEPT_IN), with one private apt state under WORK, made when first needed. TRACE, where given,
    gives a folder for the trace of each unpacking of a source package."""

    def __init__(self, work, kept_in=None, trace=None):
        self.work = Path(work)
        self.kept_in = kept_in or cache.folder()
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
        folder = self.kept_in / f"{package}-{version}"
        dsc = folder / f"{package}_{version.split(':')[-1]}.dsc"
        if not cache.intact(folder):
            download = self.fresh_folder(package)
            self.apt.source(package, version, download)
            command = ["dpkg-source", "-x", dsc.name, "tree"]
            if self.trace:
                command = provenance.traced(command, self.trace())
            runner.run(command, cwd=download, log=self.work / "dpkg-source.log", env=machine_clock())
            cache.keep(download, folder)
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

        path = self.kept_in / f"{package}_{version.split(':')[-1]}{member.replace('/', '_')}"
        if not cache.intact(path):
            download = self.fresh_folder(package)
            self.apt.download(package, version, download)
            found = list(download.glob(f"{package}_*.deb"))
            if len(found) != 1:
                raise Failed(f"apt-get download {package}={version} gave {len(found)} files")
            content = debfile.DebFile(str(found[0])).data.get_content(member)
            if content is None:
                raise Failed(f"{found[0].name} holds no {member}")
            (download / "file").write_bytes(content)
            cache.keep(download / "file", path)
        return path

    def fresh_folder(self, name):
        self.work.mkdir(parents=True, exist_ok=True)
        return Path(tempfile.mkdtemp(prefix=f"{name}-", dir=self.work))


def host_architecture():
    """The Debian architecture of this machine."""
    return runner.output(["dpkg", "--print-architecture"]).strip()


def apt_versions(package):
    """The versions of PACKAGE (name:arch) that the machine's apt knows."""
    out = runner.run(["apt-cache", "madison", package]).stdout
    return [line.split("|")[1].strip() for line in out.splitlines() if line.count("|") >= 2]


def essential():
    """The installed packages that are Essential: yes, as name:arch."""
    out = runner.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}:${Architecture}\t${Essential}\n"]).stdout
    return sorted(fields[1] for fields in (line.split("\t") for line in out.splitlines())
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


def installed_of(package):
    version = installed(package)
    if version is None:
        raise Failed(f"{package} is not installed")
    return version
