"""Rebuild a downloaded release of hello, and compare it byte for byte.

Run in a clone of the project, where DIR is a release folder as
make-release makes it (the archives, hello-VERSION.buildinfo, SHA256SUMS
and, where it is signed, SHA256SUMS.sig). It:

1. checks DIR as check-release would: SHA256SUMS and its checksums, the
   build record and the archives it names, and the signature, at the
   release's own time (its record's SOURCE_DATE_EPOCH), with the
   --allowed-signers FILE given, or else with this clone's allowed_signers
   where it holds a maintainer's key (where it holds none, no signature is
   checked, and a line says so);
2. compares the record's build environment with this machine's: the
   system, the architecture, and each package recorded, naming each whose
   version here is another, or that is missing here;
3. builds the record's commit, which must be on this clone's own main
   branch (a tag or another remote's branch, which a plain git fetch
   brings, is not enough), as make-release builds: its files written from
   its blobs into a scratch folder of the system's temporary folder, with
   nothing of the clone's configuration run (no hook, fsmonitor or
   filter), each target built there by this clone's own release tools,
   with the record's SOURCE_DATE_EPOCH. No release tool of the commit
   runs, whatever the record names; the commit's CMake code does, which
   is why it must be on main;
4. compares each archive and the record with those it made. It exits 0 and
   says "the same bytes" only when all of them match; otherwise it exits 1,
   naming each file that differs, the first member of an archive that
   differs, and the recorded packages that go into it and differ here (or
   that none does).

A commit that the clone does not have, a DIR that is not a release, a
record that cannot be read and a partial clone (which would fetch the
objects a record names, running the remote's commands) are each named in
one line. What it reads from DIR is untrusted and bounded, as
check-release reads it, and nothing from DIR is ever run. The clone's own
work tree and build/ are left as they were; the scratch folder goes
however the run ends, Ctrl-C included, and its builds end with the run,
SIGKILL too.
"""

import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
from pathlib import Path
from typing import Optional

from . import command, releasing
from .archives import entries, name_of
from .building import hermetic
from .command import emit, me, stop
from .packages import Installed, builder_architecture, os_release
from .names import RECORD, record_name
from .problems import Problems
from .record import Record
from .releasing import Made, left_behind, scratch_folder
from .signing import (
    MAINTAINERS,
    SIGNERS_HELP,
    VERIFIED,
    allowed_signers,
    maintainer_keys,
    verify_time,
)
from .targets import Row
from .source import EPOCHS, Tree, version_in
from .untrusted import MOST_BYTES, MOST_RELEASE, Unreadable, listing, read_bounded, shown

# The scratch folder of a run, in the system's temporary folder.
SCRATCH = "hello-rebuild-"


def arguments(words: list[str]) -> tuple[Optional[str], Path]:
    """(allowed signers or None, DIR), or the usage line and status 2."""
    parser = command.parser(
        "[--allowed-signers FILE] DIR", "Rebuild the release in DIR, and compare it byte for byte."
    )
    parser.add_argument("--allowed-signers", action=command.Once, metavar="FILE", help=SIGNERS_HELP)
    parser.add_argument("DIR", help="the release's folder")
    given = parser.parse_args(words)
    if not given.DIR:
        parser.error("DIR")
    return allowed_signers(given.allowed_signers), Path(given.DIR)


# The notes a run prints on the environment, at most, and their length.
MOST_NOTES = 100
MOST_NOTE_LENGTH = 300


def cut(line: str) -> str:
    """A line cut to a note's length."""
    return line if len(line) <= MOST_NOTE_LENGTH else line[:MOST_NOTE_LENGTH] + "..."


class Download:
    """A release folder, read once: SHA256SUMS, its signature, and each file
    SHA256SUMS names, within a release's bounds. What is verified and
    compared is these bytes, whatever the folder holds later."""

    def __init__(self, folder: Path) -> None:
        if folder.is_symlink() or not folder.is_dir():
            stop(f"{shown(str(folder))} is not a folder holding a release")
        names = listing(folder, shown(str(folder)))
        records = [name for name in names if re.fullmatch(RECORD, name)]
        if len(records) != 1 or "SHA256SUMS" not in names:
            stop(
                f"{shown(str(folder))} is not a release of hello: it holds "
                f"{len(records)} build records (hello-VERSION.buildinfo) and "
                f"{'a' if 'SHA256SUMS' in names else 'no'} SHA256SUMS, where a release holds "
                "one of each"
            )
        self.folder, self.name = folder, records[0]
        self.check = Problems()
        self.sums = self.read("SHA256SUMS", MOST_BYTES["SHA256SUMS"])
        self.listed = self.check.sums_lines(self.sums) if self.sums is not None else {}
        self.files: dict[str, bytes] = {}
        left = MOST_RELEASE
        # The record first: what is left goes to the archives.
        for listed in sorted(self.listed, key=lambda name: (name != self.name, name)):
            kind = "buildinfo" if listed.endswith(".buildinfo") else "archive"
            try:
                size = os.lstat(folder / listed).st_size
            except OSError:
                size = 0
            if size > left:
                self.check.failed(
                    f"{shown(listed)} is {size} bytes, and what SHA256SUMS lists would then be "
                    f"more than a release's {MOST_RELEASE} bytes all together"
                )
                continue
            data = self.read(listed, min(MOST_BYTES[kind], left))
            if data is not None:
                self.files[listed] = data
                left -= len(data)
        kept = {"SHA256SUMS", "SHA256SUMS.sig", *self.listed}
        self.others = [name for name in names if name not in kept]
        self.at = self.signed_at()

    def read(self, name: str, most: int) -> Optional[bytes]:
        """A file of the folder, bounded; None, with a FAILED line, where it
        cannot be read."""
        try:
            return read_bounded(self.folder / name, most)
        except Unreadable as why:
            self.check.failed(f"{name} {why}")
            return None

    def signed_at(self) -> Optional[int]:
        """The release's own time, SOURCE_DATE_EPOCH as the record's bytes
        give it, at which its signature is verified, as a key retired since
        still signed it then; None where the record gives no such line.
        Once verified, the record is parsed, and its time must be this."""
        found = re.search(
            rb'^ SOURCE_DATE_EPOCH="([0-9]{1,10})"$', self.files.get(self.name, b""), re.M
        )
        return int(found.group(1)) if found else None

    def verify(self, signers: Optional[str]) -> Record:
        """Step 1: the signature of SHA256SUMS, the checksums of the bytes
        read, and only then the record, parsed from its bytes; FAILED lines
        and status 1 where they do not hold."""
        if signers is None:
            emit(
                f"{me()}: no signature was checked: this clone's {MAINTAINERS} holds no "
                "maintainer's key, and no --allowed-signers FILE is given; the rebuild is the "
                "check\n"
            )
        else:
            self.check.check_signature(self.folder, signers, self.sums, self.at)
        if self.name not in self.listed:
            self.check.failed(f"SHA256SUMS does not list the build record {self.name}")
        for name, data in sorted(self.files.items()):
            digest = hashlib.sha256(data).hexdigest()
            if digest != self.listed[name]:
                self.check.failed(
                    f"SHA256SUMS: the checksum of {shown(name)} is {self.listed[name]}, where "
                    f"its bytes' is {digest}"
                )
        if self.check.problems:
            self.check.report("")
        try:
            record = Record(self.files[self.name])
        except Unreadable as why:
            stop(f"the build record {self.name} {why}")
        if self.name != record_name(record.version):
            stop(f"the build record {self.name} is of version {record.version}")
        digests = {
            name: (hashlib.sha256(data).hexdigest(), len(data))
            for name, data in self.files.items()
            if name != self.name
        }
        self.check.check_record_files(self.name, record, list(record.checksums), digests)
        self.check.expect_same("SHA256SUMS", list(self.listed), [*record.checksums, self.name])
        if self.check.problems:
            self.check.report("")
        if record.epoch != self.at:
            stop(
                f"the build record {self.name} does not give its time as the release tools "
                "write it, one line ' SOURCE_DATE_EPOCH=\"N\"' of its Environment"
            )
        if record.epoch not in EPOCHS:
            stop(
                f"the record's SOURCE_DATE_EPOCH, {record.epoch}, is outside the times a "
                f"release's archives can hold: {EPOCHS.start} to {EPOCHS.stop - 1}"
            )
        return record


def compare_environment(
    record: Record,
) -> tuple[list[str], dict[str, tuple[str, Optional[str]]], Optional[Installed]]:
    """Step 2: the lines that name what differs between the record's
    environment and this machine's; and {package: (recorded, here)} of each
    recorded package whose version differs, None where missing here."""
    said = []
    here_origin, here_arch = os_release(), builder_architecture()
    origin, arch = record.value("Build-Origin"), record.value("Build-Architecture")
    if origin != here_origin:
        said.append(f"the system: recorded {shown(origin)}, here {shown(here_origin)}")
    if arch != here_arch:
        said.append(f"the architecture: recorded {shown(arch)}, here {shown(here_arch)}")
    differ: dict[str, tuple[str, Optional[str]]] = {}
    installed = Installed.here()
    if record.packages is None:
        said.append("the record lists no package versions: its builder had no dpkg-query")
    elif installed is None:
        said.append("this machine has no dpkg-query: the recorded packages cannot be compared")
    else:
        here = {}
        for package in record.packages:
            found = installed.find(package)
            if found is not None and installed.shown(found) == package:
                here[package] = installed.version(found)
        for package, version in sorted(record.packages.items()):
            if here.get(package) != version:
                differ[package] = (version, here.get(package))
                said.append(
                    f"{package}: recorded {version}, "
                    + (f"here {here[package]}" if package in here else "missing here")
                )
    return said, differ, installed


def check_commit(tree: Tree, commit: str) -> None:
    """Stops, in one line, unless commit is one of the project's own: in
    this clone, and on its own main branch. The commit's CMake code
    runs in the build, so a tag or another remote's branch, which a plain
    git fetch brings, is not enough."""
    if not tree.own_clone():
        stop(
            "this tree is not a git clone of the project: rebuild-release builds the "
            "record's commit from a clone's history"
        )
    tree.check_whole()
    problem = tree.main_problem(commit)
    if problem:
        stop(f"{problem}: only the project's own commits are built")


def first_member_that_differs(row: Row, ours: bytes, theirs: bytes) -> str:
    """The first member whose name, kind, mode, owner, time or bytes differ
    between two archives of a row's kind, or a note on why none can
    be named."""
    try:
        mine, given = list(entries(row.archive, ours)), list(entries(row.archive, theirs))
    except Exception as error:
        return f"(its members cannot be read: {shown(str(error)[:120])})"
    fields = ("name", "kind", "mode", "owner", "time", "bytes")
    for a, b in zip(mine, given):
        if a != b:
            what = next(field for field, x, y in zip(fields, a, b) if x != y)
            return f"its first member that differs is {shown(b[0])} ({what})"
    if len(mine) != len(given):
        return f"it holds {len(given)} members, where the rebuild holds {len(mine)}"
    return "(its members are the same: the archive's own headers differ)"


# The record's fields that are facts of the release; the others say where
# it was built, and are compared as its environment.
FACTS = ("Format", "Source", "Binary", "Version", "Git-Commit", "Checksums-Sha256", "Environment")


def record_differences(given: Record, made: Record) -> list[str]:
    """The facts in which the rebuild's record differs from the release's."""
    return [field for field in FACTS if given.fields.get(field) != made.fields.get(field)]


def compare(
    rebuilt: Made,
    download: Download,
    record: Record,
    differ: dict[str, tuple[str, Optional[str]]],
    installed: Optional[Installed],
) -> list[str]:
    """Step 4: each archive of the release, as read, against the one made
    here, and the record's facts against the rebuild's; lines naming each
    that differs."""
    said = []
    made = rebuilt.dist
    by_archive = {name_of(record.version, row): row for row in rebuilt.rows.values()}
    wanted = sorted(
        {
            *record.checksums,
            *(p.name for p in made.iterdir() if p.name.endswith((".tar.gz", ".zip"))),
        }
    )
    for file in wanted:
        ours = made / file
        if not ours.is_file():
            said.append(f"{file} is in the release, and the rebuild makes no such file")
            continue
        if file not in record.checksums:
            said.append(f"{file} is made by the rebuild, and the release lacks it")
            continue
        given = download.files.get(file, b"")
        if ours.read_bytes() == given:
            continue
        row = by_archive.get(file)
        packages = differ
        if row is not None and installed is not None and differ:
            inside = {
                installed.shown(key)
                for key in installed.traced(rebuilt.source, row, hermetic(record.epoch))
            }
            packages = {
                package: versions for package, versions in differ.items() if package in inside
            }
        if packages:
            versions = "; ".join(
                f"{package}: recorded {old}, here {new or 'missing'}"
                for package, (old, new) in sorted(packages.items())[:MOST_NOTES]
            )
            why = (
                f"the recorded packages that go into it and differ here: {versions}: install "
                "the recorded versions (Debian's snapshot archive has them) and run it again"
            )
        else:
            why = "no recorded package that goes into it differs here"
        member = (
            f"; {first_member_that_differs(row, ours.read_bytes(), given)}"
            if row is not None
            else ""
        )
        said.append(f"{file} differs{member}; {why}")
    try:
        record_made = Record((made / download.name).read_bytes())
    except (OSError, Unreadable) as error:
        said.append(f"{download.name} is not made by the rebuild as a record: {error}")
    else:
        facts = record_differences(record, record_made)
        if facts:
            said.append(f"{download.name} differs in {', '.join(facts)}")
    return said


def main(root: Path, words: list[str]) -> None:
    """rebuild-release's entry."""
    # The handlers come first: whatever is made after them goes on a signal.
    command.end_on_signals()
    try:
        rebuild(root, words)
    except KeyboardInterrupt as signalled:
        number = command.signal_of(signalled)
        stop(
            f"interrupted by {signal.Signals(number).name}: what it started is ended, and its "
            "scratch folder removed",
            128 + number,
        )


def rebuild(root: Path, words: list[str]) -> None:
    """The steps, in the order that verifies before it parses, and parses
    before it builds."""
    signers, folder = arguments(words)
    if signers is None and maintainer_keys(root):
        # The maintainers' keys, as this clone holds them.
        signers = str(root / MAINTAINERS)
        emit(f"{me()}: the signature is verified with this clone's {MAINTAINERS}\n")
    download = Download(folder)
    record = download.verify(signers)
    if signers is not None:
        emit(
            f"{me()}: SHA256SUMS.sig verified at the release's own time, SOURCE_DATE_EPOCH="
            f"{record.epoch} ({verify_time(record.epoch)}): {' '.join(VERIFIED[:1])}\n"
        )
    if download.others:
        shown_others = ", ".join(shown(name) for name in download.others[:10])
        more = f" and {len(download.others) - 10} more" if len(download.others) > 10 else ""
        emit(f"{me()}: leaves alone what SHA256SUMS does not name: {shown_others}{more}\n")
    tree = Tree(root)
    emit(
        f"{me()}: {shown(str(folder))} holds hello {record.version}, commit "
        f"{record.commit}, SOURCE_DATE_EPOCH={record.epoch}\n"
    )
    environment, differ, installed = compare_environment(record)
    for line in environment[:MOST_NOTES]:
        emit(f"{me()}: differs from the record: {cut(line)}\n")
    if len(environment) > MOST_NOTES:
        emit(f"{me()}: differs from the record: and {len(environment) - MOST_NOTES} more\n")
    check_commit(tree, record.commit)
    status, made_by, _ = tree.git("cat-file", "blob", f"{record.commit}:CMakeLists.txt")
    version = version_in(made_by) if status == 0 else None
    if version != record.version:
        stop(
            f"the record's commit {record.commit[:12]} is not of version {record.version}: its "
            f"CMakeLists.txt says {version or 'no version'}"
        )
    if signers is None:
        emit(
            f"{me()}: the record is unverified (give --allowed-signers FILE): it chooses the "
            "commit built, which is on this clone's main branch\n"
        )
    # Made, filled and removed under the signal handlers: a signal at any
    # moment leaves no scratch folder.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, *command.ENDING))
    temporary = Path(tempfile.gettempdir())
    for left in left_behind(temporary, SCRATCH):
        shutil.rmtree(left, ignore_errors=True)
    scratch = scratch_folder(temporary, SCRATCH, "set TMPDIR to another folder")
    try:
        # A signal held until now is taken here, where the folder goes.
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        emit(
            f"{me()}: building {record.commit[:12]} in a scratch folder, from its blobs, with "
            "this clone's release tools\n"
        )
        made = releasing.make(
            tree, record.commit, record.epoch, scratch, len(os.sched_getaffinity(0)), None
        )
        differences = compare(made, download, record, differ, installed)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for line in differences[:MOST_NOTES]:
        emit(f"{me()}: {cut(line) if ' differs; ' not in line else line[:4000]}\n")
    if len(differences) > MOST_NOTES:
        emit(f"{me()}: and {len(differences) - MOST_NOTES} more\n")
    if differences:
        sys.exit(1)
    noted = " (the packages that differ are noted above)" if differ else ""
    emit(
        f"{me()}: the same bytes: {len(record.checksums)} archives and the "
        f"build record's facts of hello {record.version}{noted}\n"
    )
