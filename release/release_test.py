# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The code-signing certificate that a release is given: taken only with its
chain up to its root, which the Windows program's signature then carries and
the release's own check verifies it against. And the source tarball, the
commit's tree whatever the checkout's own settings say."""

import hashlib
import subprocess
import tarfile

import pytest

import project
import release
import tools

LEAF = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
AUTHORITY = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"


def openssl(*arguments, folder):
    return subprocess.run(["openssl", *map(str, arguments)], cwd=folder, capture_output=True, check=True).stdout


def certificate(folder, name, extensions, issuer=None):
    """NAME.pem and NAME.key in FOLDER: self-signed, or signed by ISSUER's."""
    (folder / f"{name}.cnf").write_text(f"[extensions]\n{extensions}")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={name}", folder=folder)
    signer = ["-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key", "-CAcreateserial"] if issuer else \
        ["-signkey", f"{name}.key"]
    openssl("x509", "-req", "-in", f"{name}.csr", *signer, "-days", "30", "-out", f"{name}.pem",
            "-extfile", f"{name}.cnf", "-extensions", "extensions", folder=folder)
    return (folder / f"{name}.pem").read_text()


@pytest.fixture(name="certificates", scope="module")
def certificates_fixture(tmp_path_factory):
    """A code-signing certificate of its own, and one issued through an intermediate authority by a root."""
    folder = tmp_path_factory.mktemp("certificates")
    made = {"self-signed": certificate(folder, "self-signed", LEAF), "root": certificate(folder, "root", AUTHORITY)}
    made["intermediate"] = certificate(folder, "intermediate", AUTHORITY, "root")
    made["leaf"] = certificate(folder, "leaf", LEAF, "intermediate")
    return folder, made


@pytest.mark.parametrize("chain, taken", [
    (["self-signed"], True),
    (["leaf", "intermediate", "root"], True),
    (["leaf", "intermediate"], False),  # the usual chain of a certificate authority's, without its root
    (["leaf"], False),
])
def test_a_certificate_is_taken_with_its_chain_up_to_its_root(certificates, chain, taken):
    folder, made = certificates
    given = folder / f"given-{'-'.join(chain)}.pem"
    given.write_text("".join(made[name] for name in chain))
    if taken:
        der = openssl("x509", "-in", f"{chain[0]}.pem", "-outform", "DER", folder=folder)
        assert release.code_signing_certificate(given) == hashlib.sha256(der).hexdigest()
    else:
        with pytest.raises(tools.Refused) as refusal:
            release.code_signing_certificate(given)
        assert refusal.value.args[0].startswith(f"{given} does not hold the certificate with its chain up to its root")
        assert any("unable to get" in line for line in refusal.value.args[1:])


def git(folder, *arguments, **kwargs):
    return subprocess.run(["git", "-C", folder, "-c", "user.name=a", "-c", "user.email=a@example.invalid",
                           *arguments], check=True, capture_output=True, text=True, **kwargs).stdout.strip()


def test_the_source_tarball_is_the_commits_tree_whatever_the_checkout_says(tmp_path):
    """The checkout's private attributes, settings and replacements change nothing of it."""
    checkout = tmp_path / "checkout"
    (checkout / "docs").mkdir(parents=True)
    for name in ("README.md", "docs/checker.md", ".gitattributes"):
        (checkout / name).write_text(f"{name}\n")
    git(tmp_path, "init", "-q", "checkout")
    git(checkout, "add", ".")
    git(checkout, "commit", "-q", "-m", "the commit")
    commit = git(checkout, "rev-parse", "HEAD")
    listed = git(checkout, "ls-tree", "-r", "--name-only", commit).splitlines()
    (checkout / ".git" / "info" / "attributes").write_text("docs/checker.md export-ignore\n")
    git(checkout, "config", "tar.umask", "0077")
    (checkout / "README.md").write_text("another README\n")
    git(checkout, "commit", "-q", "-a", "-m", "another commit")
    git(checkout, "replace", commit, "HEAD")  # what the first commit would show
    subprocess.run(["sh", project.RELEASE_DIR / "source-tarball.sh", commit, "top", tmp_path / "source.tar.gz"],
                   cwd=checkout, check=True)
    with tarfile.open(tmp_path / "source.tar.gz") as archive:
        members = {member.name: member for member in archive.getmembers() if member.isfile()}
        assert sorted(members) == [f"top/{name}" for name in sorted(listed)]
        assert {oct(member.mode) for member in members.values()} == {"0o644"}
        assert archive.extractfile("top/README.md").read() == b"README.md\n"
