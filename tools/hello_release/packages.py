"""Debian's installed packages, as dpkg-query reads dpkg's status: which
of them go into a release's bytes, at which versions, and the system and
architecture that build it."""

import functools
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Iterable, Optional

from .command import stop
from .targets import Row

# An installed package: (name, architecture).
Key = tuple[str, str]


def run_text(words: list[str]) -> Optional[str]:
    """What a command prints, or None where it is missing or fails."""
    if not shutil.which(words[0]):
        return None
    run = subprocess.run(
        words,
        capture_output=True,
        text=True,
        errors="replace",
        env={**os.environ, "LC_ALL": "C"},
        check=False,
    )
    return run.stdout if run.returncode == 0 else None


def builder_architecture() -> str:
    """The builder's architecture, as Debian names it where dpkg is there."""
    named = run_text(["dpkg", "--print-architecture"])
    return named.strip() if named and named.strip() else os.uname().machine


def os_release() -> str:
    """The system as /etc/os-release names it (PRETTY_NAME), or a word that
    shows it does not."""
    try:
        with open("/etc/os-release", "rb") as text:
            lines = text.read(1 << 16).decode("utf-8", "replace").splitlines()
    except OSError:
        return "unknown (no /etc/os-release)"
    for line in lines:
        name, _, value = line.partition("=")
        if name == "PRETTY_NAME":
            value = value.strip().strip("\"'").strip()
            return "".join(c for c in value if c.isprintable()) or "unknown"
    return "unknown (no PRETTY_NAME in /etc/os-release)"


class Installed:
    """The packages dpkg lists as installed, as dpkg-query -W reads them
    from dpkg's status alone, at one call."""

    def __init__(self, versions: dict[Key, str], native: str, interpreter: set[str]) -> None:
        self.versions, self.native, self.interpreter = versions, native, interpreter

    @classmethod
    def here(cls) -> Optional["Installed"]:
        """This machine's packages; None without dpkg-query. The modules that
        write the archives are loaded first, so that the interpreter's list
        of files includes their libraries."""
        if not shutil.which("dpkg-query"):
            return None
        import gzip  # noqa: F401
        import tarfile  # noqa: F401
        import zipfile  # noqa: F401

        interpreter = this_interpreter()
        run = subprocess.run(
            [
                "dpkg-query",
                "-W",
                "-f",
                r"${db:Status-Abbrev}\t${Package}\t${Architecture}\t${Version}\n",
            ],
            capture_output=True,
            text=True,
            errors="replace",
            check=False,
        )
        if run.returncode != 0:
            said = run.stderr.strip().splitlines()[-1:] or [f"status {run.returncode}"]
            stop(f"dpkg-query -W cannot list the installed packages: {said[0]}")
        versions: dict[Key, str] = {}
        for line in run.stdout.splitlines():
            fields = line.split("\t")
            # The status's second letter: n (not installed) and c (its
            # configuration files alone) are packages that are not there.
            if len(fields) == 4 and len(fields[0]) > 1 and fields[0][1] not in "nc":
                versions[fields[1], fields[2]] = fields[3]
        return cls(versions, builder_architecture(), interpreter)

    def key(self, name: str, arch: str) -> Optional[Key]:
        """The installed (name, arch); without arch, or with the builder's,
        the builder's package or one of every architecture (all), as dpkg
        names either without one."""
        for each in [arch] if arch and arch != self.native else [self.native, "all"]:
            if (name, each) in self.versions:
                return (name, each)
        return None

    def find(self, package: str) -> Optional[Key]:
        """The installed (name, arch) that package, NAME or NAME:ARCH as a
        row names it, is; None if it is not installed."""
        name, _, arch = package.partition(":")
        return self.key(name, arch)

    def version(self, key: Key) -> str:
        """The installed version of (name, arch)."""
        return self.versions[key]

    def shown(self, key: Key) -> str:
        """name, with :arch where it is not the builder's, as .buildinfo
        names a package."""
        name, arch = key
        return name if arch in (self.native, "all") else f"{name}:{arch}"

    def key_of(self, owner: str) -> Optional[Key]:
        """The installed (name, arch) of a package as dpkg -S names it."""
        name, _, arch = owner.partition(":")
        return self.key(name, arch)

    def traced(self, root: Path, row: Row, env: dict[str, str]) -> set[Key]:
        """The packages whose files a row's build read to make its bytes,
        as its build folder reports them, and those of the interpreter that
        writes the archives."""
        read = owners(files_read(root / "build" / row.preset, env))
        return self.interpreter_keys | {
            key for owner in read.values() if (key := self.key_of(owner))
        }

    @functools.cached_property
    def interpreter_keys(self) -> set[Key]:
        """The packages of the interpreter's files, asked of dpkg once."""
        return {key for owner in owners(self.interpreter).values() if (key := self.key_of(owner))}

    def release_packages(
        self, root: Path, rows: Iterable[Row], env: dict[str, str]
    ) -> dict[str, str]:
        """name (= version) of every package that goes into the bytes of
        the rows' archives, by name: the packages of the files their builds
        read, not the packages those depend on."""
        keys = set().union(*(self.traced(root, row, env) for row in rows))
        return {self.shown(key): self.version(key) for key in keys}


# --- What the build reads -------------------------------------------------

# Folders that usrmerge made links of: dpkg may list a file by either name.
MERGED = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")


def dependency_files(build: Path) -> set[str]:
    """The files the compiler read, as the dependency files it wrote for
    make list them (gcc -MD)."""
    read: set[str] = set()
    for listing in sorted(build.glob("CMakeFiles/hello.dir/*.d"))[:64]:
        text = listing.read_text(errors="replace")[: 1 << 20].replace("\\\n", " ")
        _, _, names = text.partition(": ")
        for name in re.split(r"(?<!\\) +", names.strip()):
            if name:
                read.add(str((build / name.replace("\\ ", " ")).resolve()))
    return read


def cache_value(build: Path, name: str) -> Optional[str]:
    """A value of the build's CMakeCache.txt."""
    try:
        text = (build / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return None
    found = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", text, re.M)
    return found.group(1) if found else None


def link_inputs(build: Path, compiler: str, env: dict[str, str]) -> set[str]:
    """The programs the link line runs and every file the linker reads: the
    link as CMake wrote it (link.txt), run by the driver with -###, which
    runs nothing and names the linker's own command, with its start files,
    libraries and plugin; each -lNAME found as the linker finds it."""
    read: set[str] = set()
    try:
        lines = (build / "CMakeFiles" / "hello.dir" / "link.txt").read_text().splitlines()
    except OSError:
        return read
    # -### and not ld --dependency-file: -### runs nothing, where the other
    # would link the binary again, into a file of its own, to learn its inputs.
    for line in lines[:16]:
        words = shlex.split(line)
        read |= {word for word in words if word.startswith("/") and os.path.isfile(word)}
        if compiler not in words:
            continue
        start = words.index(compiler)
        driver = [*words[start:], "-###"]
        run = subprocess.run(
            driver, cwd=build, env=env, capture_output=True, text=True, check=False
        )
        linker: list[str] = next(
            (
                shlex.split(said)
                for said in run.stderr.splitlines()
                if said.startswith(" ") and ("collect2" in said or "/ld" in said)
            ),
            [],
        )
        folders = [word[2:] for word in linker if word.startswith("-L")]
        static = "-static" in linker or "-Bstatic" in linker
        for word in linker:
            if word.startswith("-plugin="):
                word = word[len("-plugin=") :]
            if word.startswith("/") and os.path.isfile(word):
                read.add(word)
            elif word.startswith("-l") and len(word) > 2:
                names = [f"lib{word[2:]}.a"] + ([] if static else [f"lib{word[2:]}.so"])
                found = next(
                    (
                        os.path.join(folder, name)
                        for name in names
                        for folder in folders
                        if os.path.isfile(os.path.join(folder, name))
                    ),
                    None,
                )
                if found:
                    read.add(found)
        for program in ("cc1plus", "as", "ld", "collect2", "lto-wrapper"):
            named = subprocess.run(
                [compiler, f"-print-prog-name={program}"], env=env, capture_output=True, text=True
            ).stdout.strip()
            if named.startswith("/") and os.path.isfile(named):
                read.add(named)
            elif named and shutil.which(named, path=env.get("PATH")):
                read.add(shutil.which(named, path=env.get("PATH")) or named)
    return read


def files_read(build: Path, env: dict[str, str]) -> set[str]:
    """Every file that went into a row's bytes, as its build reports them:
    the compiler's programs, headers and libraries, the linker's inputs,
    the strip that makes the shipped binary, and CMake and make with the
    modules CMake reads."""
    compiler = cache_value(build, "CMAKE_CXX_COMPILER") or ""
    read = dependency_files(build) | link_inputs(build, compiler, env)
    for name in ("CMAKE_CXX_COMPILER", "CMAKE_STRIP", "CMAKE_COMMAND", "CMAKE_MAKE_PROGRAM"):
        value = cache_value(build, name)
        if value and os.path.isfile(value):
            read.add(value)
    modules = cache_value(build, "CMAKE_ROOT")
    if modules:
        read.add(os.path.join(modules, "Modules", "CMakeCXXInformation.cmake"))
    return {os.path.realpath(path) for path in read}


def elf(path: str) -> bool:
    """Whether path is a program or a library (ELF), not data such as the
    locale's, which the caller's locale chooses."""
    try:
        with open(path, "rb") as file:
            return file.read(4) == b"\x7fELF"
    except OSError:
        return False


def this_interpreter() -> set[str]:
    """The programs and libraries this process maps."""
    try:
        with open("/proc/self/maps", encoding="ascii", errors="replace") as maps:
            lines = maps.read(1 << 20).splitlines()
    except OSError:
        return {os.path.realpath(sys.executable)}
    mapped = {line.split(None, 5)[5] for line in lines if len(line.split(None, 5)) == 6}
    return {os.path.realpath(path) for path in mapped if path.startswith("/") and elf(path)}


def owners(paths: Iterable[str]) -> dict[str, str]:
    """The package that installed each path, as dpkg lists it ("name" or
    "name:arch"), by path; a path of no package is left out. A path under
    a folder usrmerge made a link of is looked up by its other name too."""
    wanted = sorted(set(paths))
    asked = {path: [path] for path in wanted}
    for path in wanted:
        for merged in MERGED:
            if path.startswith(f"/usr{merged}/"):
                asked[path].append(path[len("/usr") :])
    names = sorted({name for names in asked.values() for name in names})
    found: dict[str, str] = {}
    for at in range(0, len(names), 500):
        run = subprocess.run(
            ["dpkg-query", "-S", *names[at : at + 500]],
            capture_output=True,
            text=True,
            errors="replace",
            check=False,
        )
        for line in run.stdout.splitlines():
            package, _, path = line.rpartition(": ")
            if package and "," not in package:
                found[path] = package
    return {path: found[name] for path, names in asked.items() for name in names if name in found}
