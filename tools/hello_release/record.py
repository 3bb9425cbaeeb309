"""The build record, hello-VERSION.buildinfo, in the fields of Debian's
.buildinfo: written for a release, and read, as untrusted input, from one."""

import re
from pathlib import Path
from typing import Optional

from .building import hermetic, recorded
from .command import say
from .names import NAME
from .packages import Installed, builder_architecture, os_release
from .targets import Row
from .untrusted import Unreadable, shown

FIELDS = (
    "Format",
    "Source",
    "Binary",
    "Version",
    "Git-Commit",
    "Checksums-Sha256",
    "Build-Origin",
    "Build-Architecture",
    "Installed-Build-Depends",
    "Build-Tainted-By",
    "Environment",
)
MULTILINE = ("Checksums-Sha256", "Installed-Build-Depends", "Environment")


def build_record(
    root: Path,
    env: dict[str, str],
    rows: list[Row],
    release: str,
    commit: str,
    archives: list[tuple[str, str, int]],
    quiet: bool = False,
) -> str:
    """The release's build record, in the fields of Debian's .buildinfo:
    nothing of the build's path, host, user, kernel, processors or day.
    rows: the release rows, built in root's build folders in env;
    archives: (name, SHA-256, size) of each."""
    installed = Installed.here()
    lines = [
        "Format: 1.0",
        "Source: hello",
        "Binary: hello",
        f"Version: {release}",
        f"Git-Commit: {commit}",
        "Checksums-Sha256:",
    ]
    lines += [f" {digest} {size} {name}" for name, digest, size in archives]
    lines += [f"Build-Origin: {os_release()}", f"Build-Architecture: {builder_architecture()}"]
    if installed is None:
        if not quiet:
            say("no dpkg-query on this machine: the build record lists no package versions")
        lines.append("Build-Tainted-By: no-dpkg-package-versions")
    else:
        packages = sorted(installed.release_packages(root, rows, env).items())
        lines.append("Installed-Build-Depends:")
        lines += [
            f" {name} (= {version}){',' if n < len(packages) - 1 else ''}"
            for n, (name, version) in enumerate(packages)
        ]
    lines += ["Environment:", *(f' {name}="{value}"' for name, value in recorded(env))]
    return "\n".join(lines) + "\n"


class Record:
    """A build record, read as make-release writes it. Unreadable names what
    is not as it writes it."""

    def __init__(self, data: bytes) -> None:
        try:
            text = data.decode("ascii")
        except UnicodeDecodeError:
            raise Unreadable("is not ASCII text") from None
        if not text.endswith("\n") or any(not c.isprintable() for c in text.replace("\n", "")):
            raise Unreadable("is not lines of printable ASCII, each ended by a line feed")
        fields: dict[str, "str | list[str]"] = {}
        current = None
        for number, line in enumerate(text[:-1].split("\n"), 1):
            if (
                line.startswith(" ")
                and current is not None
                and current in MULTILINE
                and line.strip()
            ):
                listed = fields[current]
                assert isinstance(listed, list)
                listed.append(line[1:])
                continue
            name, colon, value = line.partition(": ")
            if not colon and line.endswith(":"):
                name, value = line[:-1], ""
            if name not in FIELDS or name in fields or (value == "") != (name in MULTILINE):
                raise Unreadable(
                    f"line {number} is not a field the release tools write, once: "
                    f"{shown(line[:80])}"
                )
            fields[name], current = ([] if name in MULTILINE else value), name
        missing = [
            name
            for name in FIELDS
            if name not in fields and name not in ("Installed-Build-Depends", "Build-Tainted-By")
        ]
        if missing or ("Installed-Build-Depends" in fields) == ("Build-Tainted-By" in fields):
            raise Unreadable(
                "does not hold the fields the release tools write: "
                f"{', '.join(missing) or 'Installed-Build-Depends or Build-Tainted-By'}"
            )
        self.fields = fields
        self.version = self.matched("Version", r"[0-9]+\.[0-9]+\.[0-9]+")
        self.commit = self.matched("Git-Commit", r"[0-9a-f]{40}")
        self.checksums: dict[str, tuple[str, int]] = {}
        for line in self.lines("Checksums-Sha256"):
            found = re.fullmatch(r"([0-9a-f]{64}) ([0-9]{1,12}) (" + NAME.decode() + ")", line)
            if (
                not found
                or found.group(3) in self.checksums
                or found.group(3).endswith(".buildinfo")
            ):
                raise Unreadable(
                    "Checksums-Sha256 has a line that is not a checksum, a size and "
                    f"an archive's name, once: {shown(line[:120])}"
                )
            self.checksums[found.group(3)] = (found.group(1), int(found.group(2)))
        environment: dict[str, str] = {}
        for line in self.lines("Environment"):
            found = re.fullmatch(r'([A-Z_]+)="([^"\\$`]*)"', line)
            if not found or found.group(1) in environment:
                raise Unreadable(
                    f'Environment has a line that is not NAME="VALUE", once: {shown(line[:80])}'
                )
            environment[found.group(1)] = found.group(2)
        if set(environment) != {name for name, _ in recorded(hermetic(0))} or not re.fullmatch(
            r"[0-9]{1,10}", environment["SOURCE_DATE_EPOCH"]
        ):
            raise Unreadable("Environment is not LC_ALL, SOURCE_DATE_EPOCH (digits) and TZ")
        self.environment = environment
        self.epoch = int(environment["SOURCE_DATE_EPOCH"])
        self.packages: Optional[dict[str, str]] = None
        if "Installed-Build-Depends" in fields:
            self.packages = {}
            lines = self.lines("Installed-Build-Depends")
            for n, line in enumerate(lines):
                found = re.fullmatch(
                    r"([a-z0-9][a-z0-9.+-]*(?::[a-z0-9-]+)?) \(= ([A-Za-z0-9.+~:-]+)\)"
                    + ("," if n < len(lines) - 1 else ""),
                    line,
                )
                if not found or found.group(1) in self.packages:
                    raise Unreadable(
                        "Installed-Build-Depends has a line that is not "
                        f"'package (= version)', once: {shown(line[:80])}"
                    )
                self.packages[found.group(1)] = found.group(2)

    def value(self, field: str) -> str:
        """A field of one line."""
        value = self.fields[field]
        assert isinstance(value, str)
        return value

    def lines(self, field: str) -> list[str]:
        """A field of several lines."""
        value = self.fields[field]
        assert isinstance(value, list)
        return value

    def matched(self, field: str, pattern: str) -> str:
        """A field of one line that pattern matches whole."""
        value = self.value(field)
        if not re.fullmatch(pattern, value):
            raise Unreadable(
                f"has a {field} that is not as the release tools write it: {shown(value[:80])}"
            )
        return value
