"""targets.tsv, as cmake/targets.cmake reads and checks it: the one reader
of the table, which the tools run as a script."""

import dataclasses
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from .command import stop
from .source import Tree

COLUMNS = (
    "name",
    "preset",
    "kind",
    "processor",
    "triple",
    "debian",
    "runtime",
    "link",
    "emulator",
    "archive",
    "packages",
)


@dataclasses.dataclass(frozen=True)
class Row:
    """One row of the table, its columns as the reader gives them."""

    name: str
    preset: str
    kind: str
    processor: str
    triple: str
    debian: str
    runtime: str
    link: str
    emulator: str
    archive: str
    packages: tuple[str, ...]

    @property
    def system(self) -> str:
        """linux or windows."""
        return "windows" if "-windows-" in self.name else "linux"

    @property
    def binary(self) -> str:
        """The binary's name in its build folder and in the archive."""
        return "hello.exe" if self.system == "windows" else "hello"

    def built(self, root: Path) -> Path:
        """The row's binary in its preset's build folder of the tree."""
        return root / "build" / self.preset / self.binary


def parse(listing: str) -> dict[str, Row]:
    """The rows of what `cmake -P cmake/targets.cmake` prints, by name: a
    row a line, a tab between columns, packages with commas."""
    rows = {}
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) != len(COLUMNS):
            raise ValueError(f"a row of {len(fields)} columns, not {len(COLUMNS)}: {line!r}")
        name, preset, kind, processor, triple, debian, runtime, link, emulator, archive = fields[
            :-1
        ]
        row = Row(
            name,
            preset,
            kind,
            processor,
            triple,
            debian,
            runtime,
            link,
            emulator,
            archive,
            tuple(fields[-1].split(",")),
        )
        rows[row.name] = row
    return rows


def read(root: Path) -> dict[str, Row]:
    """The tree's rows, by name, in the table's order. A malformed row stops
    the run in the one line that names it."""
    if not shutil.which("cmake"):
        stop("missing: apt-get install cmake", 2)
    run = subprocess.run(
        ["cmake", "-P", str(root / "cmake" / "targets.cmake")],
        capture_output=True,
        text=True,
        errors="replace",
        check=False,
    )
    found = re.search(r"^ *(targets\.tsv\S*: .*)$", run.stderr, re.M)
    if run.returncode != 0 or found:
        stop(found.group(1) if found else f"cmake cannot read targets.tsv: {run.stderr.strip()}")
    try:
        rows = parse(run.stdout)
    except ValueError as error:
        stop(f"cmake -P cmake/targets.cmake printed {error}")
    # cmake exits 0 and prints nothing where it cannot open the table (under
    # ulimit -n 12, for one): no row is a failed read, never an empty table.
    if not release_rows(rows):
        stop("cmake -P cmake/targets.cmake printed no release row of targets.tsv")
    return rows


def read_committed(tree: Tree) -> dict[str, Row]:
    """The rows of the tree's commit, read by the commit's own reader from
    the commit's table, whatever the work tree holds now."""
    with tempfile.TemporaryDirectory(prefix="hello-rows-") as scratch:
        for name in ("cmake/targets.cmake", "targets.tsv"):
            path = Path(scratch) / name
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(tree.committed(name))
        return read(Path(scratch))


def release_rows(rows: dict[str, Row]) -> dict[str, Row]:
    """The rows that are shipped, by name."""
    return {name: row for name, row in rows.items() if row.kind == "release"}
