# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""What a program is, read from its headers: for which processor, linked how.

A release names the processor of each file (x86_64-linux, arm64.deb,
aarch64.rpm); the program inside must be for that processor as precisely as
its ELF header says, and the ARM ones for the architecture that the name
gives. Nothing here runs a program.
"""

import dataclasses
import io

from report import Failed, checks

# The checks of a Linux program's headers, whichever file holds it: a Linux
# archive, a .deb or an RPM.
CHECKS = checks("program", {
    "program-processor": "its program is for the processor that its name gives",
    "static-pie": "its program is static-pie: position-independent, without a loader or a shared library",
})


def check_linux_program(findings, data, processor):
    """The checks of FINDINGS that the ELF program DATA is for PROCESSOR and
    static-pie; whether both passed."""
    facts = findings.run("program-processor", check_processor, data, processor)
    return facts is not None and findings.run("static-pie", check_static_pie, facts) is not None


@dataclasses.dataclass(frozen=True)
class Processor:
    elf_class: int
    machine: str  # e_machine, as pyelftools names it
    byte_order: str
    arm_arch: str = None  # for ARM, the CPU architecture attribute that it must carry


_X86_64 = Processor(64, "EM_X86_64", "little")
_AARCH64 = Processor(64, "EM_AARCH64", "little")
_ARMV7 = Processor(32, "EM_ARM", "little", "v7")
_I386 = Processor(32, "EM_386", "little")
_RISCV64 = Processor(64, "EM_RISCV", "little")
_S390X = Processor(64, "EM_S390", "big")

# Each name of a processor in the names of a release's files, in the words of
# the GNU triplets (downloads), Debian's architectures and RPM's.
PROCESSORS = {
    "x86_64": _X86_64, "amd64": _X86_64,
    "aarch64": _AARCH64, "arm64": _AARCH64,
    "armv7": _ARMV7, "armhf": _ARMV7, "armv7hl": _ARMV7,
    "i686": _I386, "i386": _I386,
    "riscv64": _RISCV64,
    "s390x": _S390X,
}

# The values of the ARM attribute Tag_CPU_arch, as the ARM ELF ABI numbers them.
ARM_ARCHITECTURES = {
    0: "pre-v4", 1: "v4", 2: "v4T", 3: "v5T", 4: "v5TE", 5: "v5TEJ", 6: "v6", 7: "v6KZ",
    8: "v6T2", 9: "v6K", 10: "v7", 11: "v6-M", 12: "v6S-M", 13: "v7E-M", 14: "v8-A",
}

DF_1_PIE = 0x08000000


@dataclasses.dataclass
class Elf:
    elf_class: int
    machine: str
    byte_order: str
    type: str
    arm_arch: str
    interpreter: str
    needed: list
    pie: bool
    build_id: str = None  # the hex of its GNU build ID, where it has one

    def processor(self):
        arch = f", ARM {self.arm_arch}" if self.machine == "EM_ARM" else ""
        return f"ELF{self.elf_class} {self.machine} {self.byte_order}-endian{arch}"


def what_it_starts_with(data):
    start = data[:16]
    if start.startswith(b"#!"):
        first_line = data.split(b"\n", 1)[0][:60].decode("utf-8", "replace")
        return f"a script ({first_line})"
    return f"bytes {start.hex(' ')}"


def elf(data):
    """The facts of the ELF program DATA; Failed if it is no ELF file."""
    from elftools.common.exceptions import ELFError
    from elftools.elf.elffile import ELFFile

    if data[:4] != b"\x7fELF":
        raise Failed(f"not an ELF program: it starts with {what_it_starts_with(data)}")
    try:
        file = ELFFile(io.BytesIO(data))
        interpreter, needed, flags_1 = None, [], 0
        for segment in file.iter_segments():
            if segment["p_type"] == "PT_INTERP":
                interpreter = segment.get_interp_name()
        dynamic = file.get_section_by_name(".dynamic")
        if dynamic is not None:
            for tag in dynamic.iter_tags():
                if tag.entry.d_tag == "DT_NEEDED":
                    needed.append(tag.needed)
                elif tag.entry.d_tag == "DT_FLAGS_1":
                    flags_1 = tag.entry.d_val
        arm_arch = None
        if file["e_machine"] == "EM_ARM":
            arm_arch = arm_architecture(file)
        build_id = None
        for section in file.iter_sections():
            if section["sh_type"] == "SHT_NOTE":
                for note in section.iter_notes():
                    if note["n_type"] == "NT_GNU_BUILD_ID":
                        build_id = note["n_desc"]
        return Elf(file.elfclass, file["e_machine"], "little" if file.little_endian else "big",
                   file["e_type"], arm_arch, interpreter, needed, bool(flags_1 & DF_1_PIE), build_id)
    except (ELFError, ValueError, KeyError) as error:
        raise Failed(f"an ELF file that cannot be read: {error}") from None


def arm_architecture(file):
    """The Tag_CPU_arch attribute of an ARM ELF file, in words."""
    section = file.get_section_by_name(".ARM.attributes")
    if section is None:
        return "none given"
    for subsection in section.iter_subsections():
        for subsubsection in subsection.iter_subsubsections():
            for attribute in subsubsection.iter_attributes():
                if attribute.tag == "TAG_CPU_ARCH":
                    return ARM_ARCHITECTURES.get(attribute.value, f"unknown ({attribute.value})")
    return "none given"


def check_processor(data, name):
    """The ELF program DATA is for the processor NAME (a word of PROCESSORS).
    Returns its facts."""
    if name not in PROCESSORS:
        raise Failed(f"{name} names no processor that a release is made for")
    want = PROCESSORS[name]
    facts = elf(data)
    have = (facts.elf_class, facts.machine, facts.byte_order)
    if have != (want.elf_class, want.machine, want.byte_order) or facts.arm_arch != want.arm_arch:
        wanted = Elf(want.elf_class, want.machine, want.byte_order, "", want.arm_arch, None, [], False)
        raise Failed(f"a program for {facts.processor()}, where {name} is {wanted.processor()}")
    return facts


def check_static_pie(facts):
    """A program that needs nothing of the system it runs on and is
    position-independent, so that its addresses are randomised."""
    problems = []
    if facts.type != "ET_DYN" or not facts.pie:
        problems.append(f"ELF type {facts.type}{', marked PIE' if facts.pie else ', not marked PIE'}")
    if facts.interpreter:
        problems.append(f"it asks for the loader {facts.interpreter}")
    if facts.needed:
        problems.append(f"it needs the shared libraries {', '.join(facts.needed)}")
    if problems:
        raise Failed(*problems)


WINDOWS_DLLS = ["kernel32.dll", "msvcrt.dll"]


def check_windows(data):
    """DATA is a 64-bit x86 Windows program (PE32+) that imports from no DLL
    but those that every Windows has."""
    import pefile

    if data[:2] != b"MZ":
        raise Failed(f"not a Windows program: it starts with {what_it_starts_with(data)}")
    try:
        program = pefile.PE(data=data, fast_load=True)
        program.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    except pefile.PEFormatError as error:
        raise Failed(f"a Windows program that cannot be read: {error}") from None
    # pefile makes its header fields as it reads them.
    # pylint: disable=no-member
    problems = []
    machine = program.FILE_HEADER.Machine
    if machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        problems.append(f"a program for machine {pefile.MACHINE_TYPE.get(machine, hex(machine))}, not x86-64")
    if program.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        problems.append("PE32, not PE32+")
    imports = sorted(entry.dll.decode("ascii", "replace").lower()
                     for entry in getattr(program, "DIRECTORY_ENTRY_IMPORT", []))
    if imports != WINDOWS_DLLS:
        problems.append(f"it imports from {', '.join(imports) or 'nothing'}, where only "
                        f"{' and '.join(WINDOWS_DLLS)} belong, which every Windows has")
    if problems:
        raise Failed(*problems)
    return "PE32+ x86-64, imports from kernel32.dll and msvcrt.dll alone"


def signed(data):
    """Whether the Windows program DATA carries an Authenticode signature (a
    certificate table)."""
    import pefile

    program = pefile.PE(data=data, fast_load=True)
    security = program.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return security.Size > 0


WASI_MODULE = "wasi_snapshot_preview1"


def check_wasm(data):
    """DATA is a WebAssembly module (binary format, version 1) for WASI
    preview 1: everything it imports is a function of wasi_snapshot_preview1."""
    if data[:8] != b"\0asm\1\0\0\0":
        raise Failed(f"not a WebAssembly module of version 1: it starts with {what_it_starts_with(data)}")
    imports = wasm_imports(data)
    other = sorted({f"{module}.{name} ({kind})" for module, name, kind in imports
                    if module != WASI_MODULE or kind != "function"})
    if other:
        raise Failed(f"it imports what no WASI runtime gives: {', '.join(other)}")
    return f"a WebAssembly module that imports from {WASI_MODULE} alone ({len(imports)} of its functions)"


def wasm_imports(data):
    """The imports of the WebAssembly module DATA: (module, name, kind)."""
    def number(offset):  # an unsigned LEB128
        value = shift = 0
        while True:
            if offset >= len(data):
                raise Failed("the module ends in the middle of a number")
            byte = data[offset]
            value |= (byte & 0x7F) << shift
            offset, shift = offset + 1, shift + 7
            if not byte & 0x80:
                return value, offset

    def text(offset):
        length, offset = number(offset)
        return data[offset:offset + length].decode("utf-8", "replace"), offset + length

    def limits(offset):
        flags, offset = number(offset)
        _, offset = number(offset)
        return number(offset)[1] if flags & 1 else offset

    offset, imports = 8, []
    while offset < len(data):
        section, offset = data[offset], offset + 1
        size, offset = number(offset)
        end = offset + size
        if section == 2:
            count, offset = number(offset)
            for _ in range(count):
                module, offset = text(offset)
                name, offset = text(offset)
                kind, offset = data[offset], offset + 1
                if kind == 0:
                    _, offset = number(offset)
                elif kind == 1:
                    offset = limits(offset + 1)
                elif kind == 2:
                    offset = limits(offset)
                elif kind == 3:
                    offset += 2
                else:
                    raise Failed(f"an import of unknown kind {kind}")
                imports.append((module, name, ("function", "table", "memory", "global")[kind]))
        offset = end
    return imports
