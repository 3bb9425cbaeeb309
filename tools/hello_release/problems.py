"""The differences a check finds, each a FAILED line, and the checks of a
release that check-release and rebuild-release share: SHA256SUMS's lines,
the record's checksums, the signature."""

import os
import re
import sys
from pathlib import Path
from typing import Optional

from .command import emit, me
from .names import NAME
from .record import Record
from .signing import signature_problem
from .untrusted import shown

MOST_FAILED_LINES = 100


class Problems:
    """The differences found, each a FAILED line, and the checks that
    check-release and rebuild-release share."""

    def __init__(self) -> None:
        self.problems: list[str] = []

    def failed(self, what: str) -> None:
        """One difference."""
        self.problems.append(what)

    def expect(self, what: str, found: object, wanted: object) -> None:
        """A FAILED line unless found equals wanted."""
        if found != wanted:
            self.failed(f"{what}: {shown(str(found))}, not {shown(str(wanted))}")

    def expect_same(self, what: str, found: list[object], wanted: list[object]) -> None:
        """A FAILED line for each way found differs from wanted: an entry
        that is not wanted, one that is missing, one found twice."""
        for extra in sorted(set(map(str, found)) - set(map(str, wanted))):
            self.failed(f"{what}: {shown(extra)} is not expected")
        for missing in sorted(set(map(str, wanted)) - set(map(str, found))):
            self.failed(f"{what}: {shown(missing)} is missing")
        for twice in sorted({str(entry) for entry in found if found.count(entry) > 1}):
            self.failed(f"{what}: {shown(twice)} is there more than once")

    def sums_lines(self, data: bytes) -> dict[str, str]:
        """The lines of SHA256SUMS that are a checksum and a release file's
        name, as {name: checksum}; a FAILED line for every other, and for a
        name given twice."""
        lines = data.split(b"\n")
        if lines[-1] != b"":
            self.failed("SHA256SUMS does not end its last line with a line feed")
        else:
            lines.pop()
        listed: dict[str, str] = {}
        for number, line in enumerate(lines, 1):
            found = re.fullmatch(rb"([0-9a-f]{64})  (" + NAME + rb")", line)
            if not found:
                cut = line if len(line) <= 120 else line[:120] + b"..."
                self.failed(
                    f"SHA256SUMS line {number} is not a checksum and a release file's name: "
                    f"{shown(cut)}"
                )
                continue
            name = found.group(2).decode()
            if name in listed:
                self.failed(f"SHA256SUMS: {shown(name)} is there more than once")
            listed[name] = found.group(1).decode()
        return listed

    def check_record_files(
        self,
        name: str,
        record: Record,
        archives: list[str],
        digests: dict[str, tuple[str, int]],
    ) -> None:
        """The record's archives are the release's, and its checksums and
        sizes theirs. digests: {archive: (sha256, size)} of those read."""
        self.expect_same(f"{name} Checksums-Sha256", list(record.checksums), list(archives))
        for archive, (digest, size) in sorted(record.checksums.items()):
            if archive in digests and digests[archive] != (digest, size):
                self.failed(f"{name}: the checksum or size of {archive} is not the archive's")

    def check_signature(
        self, dist: Path, signers: Optional[str], sums: Optional[bytes], at: Optional[int] = None
    ) -> None:
        """SHA256SUMS.sig verifies SHA256SUMS (at the time at, now where it
        is None), or a line that no signature was checked."""
        if signers is None:
            there = (
                "SHA256SUMS.sig is there, but " if os.path.lexists(dist / "SHA256SUMS.sig") else ""
            )
            emit(f"{me()}: {there}no signature was checked (give --allowed-signers FILE)\n")
            return
        problem = signature_problem(dist, signers, sums, at)
        if problem:
            self.failed(problem)

    def report(self, summary: str) -> None:
        """The FAILED lines, at most so many and a count of the rest, and
        the status; or the summary."""
        for problem in self.problems[:MOST_FAILED_LINES]:
            print(f"{me()}: FAILED: {problem}", file=sys.stderr)
        if len(self.problems) > MOST_FAILED_LINES:
            print(
                f"{me()}: FAILED: and {len(self.problems) - MOST_FAILED_LINES} more",
                file=sys.stderr,
            )
        if self.problems:
            sys.exit(1)
        emit(f"{me()}: {summary}\n")
