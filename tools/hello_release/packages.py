"""Debian's installed packages, as python3-apt reads dpkg's status: which
of them go into a release's bytes, at which versions, and the system and
architecture that build it."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Any, Iterable, Optional

from .targets import Row

# The tools that build and write every archive, beside each row's own
# packages: CMake and make run the builds, binutils reads the binaries,
# Python with zlib writes the archives, gzip is what users unpack with.
COMMON_PACKAGES = ("cmake", "make", "binutils", "python3", "zlib1g", "gzip")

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
    says it does not."""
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
    """The packages dpkg lists as installed, read by python3-apt from dpkg's
    status alone (no list of the archive is read, so this takes no time)."""

    def __init__(self, cache: Any, native: str) -> None:
        self.cache, self.native = cache, native

    @classmethod
    def here(cls) -> Optional["Installed"]:
        """This machine's packages; None without dpkg or python3-apt."""
        if not shutil.which("dpkg-query"):
            return None
        try:
            import apt_pkg  # pylint: disable=import-outside-toplevel
        except ImportError:
            return None
        apt_pkg.init_config()
        with tempfile.TemporaryDirectory() as no_lists:
            # Installed packages only: the archive's lists are not read, and
            # no cache file is written.
            apt_pkg.config.set("Dir::State::Lists", no_lists)
            apt_pkg.config.set("Dir::Cache::pkgcache", "")
            apt_pkg.config.set("Dir::Cache::srcpkgcache", "")
            apt_pkg.init_system()
            cache = apt_pkg.Cache(progress=None)
        return cls(cache, apt_pkg.get_architectures()[0])

    def find(self, package: str) -> Optional[Key]:
        """The installed (name, arch) that package, NAME or NAME:ARCH as a
        row names it, is; None if it is not installed."""
        name, _, arch = package.partition(":")
        try:
            found = self.cache[name, arch or self.native]
        except KeyError:
            return None
        return (found.name, found.architecture) if found.current_ver else None

    def version(self, key: Key) -> str:
        """The installed version of (name, arch)."""
        return str(self.cache[key].current_ver.ver_str)

    def closure(self, roots: Iterable[str]) -> set[Key]:
        """Every installed (name, arch) that the roots are or depend on:
        Pre-Depends and Depends, the first installed alternative of each, as
        dpkg resolves them (architecture qualifiers, Multi-Arch, Provides)."""
        seen: set[Key] = set()
        todo = [self.cache[key] for root in roots if (key := self.find(root))]
        while todo:
            package = todo.pop()
            key = (package.name, package.architecture)
            if key in seen:
                continue
            seen.add(key)
            depends = package.current_ver.depends_list
            for kind in ("PreDepends", "Depends"):
                for group in depends.get(kind, []):
                    for alternative in group:
                        hit = next(
                            (
                                version.parent_pkg
                                for version in alternative.all_targets()
                                if version.parent_pkg.current_ver
                                and version.parent_pkg.current_ver.id == version.id
                            ),
                            None,
                        )
                        if hit is not None:
                            if (hit.name, hit.architecture) not in seen:
                                todo.append(hit)
                            break
        return seen

    def shown(self, key: Key) -> str:
        """name, with :arch where it is not the builder's, as .buildinfo
        names a package."""
        name, arch = key
        return name if arch in (self.native, "all") else f"{name}:{arch}"

    def emulators(self, row: Row) -> set[Key]:
        """The packages that only run a row's binaries here: those of its
        packages that hold its emulator command (a file of that name), and
        any that brings one of them."""
        if row.emulator == "-":
            return set()
        owners = set()
        for package in row.packages:
            files = run_text(["dpkg-query", "-L", package]) or ""
            key = self.find(package)
            if key and any(Path(line).name == row.emulator for line in files.splitlines()):
                owners.add(key)
        return {
            key
            for package in row.packages
            if (key := self.find(package)) and owners & self.closure([package])
        }

    def row_roots(self, row: Row) -> list[str]:
        """A release row's packages that build its binary."""
        emulators = {self.shown(key) for key in self.emulators(row)}
        return [package for package in row.packages if package not in emulators]

    def release_packages(self, rows: Iterable[Row]) -> dict[str, str]:
        """name (= version) of every package that goes into the bytes of
        the rows' archives, by name."""
        roots = list(COMMON_PACKAGES) + [root for row in rows for root in self.row_roots(row)]
        return {self.shown(key): self.version(key) for key in self.closure(roots)}
