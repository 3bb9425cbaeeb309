"""What a release binary must be, read from its own bytes: an ELF binary
linked as its row says and confined by a seccomp filter for its own
processor's calling convention, a Windows binary taking its C library from
its row's runtime, and every binary stripped. Where this machine runs a
Linux binary natively, the kernel's view of it while it waits for input.

The link rule is also written in cmake/LinkCheck.cmake, which cannot call
this one: the configure runs before, and without, Python."""

import re
import struct
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Optional

from .targets import Row

# A release binary has a dozen program headers; one with more is refused
# before any is read.
MOST_SEGMENTS = 64


# By hand, not readelf or pyelftools: the bytes are untrusted and in
# memory, and only the standard library is imported; a reader is 40 lines.
class Elf:
    """The parts of an ELF file that show how it was linked and for which
    processor; ValueError for a file that is not one."""

    def __init__(self, data: bytes) -> None:
        if (
            data[:4] != b"\x7fELF"
            or len(data) < 52
            or data[4] not in (1, 2)
            or data[5] not in (1, 2)
        ):
            raise ValueError("is not an ELF binary")
        self.wide, self.big = data[4] == 2, data[5] == 2
        self.order = ">" if self.big else "<"
        self.type, self.machine = struct.unpack_from(self.order + "HH", data, 16)
        try:
            if self.wide:
                phoff = struct.unpack_from(self.order + "Q", data, 32)[0]
                size, count = struct.unpack_from(self.order + "HH", data, 54)
                fields = "IIQQQQQQ"  # type, flags, offset, vaddr, paddr, filesz, memsz, align
            else:
                phoff = struct.unpack_from(self.order + "I", data, 28)[0]
                size, count = struct.unpack_from(self.order + "HH", data, 42)
                fields = "IIIIIIII"  # type, offset, vaddr, paddr, filesz, memsz, flags, align
            if count > MOST_SEGMENTS:
                raise ValueError(
                    f"has {count} program headers, more than a release binary's {MOST_SEGMENTS}"
                )
            # Each segment as where its bytes are, read only when asked.
            self.data = data
            self.segments: list[tuple[int, int, int]] = []
            for n in range(count):
                entry = struct.unpack_from(self.order + fields, data, phoff + n * size)
                kind = entry[0]
                offset, filesz = (entry[2], entry[5]) if self.wide else (entry[1], entry[4])
                self.segments.append((kind, offset, filesz))
        except struct.error:
            raise ValueError("is an ELF file cut short") from None

    def bodies(self, wanted: int) -> list[bytes]:
        """The bytes of each segment of a kind, as far as the file holds
        them."""
        return [
            self.data[offset : min(offset + filesz, len(self.data))]
            for kind, offset, filesz in self.segments
            if kind == wanted
        ]

    def interpreter(self) -> Optional[str]:
        """The program interpreter it asks for (PT_INTERP), or None."""
        bodies = self.bodies(3)
        return bodies[0].rstrip(b"\0").decode(errors="replace") if bodies else None

    def needs_libraries(self) -> bool:
        """Whether its dynamic section names a library to load (DT_NEEDED)."""
        entry = "qq" if self.wide else "ii"
        width = struct.calcsize(entry)
        for body in self.bodies(2):  # PT_DYNAMIC
            for at in range(0, len(body) - width + 1, width):
                tag, _ = struct.unpack_from(self.order + entry, body, at)
                if tag == 0:
                    break
                if tag == 1:
                    return True
        return False

    def audit_arch(self) -> int:
        """The calling convention Linux names for it (AUDIT_ARCH_*): the ELF
        machine, a bit for 64 bits and a bit for little-endian. A processor
        whose one machine covers several conventions (MIPS: n32's value has
        a convention bit of its own) is not told apart by this."""
        machine: int = self.machine
        return machine | (0x80000000 if self.wide else 0) | (0 if self.big else 0x40000000)


def link_problem(elf: Elf, link: str) -> Optional[str]:
    """Why an ELF binary is not linked as link (static-pie, static or
    dynamic) asks, or None."""
    interpreter = elf.interpreter()
    if link == "dynamic":
        return None if interpreter else "has no program interpreter, and is not linked dynamically"
    if interpreter:
        return f"is linked dynamically: it asks for the program interpreter {interpreter}"
    if elf.needs_libraries():
        return "needs shared libraries"
    if link == "static-pie" and elf.type != 3:
        return "is not position-independent (ELF type DYN): it runs at a fixed address"
    if link == "static" and elf.type != 2:
        return "is not at a fixed address (ELF type EXEC)"
    return None


def audit_arch_shown(arch: int) -> str:
    """An AUDIT_ARCH value, and what its bits mean."""
    # The number and its bits, not the name: no table to keep beside
    # targets.tsv, and a new processor's value reads as well as an old one's.
    bits = "64-bit" if arch & 0x80000000 else "32-bit"
    order = "little-endian" if arch & 0x40000000 else "big-endian"
    return f"0x{arch:08x} (ELF machine {arch & 0xFFFF}, {bits}, {order})"


def filter_problem(elf: Elf, data: bytes) -> Optional[str]:
    """Why a Linux binary would run unconfined, or confined for another
    processor's calls, or None. Its seccomp filter must begin as the kernel
    needs it to: load the call's convention (seccomp_data's arch, at offset
    4), and kill the process unless it is the one the binary's own ELF
    header names. The instructions are laid out in the processor's byte
    order, as the kernel reads them."""
    arch = elf.audit_arch()

    def instruction(code: int, jt: int, jf: int, k: int) -> bytes:
        return struct.pack(elf.order + "HBBI", code, jt, jf, k)

    load = instruction(0x20, 0, 0, 4)  # BPF_LD | BPF_W | BPF_ABS: the arch
    kill = instruction(0x06, 0, 0, 0x80000000)  # BPF_RET | BPF_K: SECCOMP_RET_KILL_PROCESS
    if load + instruction(0x15, 1, 0, arch) + kill in data:  # go on if it is this one
        return None
    other = re.search(
        re.escape(load + instruction(0x15, 1, 0, 0)[:4]) + b"(.{4})" + re.escape(kill), data, re.S
    )
    if other:
        written = struct.unpack(elf.order + "I", other.group(1))[0]
        return (
            f"has a seccomp filter for another calling convention, "
            f"{audit_arch_shown(written)}, where its ELF header names "
            f"{audit_arch_shown(arch)}: its AUDIT_ARCH line in sandbox.h is wrong"
        )
    return (
        f"has no seccomp filter, and would run unconfined (its ELF header names "
        f"{audit_arch_shown(arch)}, which sandbox.h must check first)"
    )


def objdump(data: bytes, option: str) -> Optional[str]:
    """What the host's objdump, which reads ELF and PE binaries of every
    processor here, prints with option for a binary's bytes; None where it
    cannot read them."""
    with tempfile.NamedTemporaryFile() as binary:
        binary.write(data)
        binary.flush()
        read = subprocess.run(
            ["objdump", option, binary.name],
            capture_output=True,
            text=True,
            errors="replace",
            check=False,
        )
    return read.stdout if read.returncode == 0 else None


def pe_imports(data: bytes) -> Optional[list[str]]:
    """The DLLs a Windows binary imports, in lower case; None where objdump
    cannot read it."""
    headers = objdump(data, "-p")
    if headers is None:
        return None
    return [name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)", headers, re.M)]


def runtime_problem(data: bytes, runtime: str) -> Optional[str]:
    """Why a Windows binary does not take its C library from runtime's DLLs,
    or None: msvcrt.dll for msvcrt; the UCRT's api-ms-win-crt DLLs, and no
    msvcrt.dll, for ucrt."""
    dlls = pe_imports(data)
    if dlls is None:
        return "cannot be read as a Windows binary"
    if runtime == "msvcrt" and "msvcrt.dll" not in dlls:
        return "does not import msvcrt.dll, its row's runtime"
    if runtime == "ucrt":
        if "msvcrt.dll" in dlls:
            return "imports msvcrt.dll, where its row's runtime is the UCRT"
        if not any(dll.startswith("api-ms-win-crt-") for dll in dlls):
            return "imports no api-ms-win-crt DLL, where its row's runtime is the UCRT"
    return None


def confined_here(row: Row, path: Path) -> Optional[str]:
    """Where this machine runs the row's binary itself (a Linux row with no
    emulator), why the kernel does not see it confined while it waits for
    input; None where it does, or where it runs elsewhere."""
    if row.system == "linux" and row.emulator == "-":
        return seen_confined(path)
    return None


def binary_problem(row: Row, data: bytes) -> Optional[str]:
    """Why a binary of row may not ship, or None. Its own bytes are checked
    against its row."""
    if row.system == "windows":
        return runtime_problem(data, row.runtime)
    try:
        elf = Elf(data)
        return link_problem(elf, row.link) or filter_problem(elf, data)
    except ValueError as error:
        return str(error)


def stripped(data: bytes) -> bool:
    """Whether a binary, ELF or PE, carries no symbols and no debug
    information, as the host's objdump reads it."""
    symbols, sections = objdump(data, "-t"), objdump(data, "-h")
    if symbols is None or sections is None:
        return False
    return "no symbols" in symbols and ".debug_" not in sections


def seen_confined(path: Path) -> Optional[str]:
    """Why the kernel does not report the binary at path confined while it
    waits for its input, or None: Seccomp 2 (a filter) and one filter, in
    /proc/PID/status."""
    try:
        child = subprocess.Popen(
            [str(path)],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=dict[str, str](),
        )
    except OSError as error:
        return f"cannot be run here: {error.strerror}"
    try:
        # The child is not reaped until communicate: its /proc is its own.
        status = status_while_waiting(child.pid)
    finally:
        try:
            child.communicate(b"5\n", timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    if status is None:
        return f"never waited for its input (it ended with status {child.returncode})"
    if "Seccomp" not in status:
        return "cannot be seen confined: this kernel reports no Seccomp in /proc"
    if status["Seccomp"] != "2" or status.get("Seccomp_filters", "1") != "1":
        return (
            f"ran unconfined: the kernel reports Seccomp {status['Seccomp']} and "
            f"{status.get('Seccomp_filters', '?')} filters while it waits for input, not "
            "a filter (2) and one"
        )
    return None


def status_while_waiting(pid: int) -> Optional[dict[str, str]]:
    """The fields of /proc/PID/status once the process sleeps, waiting for
    input; None if it ends first, or does not sleep within ten seconds."""
    proc = Path(f"/proc/{pid}")
    for _ in range(10000):
        try:
            stat = (proc / "stat").read_text()
            state = stat[stat.rindex(")") + 2]
            if state == "S":
                fields = (
                    line.partition(":") for line in (proc / "status").read_text().splitlines()
                )
                return {key: value.strip() for key, _, value in fields}
        except (OSError, ValueError, IndexError):
            return None
        if state in "ZX":
            return None
        time.sleep(0.001)
    return None
