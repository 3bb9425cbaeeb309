"""Check the release that tools/make-release left in build/dist/.

It holds:
- build/dist/ holding regular files alone: exactly the archives of this
  VERSION, one for each target, the build record hello-VERSION.buildinfo
  and SHA256SUMS, and SHA256SUMS.sig where the release is signed;
- SHA256SUMS as `sha256sum --strict -c` reads it, and nothing more: one
  line an archive and one for the record, each its checksum, two blanks
  and its name, ended by a line feed, with no comment, blank line or other
  line; coreutils' sha256sum checks the lines it accepted, and only those;
- the record: its fields as make-release writes them, the version, the
  SOURCE_DATE_EPOCH and the commit of this tree (a clone's HEAD, or the
  commit .exported-from names), and each archive's SHA-256 and size;
- with --allowed-signers FILE, SHA256SUMS.sig: a signature of SHA256SUMS
  that `ssh-keygen -Y verify -f FILE -I release -n hello-release` accepts. Without
  it, a line says that no signature was checked;
- each archive byte for byte the one make-release makes of this tree: the
  commit's docs and each binary in its preset's build directory, which
  that target's test preset runs against, with fixed owners, modes and the
  commit's time: what was tested is what ships. make-release builds in a
  scratch folder of its own and leaves those folders alone, so build and
  test each target first (its workflow and its -test workflow). An
  archive that is not is read, within the bounds of a release, to name
  what differs;
- each binary stripped (no symbols, no debug information) and what its row
  of targets.tsv says: a Linux binary linked as its row's link and
  confined by a seccomp filter for its own processor's calling
  convention, as its ELF header names it (and each that this machine runs
  natively seen confined by the kernel while it waits for input: the
  build directory's binary, once the archived one is found to be its
  bytes; nothing from an archive is ever run); a Windows binary taking its
  C library from its row's runtime.

What it reads is untrusted: every name is checked before anything is
opened, only regular files in build/dist/ and the tree's own are opened,
and every file, member and line count is bounded by what a release holds.
An archive that cannot be read is one failure, and the others are still
checked. Exits 1, with a FAILED line for each difference (at most 100, and
a count of the rest), when any of that does not hold.
"""

import hashlib
import os
import stat
from pathlib import Path
from typing import Optional

from . import command, targets
from .archives import DOCS, archive_bytes, entries, folder_of, name_of
from .binaries import binary_problem, confined_here, stripped
from .building import hermetic
from .command import stop
from .dist_folder import dist_of, hold_shared_lock
from .names import record_name
from .problems import Problems
from .record import Record, build_record
from .signing import SIGNERS_HELP, allowed_signers
from .targets import Row
from .source import Tree, version_in
from .untrusted import MOST_BYTES, MOST_UNPACKED, Unreadable, listing, read_bounded, shown

# What each kind of archive holds, in its folder: (name, mode), the folder
# itself first. BINARY is the target's binary.
ENTRIES = {
    "tar.gz": [
        ("", 0o755),
        ("BINARY", 0o755),
        ("CHANGELOG.md", 0o644),
        ("LICENSE", 0o644),
        ("README.md", 0o644),
        ("hello.1", 0o644),
    ],
    "zip": [
        ("", 0o755),
        ("BINARY", 0o755),
        ("CHANGELOG.md", 0o644),
        ("LICENSE", 0o644),
        ("README.md", 0o644),
    ],
}


class Checker(Problems):
    """check-release's checks, each difference a FAILED line."""

    # --- SHA256SUMS ---------------------------------------------------------

    def read_sums(self, dist: Path) -> Optional[bytes]:
        """SHA256SUMS's bytes, read once for every check of them; None, with
        a FAILED line, where it cannot be read."""
        try:
            return read_bounded(dist / "SHA256SUMS", MOST_BYTES["SHA256SUMS"])
        except Unreadable as why:
            self.failed(f"SHA256SUMS {why}")
            return None

    def check_sums(
        self, data: Optional[bytes], read: dict[str, str], wanted: list[str]
    ) -> dict[str, str]:
        """SHA256SUMS (its bytes, data) names exactly wanted, and for each
        file read well its checksum is the SHA-256 of the bytes read (read:
        {name: digest}), computed here: no other program is asked."""
        if data is None:
            return {}
        listed = self.sums_lines(data)
        self.expect_same("SHA256SUMS", list(listed), list(wanted))
        for name, digest in sorted(listed.items()):
            if name in read and read[name] != digest:
                self.failed(
                    f"SHA256SUMS: the checksum of {shown(name)} is {digest}, where its bytes' is "
                    f"{read[name]}"
                )
        return listed

    # --- The build record ---------------------------------------------------

    def read_record(self, dist: Path, name: str) -> tuple[Optional[Record], Optional[bytes]]:
        """The release's build record and its bytes, or None with a FAILED
        line naming it."""
        try:
            data = read_bounded(dist / name, MOST_BYTES["buildinfo"])
            return Record(data), data
        except Unreadable as why:
            self.failed(f"{name} {why}")
            return None, None

    def check_record_made_here(
        self,
        root: Path,
        rows: list[Row],
        name: str,
        data: bytes,
        record: Record,
        archives: list[str],
        digests: dict[str, tuple[str, int]],
    ) -> None:
        """The record is the one make-release writes here of these archives:
        the same fields, and the packages at the versions installed here."""
        if set(digests) != set(archives):
            return
        made = build_record(
            root,
            hermetic(record.epoch),
            rows,
            record.version,
            record.commit,
            [(archive, *digests[archive]) for archive in sorted(archives)],
            quiet=True,
        ).encode()
        if made == data:
            return
        ours, theirs = made.decode().splitlines(), data.decode("ascii", "replace").splitlines()
        at = next(
            (n for n, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs))
        )
        self.failed(
            f"{name} is not the record make-release writes here: line {at + 1} is "
            f"{shown(theirs[at] if at < len(theirs) else '(none)')}, where make-release writes "
            f"{shown(ours[at] if at < len(ours) else '(none)')}"
        )

    # --- The archives -------------------------------------------------------

    def what_differs(
        self,
        root: Path,
        name: str,
        row: Row,
        data: bytes,
        version: str,
        epoch: int,
        docs: dict[str, bytes],
    ) -> None:
        """FAILED lines for what an archive holds that make-release's does
        not: its entries, their kinds, owners, modes and times, and files
        that are not the tree's."""
        kind = row.archive
        folder = folder_of(version, row)
        wanted = [
            (f"{folder}/{entry.replace('BINARY', row.binary)}".rstrip("/"), mode)
            for entry, mode in ENTRIES[kind]
        ]
        found = list(entries(kind, data))
        self.expect_same(
            name, [(entry.rstrip("/"), mode) for entry, _, mode, *_ in found], list(wanted)
        )
        for entry, what, _, owner, mtime, body in found:
            where = f"{name}: {shown(entry)}"
            inner = entry.rstrip("/")
            wanted_kind = "folder" if inner == folder else "file"
            if what != wanted_kind:
                said = {"file": "a regular file", "folder": "a folder"}
                self.failed(f"{where} is {said.get(what, what)}, not {said[wanted_kind]}")
            if owner is not None:
                self.expect(f"{where} owner", owner, (0, 0, "root", "root"))
            self.expect(f"{where} time", mtime, epoch - epoch % 2 if kind == "zip" else epoch)
            member = inner.split("/", 1)[1] if inner.startswith(folder + "/") else None
            if body is None or member not in {
                entry.replace("BINARY", row.binary) for entry, _ in ENTRIES[kind]
            }:
                continue
            if member in docs:
                if docs[member] != body:
                    self.failed(f"{where} is not the commit's {member}")
            else:
                source = root / "build" / row.preset / member
                try:
                    same = read_bounded(source, MOST_UNPACKED) == body
                except Unreadable:
                    same = False
                if not same:
                    self.failed(f"{where} is not {source.relative_to(root)}")
            if member == row.binary:
                try:
                    problem = binary_problem(row, body)
                except Exception as error:
                    problem = f"cannot be read as a binary: {type(error).__name__}"
                if problem:
                    self.failed(f"{where} {problem}")

    def check_binary(self, root: Path, name: str, row: Row) -> None:
        """The build directory's binary, which the archive was found to hold
        byte for byte: stripped, as its row says, and, where this machine
        runs it natively, seen confined by the kernel."""
        path = row.built(root)
        where = f"{name}: build/{row.preset}/{row.binary}"
        data = path.read_bytes()
        if not stripped(data):
            self.failed(f"{where} carries symbols or debug information")
        problem = binary_problem(row, data) or confined_here(row, path)
        if problem:
            self.failed(f"{where} {problem}")

    def check_archive(
        self,
        root: Path,
        dist: Path,
        name: str,
        row: Row,
        version: str,
        epoch: int,
        digests: dict[str, tuple[str, int]],
        docs: dict[str, bytes],
    ) -> None:
        """One archive: make-release's bytes of this tree, or FAILED lines
        that say what differs. digests gets its SHA-256 and size; docs are
        the commit's docs, which an archive holds."""
        try:
            data = read_bounded(dist / name, MOST_BYTES["archive"])
        except Unreadable as why:
            self.failed(f"{name} {why}")
            return
        digests[name] = (hashlib.sha256(data).hexdigest(), len(data))
        made: Optional[bytes]
        try:
            made = archive_bytes(root, row, version, epoch, docs)
        except OSError as error:
            where = Path(error.filename or "")
            self.failed(
                f"{name} cannot be made again here to compare: "
                f"{where.relative_to(root) if where.is_relative_to(root) else where} "
                f"{error.strerror} (the archive holds the binary that the target's suite ran "
                f"against: cmake --workflow --preset {row.preset} && cmake --workflow --preset "
                f"{row.preset}-test)"
            )
            return
        if made == data:
            self.check_binary(root, name, row)
            return
        before = len(self.problems)
        try:
            self.what_differs(root, name, row, data, version, epoch, docs)
        except Unreadable as why:
            self.failed(f"{name} {why}")
        except Exception as error:
            # A damaged archive raises what its reader meets first: tarfile's,
            # zipfile's or zlib's errors, or others.
            self.failed(
                f"{name} cannot be read as a {row.archive}: {type(error).__name__}: "
                f"{shown(str(error)[:200])}"
            )
        if made is not None and len(self.problems) == before:
            at = next(
                (n for n, (a, b) in enumerate(zip(data, made)) if a != b), min(len(data), len(made))
            )
            self.failed(
                f"{name} is not the archive make-release makes of this tree: its {len(data)} "
                f"bytes differ from the {len(made)} made here from byte {at} on"
            )

    # --- The release --------------------------------------------------------

    def check_folder(self, dist: Path, wanted: list[str], label: str = "build/dist") -> list[str]:
        """The release folder holds regular files alone, exactly wanted (and
        SHA256SUMS.sig, where the release is signed). Returns the names of
        the regular files there."""
        present = listing(dist, f"FAILED: {label}")
        if "SHA256SUMS.sig" in present:
            wanted = [*wanted, "SHA256SUMS.sig"]
        regular = []
        for entry in present:
            try:
                kind = os.lstat(dist / entry).st_mode
            except OSError:
                kind = 0
            if stat.S_ISREG(kind):
                regular.append(entry)
            else:
                self.failed(
                    f"{shown(label + '/' + entry)} is not a regular file (a link, a folder or "
                    "another kind)"
                )
        self.expect_same(label, list(present), list(wanted))
        return regular


def main(root: Path, words: list[str]) -> None:
    """check-release's entry."""
    parser = command.parser("[--allowed-signers FILE]", "Check the release in build/dist/.")
    parser.add_argument("--allowed-signers", action=command.Once, metavar="FILE", help=SIGNERS_HELP)
    signers = allowed_signers(parser.parse_args(words).allowed_signers)
    hold_shared_lock(root)
    tree = Tree(root)
    tree.check_whole()
    dist = dist_of(root)
    version = version_in(tree.committed("CMakeLists.txt"))
    if version is None:
        stop("no VERSION in the project() of the commit's CMakeLists.txt")
    epoch = tree.source_time()
    # The commit's table, read by the commit's reader: nothing of the work
    # tree is run.
    rows = targets.release_rows(targets.read_committed(tree))
    archives = {name_of(version, row): row for row in rows.values()}
    record_file = record_name(version)
    check = Checker()
    present = check.check_folder(dist, [*archives, record_file, "SHA256SUMS"])
    docs = {doc: tree.committed(doc) for doc in DOCS}

    digests: dict[str, tuple[str, int]] = {}
    for name, row in sorted(archives.items()):
        if name in present:
            check.check_archive(root, dist, name, row, version, epoch, digests, docs)
    record, data = check.read_record(dist, record_file) if record_file in present else (None, None)
    if record is not None and data is not None:
        check.expect(f"{record_file} Version", record.version, version)
        check.expect(f"{record_file} SOURCE_DATE_EPOCH", record.epoch, epoch)
        commit = tree.commit()
        if commit is not None and record.commit != commit:
            check.failed(
                f"{record_file}: Git-Commit {record.commit} is not this tree's commit, {commit}"
            )
        check.check_record_files(record_file, record, list(archives), digests)
        check.check_record_made_here(
            root, list(rows.values()), record_file, data, record, list(archives), digests
        )
    read = {name: digest for name, (digest, _) in digests.items()}
    if record is not None and data is not None:
        read[record_file] = hashlib.sha256(data).hexdigest()
    sums = check.read_sums(dist) if "SHA256SUMS" in present else None
    check.check_sums(sums, read, [*archives, record_file])
    check.check_signature(dist, signers, sums)
    signed = " and SHA256SUMS.sig" if signers else ""
    check.report(
        f"{len(archives)} archives of hello {version}, its build record, SHA256SUMS{signed} hold"
    )
