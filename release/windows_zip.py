# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The Windows download, crc8-table-LABEL-x86_64-windows.zip: one folder of
the program crc8-table.exe, its licence, README, manual page as text and the
notices of what its link took in, the texts with CR LF line ends, as the
release's writer writes them. A release asked to sign the program
(--authenticode) names the certificate in its record, and the program must
carry a signature by it, of its own bytes; one not asked carries none."""

import base64
import hashlib
import re

import archives
import linux_archive
import programs
import project
import runs
import sandbox
import texts
from report import Failed, Findings, checks

KIND = "Windows zip"
CHECKS = checks(KIND, {
    "zip-members": "its members can be read",
    "zip-written": "is what the release's writer makes of its members",
    "zip-layout": "holds exactly its one folder's files, of their modes",
    "zip-crlf": "its texts end their lines in one CR and LF",
    "zip-documents": "LICENSE.txt, README.txt and DOWNLOADS.txt are the source tarball's, with CR LF line ends",
    "zip-manual": "MANUAL.txt is of the release's version and date",
    "windows-program": "its program is for 64-bit x86 Windows and needs only what every Windows has",
    "authenticode": "its program carries an Authenticode signature of its own bytes by the certificate that the "
                    "record names, or none where the record names none",
})

TEXTS = ("LICENSE.txt", "README.txt", "DOWNLOADS.txt", "MANUAL.txt", "THIRD-PARTY-NOTICES.txt")


def target():
    return next(target for target in project.targets() if target.windows)


MADE_FROM = "builds"


def names(label):
    return [project.archive_name(label, target())]


def steps(_release):
    return [(f"{target().download}-zip", write)]


def write(release):
    """The zip: the program that the build installed (signed, where the
    release is asked to sign it), its licence, README, manual page rendered
    as plain text by groff, and the notices of what its link took in, the
    texts with CR LF line ends."""
    installed, docs = release.installed(target()), release.docs(target())
    manual = release.output(["groff", "-man", "-Tascii", "-P-cbu"], input=release.manual(target()).decode())
    contents = [signed_program(release, installed / "bin/crc8-table.exe"), texts.crlf(docs["LICENSE.txt"]),
                texts.crlf(docs["README.txt"]), texts.crlf(docs["DOWNLOADS.txt"]), texts.crlf(manual.encode()),
                texts.crlf(release.notices[target().preset])]
    release.stage_download(target(), contents)
    return release.write(project.archive_name(release.label, target()), make(release.version, contents, release.epoch))


def signed_program(release, program):
    """The Windows program, signed with --authenticode's certificate, the
    signing time that of the commit; for a rebuild, with the signature that
    the release's program carries; as it is, without either."""
    signed = program.with_name("crc8-table-signed.exe")
    if release.signature is not None:
        # osslsigncode checks the signature that it attaches against the
        # certificates that it holds, and a chain that ends in an authority
        # that they leave out fails that; what counts is that the signed
        # digest is the program's, checked below.
        chain = release.work / "tmp" / "signers.pem"
        chain.write_text(release.output(["openssl", "pkcs7", "-in", release.signature, "-print_certs"]))
        release.run(["osslsigncode", "attach-signature", "-CAfile", chain, "-sigin", release.signature,
                     "-in", program, "-out", signed], ok=(0, 1))
        if not signed.exists():
            raise Failed("osslsigncode attached no signature")
        said = release.output(["osslsigncode", "verify", "-CAfile", chain, "-in", signed], ok=(0, 1))
        digests = [line.split(":", 1)[1].strip() for line in said.splitlines()
                   if line.startswith(("Current message digest", "Calculated message digest"))]
        if len(digests) != 2 or digests[0] != digests[1]:
            raise Failed("the signature is not of the rebuilt program", *said.splitlines()[:12])
        return signed.read_bytes()
    if release.authenticode is None:
        return program.read_bytes()
    certificate, key, passphrase = release.authenticode
    release.run(["osslsigncode", "sign", "-certs", certificate, "-key", key,
                 *(["-readpass", "/dev/stdin"] if passphrase is not None else []), "-h", "sha256",
                 "-n", project.NAME, "-time", release.epoch, "-in", program, "-out", signed],
                input=passphrase)
    return signed.read_bytes()


def make(version, contents, epoch):
    """The zip: CONTENTS, the bytes of each of its files in the order of
    project.archive_files, the program first."""
    folder = linux_archive.top(version, target())
    files = project.archive_files(target())
    return archives.zip_archive([archives.Entry(f"{folder}/{name}", 0o755 if name == files[0] else 0o644, data)
                                 for name, data in zip(files, contents)], epoch)


def certificates(pem):
    """The DER bytes of every certificate of the PEM text PEM."""
    return [base64.b64decode("".join(block.split()))
            for block in re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pem, re.S)]


def fingerprint(der):
    return hashlib.sha256(der).hexdigest()


def der_serial(der):
    """The serial number of the X.509 certificate DER, as an integer."""
    def item(offset):  # the tag, where the content starts, and where it ends
        tag, length = der[offset], der[offset + 1]
        start = offset + 2
        if length & 0x80:
            size = length & 0x7F
            length, start = int.from_bytes(der[start:start + size], "big"), start + size
        return tag, start, start + length
    _, start, _ = item(0)  # Certificate
    _, start, _ = item(start)  # tbsCertificate
    tag, content, end = item(start)
    if tag == 0xA0:  # [0] version
        tag, content, end = item(end)
    if tag != 0x02:
        raise Failed("a certificate whose serial number cannot be read")
    return int.from_bytes(der[content:end], "big")


def signature_pem(exe):
    """The Authenticode signature that the Windows program at EXE carries,
    as PEM: read by osslsigncode, in the sandbox."""
    return sandbox.tool(["sh", "-c", f"osslsigncode extract-signature -pem -in {sandbox.INPUT}/{exe.name} "
                         "-out /tmp/signature.pem >/dev/null && cat /tmp/signature.pem"], [exe]).out


def check_authenticode(program, wanted, scratch):
    """The Windows program PROGRAM is signed by the certificate whose SHA-256
    is WANTED, the signature of its own bytes; with WANTED None, it carries
    no signature. Read by osslsigncode and openssl, in the sandbox."""
    signed = programs.signed(program)
    if wanted is None:
        if signed:
            raise Failed("the program carries an Authenticode signature, which the record names no certificate of")
        return "not signed, as the record says"
    if not signed:
        raise Failed(f"the record names the certificate {wanted}, and the program carries no signature")
    exe = scratch / "crc8-table.exe"
    exe.write_bytes(program)
    said = sandbox.tool(["osslsigncode", "verify", "-in", f"{sandbox.INPUT}/crc8-table.exe"], [exe], ok=(0, 1)).stdout
    digests = [re.search(rf"^{kind} message digest\s*:\s*(\S+)", said, re.M) for kind in ("Current", "Calculated")]
    if not all(digests):
        raise Failed("osslsigncode finds no signature that it can read", *said.splitlines()[:10])
    if digests[0].group(1) != digests[1].group(1):
        raise Failed(f"it signed the digest {digests[0].group(1)}", f"the program's is {digests[1].group(1)}")
    serial = re.search(r"^\s*Serial\s*:\s*([0-9A-Fa-f]+)", said, re.M)
    (scratch / "signature.pem").write_bytes(signature_pem(exe))
    pem = sandbox.tool(["openssl", "pkcs7", "-print_certs", "-in", f"{sandbox.INPUT}/signature.pem"],
                       [scratch / "signature.pem"]).stdout
    signers = [der for der in certificates(pem) if serial and der_serial(der) == int(serial.group(1), 16)]
    if not signers:
        raise Failed("the signature holds no certificate of its signer's serial number")
    if fingerprint(signers[0]) != wanted:
        raise Failed(f"signed by the certificate {fingerprint(signers[0])}", f"where the record names {wanted}")
    return "signed by the certificate that the record names, over the program's own bytes"


def check(description, view, name):
    findings = Findings(name)
    files = project.archive_files(target())
    content = archives.opened(findings, "zip", view.read(name), description.epoch,
                              linux_archive.top(description.version, target()), files, {files[0]}, zipped=True)
    if content is None:
        return findings

    def crlf():
        for text in TEXTS:
            try:
                texts.check_crlf(content[text])
            except Failed as failure:
                raise Failed(*(f"{text}: {line}" for line in failure.detail)) from None
    findings.run("zip-crlf", crlf)

    def documents():
        for text, doc in project.archive_docs(target()).items():
            if content[text] != texts.crlf(description.docs[doc]):
                raise Failed(f"{text}: not the source tarball's {doc}")
    findings.run("zip-documents", documents)
    findings.run("zip-manual", texts.check_manual_text, content["MANUAL.txt"], description.version, description.date)
    findings.run("archive-notices", linux_archive.check_notices, description, target(),
                 content["THIRD-PARTY-NOTICES.txt"])
    findings.run("notices-text", texts.check_notice_texts, content["THIRD-PARTY-NOTICES.txt"])
    program = content[files[0]]
    if not findings.run("windows-program", programs.check_windows, program):
        return findings
    if findings.run("authenticode", check_authenticode, program, description.authenticode, view.scratch("signed")):
        runs.check_program(findings, program, files[0], target(), texts.crlf(project.GOLDEN_TABLE.read_bytes()),
                           "mingw-w64", view.scratch("program"))
    return findings
