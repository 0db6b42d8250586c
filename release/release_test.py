# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The code-signing certificate that a release is given: taken only with its
chain up to its root, which the Windows program's signature then carries and
the release's own check verifies it against."""

import hashlib
import subprocess

import pytest

import release
import root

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
        with pytest.raises(root.Refused) as refusal:
            release.code_signing_certificate(given)
        assert refusal.value.args[0].startswith(f"{given} does not hold the certificate with its chain up to its root")
        assert any("unable to get" in line for line in refusal.value.args[1:])
