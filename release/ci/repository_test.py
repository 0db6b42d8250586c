# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The repository that release/publish.py makes, as its users take it:
two releases, the snapshot and the next release made from it (the host's
packages at the next version, which the snapshot's come before),
published by the snapshot's key into one folder and served over HTTP on
127.0.0.1. A user of apt in a clean Debian 12 (11 and 13 too where
CRC8_TABLE_ALL_CLIENTS=1), and one of dnf and one of zypper in an empty
root, each root of a user namespace of the CI user's own, add the
repository as README says, the key's fingerprint checked, and install the
program, which prints the table; each is refused the next release while
its metadata is signed by another key and while its package has a byte
changed, and then upgrades to it. And publish.py keeps its word: the same
folders published again touch no file; a release with a package that the
repository holds with other bytes is refused by the package's name, and
nothing of it is kept; the repository's .deb files are the releases' own,
its .rpm files the releases' signed, with their digests, while the
folders stay as they were; and the suite's Release sums its files as they
are, after a second publish too."""

import collections
import contextlib
import functools
import hashlib
import http.server
import os
import re
import shutil
import sys
import threading
import urllib.request

import pytest

import cilib
import project
import root

PUBLISH = project.RELEASE_DIR / "publish.py"
VERSION = project.version()
# The next release, which sorts after the snapshot whether its commit follows VERSION's tag (VERSION+git...) or
# comes before it (VERSION~git...), and one after it.
NEXT, LATER = (f"{VERSION.rsplit('.', 1)[0]}.{int(VERSION.rsplit('.', 1)[1]) + step}" for step in (1, 2))
HOST = cilib.target("x86_64-linux")
POOL = "deb/pool/main/c/crc8-table"
KEYRING = "/etc/apt/keyrings/crc8-table.gpg"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
URL = "http://127.0.0.1:9/crc8-table"  # where no server is, for a repository that no client reads
DIGESTS = "%{SHA256HEADER} %{PAYLOADDIGEST}"
CLIENT_TIMEOUT = 300

Key = collections.namedtuple("Key", "fingerprint env keyring")
Releases = collections.namedtuple("Releases", "old new")

OTHER_DEBIANS = pytest.mark.skipif(os.environ.get("CRC8_TABLE_ALL_CLIENTS") != "1",
                                   reason="Debian 11 and 13 are tried where CRC8_TABLE_ALL_CLIENTS=1")
DEBIANS = {"debian-12": root.SUITE, "debian-11": "bullseye", "debian-13": "trixie"}


# --- Keys ---------------------------------------------------------------------

def gpg(key, *arguments):
    return cilib.run(["gpg", "--batch", "--yes", "--quiet", *arguments], env=key.env)


@contextlib.contextmanager
def gpg_home(name, made=None, keyring=None):
    """A key in a gpg home of a short folder: a copy of the home MADE, whose public key is KEYRING, or a key
    made now; its agent is stopped after."""
    with cilib.short_folder(name) as folder:
        home = folder / "home"
        if made:
            shutil.copytree(made, home)
        else:
            home.mkdir(mode=0o700)
            cilib.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                       f"{name}, thrown away <{name}@example.invalid>", "ed25519", "sign", "never"],
                      env={"GNUPGHOME": str(home), "PATH": PATH})
        try:
            yield Key(cilib.fingerprint(home), dict(os.environ, GNUPGHOME=str(home)), keyring)
        finally:
            cilib.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], ok=range(256))


@pytest.fixture(scope="module")
def signer(snapshot):
    """The key that signed the snapshot, which signs the repository (in a copy of its home: the snapshot's
    must be left without an agent's sockets, for the other modules copy it)."""
    with gpg_home("gnupg", snapshot.made / "gnupg", snapshot.keyring) as key:
        yield key


@pytest.fixture(scope="module")
def stranger():
    """Another key, which no user trusts."""
    with gpg_home("stranger") as key:
        yield key


def fingerprints(data, home):
    """The fingerprints of the primary keys of the OpenPGP keys DATA, as gpg reads them."""
    home.mkdir(mode=0o700, exist_ok=True)
    lines = cilib.run(["gpg", "--batch", "--with-colons", "--show-keys"], input=data,
                      env={"GNUPGHOME": str(home), "PATH": PATH}).stdout.splitlines()
    return [line.split(":")[9] for before, line in zip(lines, lines[1:])
            if before.startswith("pub:") and line.startswith("fpr:")]


# --- The releases -------------------------------------------------------------

def deb_field(deb, field):
    return cilib.run(["dpkg-deb", "--field", deb, field]).stdout.strip()


def rpm_query(rpm, form):
    return cilib.run(["rpm", "-qp", "--nosignature", "--queryformat", form, rpm]).stdout


def repack(deb, out, version=None, compression="xz"):
    """The .deb DEB made again as OUT, at VERSION (or its own), of the same files."""
    tree = out.with_name(out.name + ".tree")
    cilib.run(["dpkg-deb", "--raw-extract", deb, tree])
    tree.chmod(0o755)
    control = tree / "DEBIAN" / "control"
    if version:
        control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(), count=1, flags=re.M))
    out.unlink(missing_ok=True)
    cilib.run(["dpkg-deb", "--root-owner-group", f"-Z{compression}", "--build", tree, out])
    shutil.rmtree(tree)


# What rpmbuild makes the package of
PACKAGING = """Name: {name}
Version: {version}
Release: {release}
Summary: {summary}
License: {license}
Vendor: {vendor}
AutoReqProv: no
%global debug_package %{{nil}}
%global __os_install_post %{{nil}}
%description
The program of the snapshot, packaged again.
%install
install -D -m 0755 {program} %{{buildroot}}/usr/bin/crc8-table
%files
/usr/bin/crc8-table
"""


def rebuild(rpm, out, version, payload=None):
    """The /usr/bin/crc8-table of the .rpm RPM packaged again by rpmbuild as OUT: of RPM's name, release and
    vendor, at VERSION, its payload compressed as PAYLOAD says (as rpmbuild does if None)."""
    work = out.with_name(out.name + ".work")
    (work / "files").mkdir(parents=True)
    cilib.run(["cpio", "--extract", "--make-directories", "--quiet", "./usr/bin/crc8-table"],
              input=cilib.run(["rpm2cpio", rpm]).out, cwd=work / "files")
    tags = ("name", "release", "summary", "license", "vendor")
    values = dict(zip(tags, rpm_query(rpm, "\n".join(f"%{{{tag.upper()}}}" for tag in tags)).split("\n")))
    (work / "crc8-table.rpmbuild").write_text(PACKAGING.format(**values, version=version,
                                                   program=work / "files" / "usr" / "bin" / "crc8-table"))
    options = ["--define", f"_binary_payload {payload}"] if payload else []
    cilib.run(["rpmbuild", "-bb", "--quiet", "--target", rpm_query(rpm, "%{ARCH}"), "--define", f"_topdir {work}",
               "--define", f"_rpmdir {work}", "--define", "_build_name_fmt package.rpm", *options,
               work / "crc8-table.rpmbuild"])
    shutil.move(work / "package.rpm", out)
    shutil.rmtree(work)


def release_folder(source, folder, label, signer, change):
    """The release folder SOURCE copied as FOLDER under the names of the release LABEL, the record among them
    (whose Signing-Key stays the signer's); then changed by CHANGE(FOLDER, LABEL), and its sums written and
    signed again by SIGNER."""
    before, after = project.release_files(cilib.label(source)), project.release_files(label)
    assert list(before.values()) == list(after.values())
    folder.mkdir()
    for old, new in zip(before, after):
        shutil.copyfile(source / old, folder / new)
    change(folder, label)
    (folder / project.SUMS).write_text(cilib.run(["sha256sum", "--", *after], cwd=folder).stdout)
    gpg(signer, "--armor", "--detach-sign", "--output", folder / project.SIGNATURE, folder / project.SUMS)
    return folder


def deb_of(folder):
    return folder / project.deb_name(cilib.label(folder), HOST)


def rpm_of(folder):
    return folder / project.rpm_name(cilib.label(folder), HOST)


def at_version(folder, _):
    """The host's packages of the snapshot at the next release's version."""
    repack(deb_of(folder), deb_of(folder), NEXT)
    rebuild(rpm_of(folder), rpm_of(folder), NEXT)


@pytest.fixture(scope="module")
def releases(snapshot, signer, tmp_path_factory):
    """The snapshot, and the next release NEXT made of it: its host's .deb and .rpm at NEXT, which dpkg and rpm
    put after the snapshot's, every other file the snapshot's."""
    new = release_folder(snapshot.dist, tmp_path_factory.mktemp("releases") / NEXT, NEXT, signer, at_version)
    old_deb, new_deb = (deb_field(deb_of(folder), "Version") for folder in (snapshot.dist, new))
    old_rpm, new_rpm = (rpm_query(rpm_of(folder), "%{VERSION}-%{RELEASE}") for folder in (snapshot.dist, new))
    assert (new_deb, new_rpm) == (NEXT, f"{NEXT}-{project.rpm_release()}")
    cilib.run(["dpkg", "--compare-versions", old_deb, "lt", new_deb])
    compared = cilib.run(["rpm", "--eval", f"%{{lua: print(rpm.vercmp('{old_rpm}', '{new_rpm}'))}}"]).stdout
    assert compared.strip() == "-1", f"rpm does not put {old_rpm} before {new_rpm}"
    return Releases(snapshot.dist, new)


# --- The repository -----------------------------------------------------------

def publish(signer, url, repo, *folders, ok=(0,)):
    return cilib.run([sys.executable, PUBLISH, "--keyring", signer.keyring, "--sign", signer.fingerprint,
                      "--url", url, repo, *folders], ok=ok, env=signer.env)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def listing(repo):
    """Every file of REPO by its path: its SHA-256 and its time of change."""
    return {str(path.relative_to(repo)): (sha256(path), path.stat().st_mtime_ns)
            for path in sorted(repo.rglob("*")) if path.is_file()}


def changes(before, after):
    return sorted(name for name in before.keys() | after.keys() if before.get(name) != after.get(name))


class Whole(http.server.SimpleHTTPRequestHandler):
    """A static web server's answers, each of the whole file: http.server compares If-Modified-Since in whole
    seconds, and a publish within the second would go unseen."""

    def send_head(self):
        del self.headers["If-Modified-Since"]
        return super().send_head()

    def log_message(self, *_):
        pass


@contextlib.contextmanager
def served(folder):
    """FOLDER served over HTTP on 127.0.0.1 by a thread of the test: its URL."""
    folder.mkdir(exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Whole, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def fetch(url):
    """What URL serves, fetched directly."""
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url, timeout=60) as answer:
        return answer.read()


@contextlib.contextmanager
def one_byte_changed(path):
    """PATH with its middle byte changed, its size kept; as it was, after."""
    data = path.read_bytes()
    changed = bytearray(data)
    changed[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(changed))
    try:
        yield
    finally:
        path.write_bytes(data)


@contextlib.contextmanager
def signed_by(key, signatures):
    """The files SIGNATURES, each (signature, what it signs, clear-signed?), made again by KEY; as they were,
    after."""
    kept = {signature: signature.read_bytes() for signature, _, _ in signatures}
    for signature, signed, clear in signatures:
        gpg(key, "--local-user", key.fingerprint, "--clearsign" if clear else "--detach-sign", "--armor",
            "--output", signature, signed)
    try:
        yield
    finally:
        for signature, data in kept.items():
            signature.write_bytes(data)


# --- The users ----------------------------------------------------------------

def debian(suite, folder):
    """A clean Debian SUITE of apt, and of the curl and gpg that README's commands run, made by mmdebstrap
    from the machine's apt sources (the suite's name put in), unpacked by the CI user, so that its files are
    root's in a user namespace of its own; its apt reads no source but those added, and runs as root."""
    sources = folder / "sources"
    sources.mkdir()
    for path in root.machine_sources():
        (sources / path.name).write_text(path.read_text().replace(root.SUITE, suite))
    tar = folder / "root.tar"
    cilib.run(["mmdebstrap", "--quiet", "--mode=unshare", "--variant=apt", "--include=curl,gpg", "--format=tar", suite,
               tar, *sorted(sources.iterdir())])
    tree = folder / "root"
    tree.mkdir()
    cilib.run(["tar", "-C", tree, "--exclude=./dev/*", "-xf", tar])
    tar.unlink()
    for path in [tree / "etc/apt/sources.list", *(tree / "etc/apt/sources.list.d").iterdir()]:
        path.unlink(missing_ok=True)
    (tree / "etc/apt/apt.conf.d/00crc8-table-ci").write_text('APT::Sandbox::User "root";\nDpkg::Use-Pty "0";\n')
    return tree


@pytest.fixture(scope="module")
def debians(tmp_path_factory):
    """The clean Debian of a suite, made once for the module."""
    made = {}

    def of(suite):
        if suite not in made:
            made[suite] = debian(suite, tmp_path_factory.mktemp(suite))
        return made[suite]

    yield of
    for tree in made.values():
        cilib.run(["chmod", "-R", "u+rwX", tree.parent])
        shutil.rmtree(tree.parent)


class Apt:
    """apt in a clean Debian TREE, as root of a user namespace, through an overlay whose upper folder in STATE
    keeps what each command wrote for the next."""

    refused_package = r"{name}\s+Hash Sum mismatch"
    refused_signature = r"InRelease.*{keyid}"

    def __init__(self, tree, state):
        self.tree, self.state = tree, state
        for name in ("upper", "work"):
            (state / name).mkdir(parents=True)

    def __call__(self, script, ok=(0,)):
        return cilib.run(["bwrap", "--unshare-all", "--share-net", "--uid", "0", "--gid", "0", "--cap-add", "ALL",
                          "--die-with-parent", "--overlay-src", self.tree, "--overlay", self.state / "upper",
                          self.state / "work", "/", "--proc", "/proc", "--dev", "/dev", "--chdir", "/root", "--",
                          "/usr/bin/env", "-i",
                          f"PATH={PATH}", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive", "sh", "-ec", script],
                         ok=ok, timeout=CLIENT_TIMEOUT)

    def install(self, url, fingerprint):
        """README's commands for apt, as printed but for sudo (this is root) and with URL put in: the key
        fetched, shown by gpg, whose fingerprint must be the signer's, and installed, the source fetched, and
        the program installed."""
        block = next(block for block in cilib.blocks("README.md", "Install") if "apt install" in block)
        done = self(block.replace("sudo ", "").replace("URL/", f"{url}/"))
        assert re.findall(r"^pub .*\n +([0-9A-F]{40})$", done.stdout, re.M) == [fingerprint], done.stdout[:2000]

    def upgrade(self):
        """The repository read again, and an upgrade, whatever the reading said; its status the first failure's."""
        return self("apt-get update --error-on=any || failed=$?; apt-get upgrade -y; exit ${failed:-0}", ok=range(256))

    def version(self):
        return self("dpkg-query --show --showformat '${Version}' crc8-table").stdout

    def table(self):
        return self("/usr/bin/crc8-table").out

    @staticmethod
    def package_of(folder):
        return deb_of(folder)

    @staticmethod
    def version_of(deb):
        return deb_field(deb, "Version")

    @staticmethod
    def held(repo, deb):
        """REPO's file of the package DEB: in the pool, by the package's name, version and architecture."""
        fields = (deb_field(deb, name) for name in ("Package", "Version", "Architecture"))
        return repo / POOL / ("_".join(fields) + ".deb")

    @staticmethod
    def same(held, deb):
        return held.read_bytes() == deb.read_bytes()

    @staticmethod
    def signatures(repo):
        suite = repo / "deb" / "dists" / "stable"
        return [(suite / "InRelease", suite / "Release", True), (suite / "Release.gpg", suite / "Release", False)]


class Rpm:
    """A user of an rpm distribution in an empty root in FOLDER, root of a user namespace, with rpm's
    database in the root's /var/lib/rpm (Debian's rpm keeps it in the home)."""

    def __init__(self, folder):
        self.folder, self.root, self.home = folder, folder / "root", folder / "home"
        self.root.mkdir(parents=True)
        self.home.mkdir()
        (self.home / ".rpmmacros").write_text("%_dbpath /var/lib/rpm\n")

    def __call__(self, *command, ok=(0,)):
        return cilib.run(["bwrap", "--unshare-all", "--share-net", "--uid", "0", "--gid", "0", "--cap-add", "ALL",
                          "--die-with-parent", "--bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                          "--tmpfs", "/var/tmp", "--", *command], ok=ok, timeout=CLIENT_TIMEOUT,
                         env={"PATH": PATH, "HOME": str(self.home), "LANG": "C.UTF-8"})

    def install(self, url, fingerprint):
        """README's commands for the client, in the root: the key fetched, its fingerprint checked, and
        imported; the repository added, and the program installed."""
        key = self.folder / "crc8-table.asc"
        key.write_bytes(fetch(f"{url}/crc8-table.asc"))
        assert fingerprints(key.read_bytes(), self.folder / "gnupg") == [fingerprint]
        self("rpm", "--root", self.root, "--import", key)
        self.add(url)

    def add(self, url):
        """The repository at URL added, and the program installed, by the client's own commands."""
        raise NotImplementedError

    def version(self):
        return self("rpm", "--root", self.root, "--query", "--queryformat", "%{VERSION}-%{RELEASE}",
                    "crc8-table").stdout

    def table(self):
        return cilib.run([self.root / "usr" / "bin" / "crc8-table"]).out

    @staticmethod
    def package_of(folder):
        return rpm_of(folder)

    @staticmethod
    def version_of(rpm):
        return rpm_query(rpm, "%{VERSION}-%{RELEASE}")

    @staticmethod
    def held(repo, rpm):
        return repo / "rpm" / "Packages" / rpm_query(rpm, "%{NVRA}.rpm")

    @staticmethod
    def same(held, rpm):
        """HELD is RPM, but for its signature."""
        return rpm_query(held, DIGESTS) == rpm_query(rpm, DIGESTS)

    @staticmethod
    def signatures(repo):
        repodata = repo / "rpm" / "repodata"
        return [(repodata / "repomd.xml.asc", repodata / "repomd.xml", False)]


class Dnf(Rpm):
    """dnf, the repository added as dnf config-manager --add-repo adds it: its .repo in the root's
    /etc/yum.repos.d."""

    refused_package = r"{name}: Downloading successful, but checksum doesn't match"
    refused_signature = r"repomd\.xml GPG signature verification error"

    def dnf(self, *arguments, ok=(0,)):
        # an empty root has no release of its own, and the repository names none
        return self("dnf", "--assumeyes", "--noplugins", f"--installroot={self.root}", "--releasever=1",
                    "--setopt=best=True", *arguments, ok=ok)

    def add(self, url):
        (self.root / "etc" / "yum.repos.d").mkdir(parents=True)
        (self.root / "etc" / "yum.repos.d" / "crc8-table.repo").write_bytes(fetch(f"{url}/crc8-table.repo"))
        self.dnf("install", "crc8-table")

    def upgrade(self):
        return self.dnf("--refresh", "upgrade", ok=range(256))


class Zypper(Rpm):
    """zypper, the repository added by its URL."""

    refused_package = r"Digest verification failed for file '{name}'"
    refused_signature = r"repomd\.xml.* signed with an unknown key '{keyid}'"

    def zypper(self, *arguments, ok=(0,)):
        return self("zypper", "--non-interactive", "--root", self.root, *arguments, ok=ok)

    def add(self, url):
        self.zypper("addrepo", f"{url}/crc8-table.repo")
        self.zypper("install", "crc8-table")

    def upgrade(self):
        """The repository read again, and an update, whatever the reading said; its status the first failure's."""
        refreshed, updated = self.zypper("refresh", ok=range(256)), self.zypper("update", ok=range(256))
        return cilib.Done(refreshed.status or updated.status, refreshed.stdout + updated.stdout,
                          refreshed.stderr + updated.stderr, refreshed.out + updated.out)


@pytest.fixture
def client(request, debians, tmp_path):
    """The user of the case: of apt in a clean Debian, or of dnf or zypper in an empty root."""
    if request.param in DEBIANS:
        yield Apt(debians(DEBIANS[request.param]), tmp_path / "apt")
    else:
        yield {"dnf": Dnf, "zypper": Zypper}[request.param](tmp_path / request.param)
    cilib.run(["chmod", "-R", "u+rwX", tmp_path])  # the overlay leaves its work folder unreadable


# --- What the users see -------------------------------------------------------

@pytest.mark.parametrize("client", ["debian-12", pytest.param("debian-11", marks=OTHER_DEBIANS),
                                    pytest.param("debian-13", marks=OTHER_DEBIANS), "dnf", "zypper"], indirect=True)
def test_a_user_installs_the_table_is_refused_what_was_changed_and_upgrades(client, releases, signer, stranger,
                                                                            tmp_path):
    """As README says; then with the next release published, while the repository serves its metadata signed
    by another key, and then its package with a byte changed; and at last as it was published."""
    repo = tmp_path / "repo"
    old, new = (client.package_of(folder) for folder in releases)
    with served(repo) as url:
        publish(signer, url, repo, releases.old)
        client.install(url, signer.fingerprint)
        assert client.table() == project.GOLDEN_TABLE.read_bytes(), "the installed program does not print the table"
        assert client.version() == client.version_of(old)
        publish(signer, url, repo, releases.new)

        held = client.held(repo, new)
        refusals = [  # what the repository serves meanwhile, and what the client says of it
            ("the metadata signed by another key", functools.partial(signed_by, stranger, client.signatures(repo)),
             client.refused_signature.format(keyid=stranger.fingerprint[-16:])),
            (f"{held.name} with a byte changed", functools.partial(one_byte_changed, held),
             client.refused_package.format(name=re.escape(held.name)))]
        for served_meanwhile, changed, refusal in refusals:
            with changed():
                refused = client.upgrade()
            said = refused.stdout + refused.stderr
            print(f"{served_meanwhile}: exit status {refused.status}\n{said[-2000:]}")
            assert refused.status != 0 and re.search(refusal, said), \
                f"{served_meanwhile} was not refused:\n{said[-3000:]}"
            assert client.version() == client.version_of(old), f"{served_meanwhile} was taken"

        upgraded = client.upgrade()
        assert upgraded.status == 0, upgraded.stdout[-3000:] + upgraded.stderr[-3000:]
        assert client.version() == client.version_of(new)
        assert client.table() == project.GOLDEN_TABLE.read_bytes(), "the upgraded program does not print the table"


# --- What publish.py promises -------------------------------------------------

@pytest.fixture(scope="module")
def published(releases, signer, tmp_path_factory):
    """A repository of both releases, published one after the other."""
    repo = tmp_path_factory.mktemp("published") / "repo"
    for folder in releases:
        publish(signer, URL, repo, folder)
    return repo


def copy_of(published, tmp_path):
    shutil.copytree(published, tmp_path / "repo")
    return tmp_path / "repo"


def test_publishing_the_same_folders_again_touches_no_file(published, releases, signer, tmp_path):
    repo = copy_of(published, tmp_path)
    before = listing(repo)
    for folders in (releases, releases[:1], releases[::-1]):
        publish(signer, URL, repo, *folders)
        after = listing(repo)
        assert after == before, f"publishing {len(folders)} folders again changed {changes(before, after)}"


def other_deb(folder, label):
    """The arm64 .deb, of the snapshot's version, made again of another compression."""
    deb = folder / project.deb_name(label, cilib.target("aarch64-linux"))
    repack(deb, deb, compression="gzip")
    return deb


def other_rpm(folder, _):
    """The host's .rpm, of the next release's version, built again of another compression."""
    rebuild(rpm_of(folder), rpm_of(folder), NEXT, payload="w9.gzdio")
    return rpm_of(folder)


@pytest.mark.parametrize("other, kind", [(other_deb, Apt), (other_rpm, Rpm)], ids=["a .deb", "an .rpm"])
def test_a_package_with_other_bytes_under_a_version_that_the_repository_holds_is_refused_by_name(
        other, kind, published, releases, signer, tmp_path):
    """A release of a label of its own, whose host's .deb, which comes first, is new to the repository, and one
    of whose packages the repository holds with other bytes: refused by that package's name, and nothing of it
    kept."""
    repo = copy_of(published, tmp_path)
    before = listing(repo)
    later = LATER
    made = []

    def change(folder, label):
        repack(deb_of(folder), deb_of(folder), later)
        made.append(other(folder, label))

    folder = release_folder(releases.new, tmp_path / later, later, signer, change)
    held = kind.held(repo, made[0])
    assert held.exists() and not kind.same(held, made[0])
    refused = publish(signer, URL, repo, folder, ok=(1,))
    print(refused.stderr)
    assert held.name in refused.stderr and refused.stderr.startswith("publish: "), refused.stderr
    assert "Traceback" not in refused.stderr and len(refused.stderr.splitlines()) <= 5, refused.stderr
    assert listing(repo) == before, f"the refused release changed {changes(before, listing(repo))}"


def test_the_repository_holds_the_releases_packages_its_rpms_signed_with_their_digests_kept(
        published, releases, signer, snapshot, tmp_path):
    """Each .deb in the pool is a release's, byte for byte; each .rpm is a release's signed by the
    release's key, of the same header and payload; and every file of the folders is as their SHA256SUMS
    says, their .rpm files unsigned."""
    database = tmp_path / "rpmdb"
    cilib.run(["rpmkeys", "--dbpath", database, "--import", snapshot.made / "crc8-table-maintainer.asc"])
    signature = f"Signature, key ID {signer.fingerprint[-8:].lower()}: OK"
    held = set()
    for folder in releases:
        sums = dict(reversed(line.split("  ", 1)) for line in (folder / project.SUMS).read_text().splitlines())
        assert {name: sha256(folder / name) for name in sums} == sums, f"publishing changed a file of {folder}"
        for path in (folder / name for name in sums if name.endswith((".deb", ".rpm"))):
            kind = Apt if path.suffix == ".deb" else Rpm
            held.add(kind.held(published, path))
            assert kind.same(kind.held(published, path), path), f"the repository's {path.name} is not the release's"
            if kind is Rpm:
                checked = cilib.run(["rpmkeys", "--dbpath", database, "--checksig", "--verbose",
                                     Rpm.held(published, path)]).stdout
                assert signature in checked and "NOT OK" not in checked, checked
                unsigned = cilib.run(["rpmkeys", "--dbpath", database, "--checksig", "--verbose", path]).stdout
                assert "Signature" not in unsigned, unsigned
    assert held == {*(published / POOL).iterdir(), *(published / "rpm" / "Packages").iterdir()}


def test_the_suites_release_gives_the_sums_of_its_files_as_they_are(published):
    """After a second publish too: each file that Release names has the size and SHA-256 that it gives, and
    it names the Packages of every architecture."""
    suite = published / "deb" / "dists" / "stable"
    sums = (suite / "Release").read_text().split("\nSHA256:\n")[1]
    named = {name: (digest, int(size)) for digest, size, name in re.findall(r"^ ([0-9a-f]{64}) +([0-9]+) (\S+)$",
                                                                          sums, re.M)}
    for name, given in named.items():
        assert (suite / name).is_file() and (sha256(suite / name), (suite / name).stat().st_size) == given, \
            f"Release gives a SHA-256 and size of {name} that it does not have"
    architectures = {target.deb for target in project.targets() if target.deb}
    assert {f"main/binary-{architecture}/Packages" for architecture in architectures} <= set(named), named
