# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What a program is, from its headers: small programs compiled here for
each kind, by Debian's compilers."""

import shutil
import subprocess

import pytest

import programs
import windows_zip
from report import Failed

SOURCE = "int main(void) { return 0; }\n"


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """build(COMPILER, FLAGS...) compiles SOURCE and returns the program's bytes."""
    work = tmp_path_factory.mktemp("programs")
    (work / "main.c").write_text(SOURCE)
    (work / "dialog.c").write_text(
        "#include <windows.h>\nint main(void) { return MessageBoxA(0, \"\", \"\", 0); }\n")

    def compile_program(compiler, *flags, source="main.c"):
        if shutil.which(compiler) is None:
            pytest.fail(f"{compiler} is not installed; release/targets names the package that brings it")
        out = work / f"program-{abs(hash((compiler, flags, source)))}.out"
        subprocess.run([compiler, *flags, "-o", out, work / source], check=True)
        return out.read_bytes()
    return compile_program


def test_static_pie_for_its_processor(build):
    facts = programs.check_processor(build("gcc", "-static-pie"), "x86_64")
    programs.check_static_pie(facts)
    assert facts.processor() == "ELF64 EM_X86_64 little-endian"


def test_a_dynamic_program_is_not_static(build):
    facts = programs.check_processor(build("gcc", "-pie", "-fPIE"), "amd64")
    with pytest.raises(Failed) as failure:
        programs.check_static_pie(facts)
    assert any("asks for the loader /lib64/ld-linux-x86-64.so.2" in line for line in failure.value.detail)
    assert any("needs the shared libraries libc.so.6" in line for line in failure.value.detail)


def test_a_fixed_address_program_is_not_static_pie(build):
    with pytest.raises(Failed, match="ELF type ET_EXEC"):
        programs.check_static_pie(programs.elf(build("gcc", "-static", "-no-pie")))


@pytest.mark.parametrize("compiler, flags, name, problem", [
    ("i686-linux-gnu-gcc", ["-static"], "x86_64", "a program for ELF32 EM_386 little-endian, where x86_64 is ELF64"),
    ("gcc", ["-static"], "i686", "a program for ELF64 EM_X86_64"),
    ("gcc", ["-static"], "aarch64", "where aarch64 is ELF64 EM_AARCH64"),
    # the ARM architecture that the name gives, not just ARM
    # (an object: a link with Debian's armhf C library would make it v7)
    ("arm-linux-gnueabihf-gcc", ["-c", "-march=armv6", "-marm", "-mfpu=vfp"], "armv7", "ARM v6, where armv7"),
    ("arm-linux-gnueabihf-gcc", ["-static"], "aarch64", "a program for ELF32 EM_ARM little-endian, ARM v7"),
    ("s390x-linux-gnu-gcc", ["-static"], "x86_64", "ELF64 EM_S390 big-endian"),
    # a target renamed armv6-linux: no name of a processor that a release is made for
    ("arm-linux-gnueabihf-gcc", ["-static"], "armv6", "armv6 names no processor"),
])
def test_a_program_for_another_processor(build, compiler, flags, name, problem):
    with pytest.raises(Failed, match=problem):
        programs.check_processor(build(compiler, *flags), name)


def test_each_cross_compiler_makes_what_its_names_say(build):
    for compiler, names in (("aarch64-linux-gnu-gcc", ["aarch64", "arm64"]),
                            ("arm-linux-gnueabihf-gcc", ["armv7", "armhf", "armv7hl"]),
                            ("i686-linux-gnu-gcc", ["i686", "i386"]),
                            ("riscv64-linux-gnu-gcc", ["riscv64"]),
                            ("s390x-linux-gnu-gcc", ["s390x"])):
        data = build(compiler, "-static")
        for name in names:
            programs.check_processor(data, name)


def test_not_a_program():
    with pytest.raises(Failed, match=r"not an ELF program: it starts with a script \(#!/bin/sh\)"):
        programs.elf(b"#!/bin/sh\ntouch /tmp/canary\n")
    with pytest.raises(Failed, match="an ELF file that cannot be read"):
        programs.elf(b"\x7fELF" + bytes(12))


def test_windows_programs(build):
    assert "kernel32.dll and msvcrt.dll" in programs.check_windows(build("x86_64-w64-mingw32-gcc", "-static"))
    with pytest.raises(Failed, match="it imports from kernel32.dll, msvcrt.dll, user32.dll"):
        programs.check_windows(build("x86_64-w64-mingw32-gcc", "-static", source="dialog.c"))
    # the same program with its COFF header's machine changed to i386
    program = bytearray(build("x86_64-w64-mingw32-gcc", "-static"))
    machine = int.from_bytes(program[0x3C:0x40], "little") + 4
    program[machine:machine + 2] = (0x014C).to_bytes(2, "little")
    with pytest.raises(Failed, match="a program for machine IMAGE_FILE_MACHINE_I386"):
        programs.check_windows(bytes(program))
    with pytest.raises(Failed, match="not a Windows program"):
        programs.check_windows(build("gcc", "-static"))


def certificate_of(tmp_path, name):
    """A throwaway code-signing certificate and its key; its SHA-256."""
    key, certificate = tmp_path / f"{name}-key.pem", tmp_path / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes",
                    "-keyout", key, "-out", certificate, "-subj", f"/CN=crc8-table {name}",
                    "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True)
    return key, certificate, windows_zip.fingerprint(windows_zip.certificates(certificate.read_text())[0])


def test_an_authenticode_signature_by_the_records_certificate_of_the_programs_bytes(build, tmp_path):
    key, certificate, fingerprint = certificate_of(tmp_path, "signer")
    _, _, other = certificate_of(tmp_path, "other")
    program = tmp_path / "program.exe"
    program.write_bytes(build("x86_64-w64-mingw32-gcc", "-static"))
    unsigned = program.read_bytes()
    assert not programs.signed(unsigned)
    signed = tmp_path / "signed.exe"
    subprocess.run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-h", "sha256", "-n", "test",
                    "-time", "1797202158", "-in", program, "-out", signed], check=True, capture_output=True)
    data = signed.read_bytes()
    assert programs.signed(data)
    assert "signed by the certificate that the record names" in windows_zip.check_authenticode(data, fingerprint,
                                                                                              tmp_path)
    assert windows_zip.check_authenticode(unsigned, None, tmp_path) == "not signed, as the record says"
    changed = bytearray(data)
    changed[0x500] ^= 1  # one byte of the program's code: a signature over other bytes
    for program_data, wanted, problem in ((bytes(changed), fingerprint, "it signed the digest"),
                                          (data, other, f"where the record names {other}"),
                                          (unsigned, fingerprint, "the program carries no signature"),
                                          (data, None, "which the record names no certificate of")):
        with pytest.raises(Failed, match=problem):
            windows_zip.check_authenticode(program_data, wanted, tmp_path)


def test_webassembly_programs_for_wasi_alone(tmp_path):
    (tmp_path / "wasi.c").write_text(SOURCE)
    (tmp_path / "host.c").write_text(
        '__attribute__((import_module("env"), import_name("host_call"))) void host_call(void);\n'
        "int main(void) { host_call(); return 0; }\n")
    for source in ("wasi", "host"):
        subprocess.run(["clang-14", "--target=wasm32-wasi", "-O2", "-o", tmp_path / f"{source}.wasm",
                        tmp_path / f"{source}.c"], check=True)
    assert "imports from wasi_snapshot_preview1 alone (1 of its functions)" in programs.check_wasm(
        (tmp_path / "wasi.wasm").read_bytes())
    with pytest.raises(Failed, match=r"it imports what no WASI runtime gives: env.host_call \(function\)"):
        programs.check_wasm((tmp_path / "host.wasm").read_bytes())
    with pytest.raises(Failed, match="not a WebAssembly module"):
        programs.check_wasm(b"\x7fELF" + bytes(12))
