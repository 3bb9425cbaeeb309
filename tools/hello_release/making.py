"""Make a release of hello: an archive for each target, its build record,
their checksums, and with --sign a signature of the checksums.

usage: tools/make-release [--sign KEY] [-j N]

Builds each release target from its own preset (the build directories that
the targets' test presets run against) and writes build/dist/:

- hello-VERSION-TARGET.tar.gz for each Linux target, and
  hello-VERSION-TARGET.zip for each Windows one, each holding one folder,
  hello-VERSION-TARGET/, with the binary, the manual page (Linux),
  README.md, LICENSE and CHANGELOG.md;
- hello-VERSION.buildinfo, the build record, in the fields of Debian's
  .buildinfo (deb822): the commit, its time (SOURCE_DATE_EPOCH) and the
  version; the system and the builder's architecture; every installed
  Debian package that goes into the bytes, with its version as dpkg
  records it (the packages of the files each build reports it read: the
  compiler's programs, headers and libraries, the linker's inputs, strip,
  CMake and make; and of the interpreter that writes the archives); each
  archive's SHA-256 and size. It holds no build path, host, user, kernel or date of the
  build;
- SHA256SUMS, in the form that `sha256sum --strict -c` reads: a line for
  each archive and for the record;
- with --sign KEY, SHA256SUMS.sig: `ssh-keygen -Y sign -f KEY -n
  hello-release` of SHA256SUMS, which `ssh-keygen -Y verify -I release -n
  hello-release` checks. A KEY that is missing, not a regular file, inside
  the tree, unreadable, not one of the maintainers' (its public half in the
  tree's allowed_signers) or protected by a passphrase with no terminal to
  ask it on stops the run before anything is built. A signature that the
  tree's allowed_signers does not verify today (a cert-authority line's
  key, a line whose valid-before has passed) stops it before the release
  is put in place.

It runs as many builds at once, and gives each as many jobs, as the
processors this process may use (its CPU affinity), or N with -j N; fewer
where ulimit -u leaves room for fewer.

The same source gives the same bytes, whatever the clone's path, umask,
time zone or locale, and whatever the day: every time stamp is the last
commit's (SOURCE_DATE_EPOCH), members are sorted, and owners and modes are
fixed. VERSION is the project() VERSION of CMakeLists.txt.

Each target is configured from its preset alone, in a build folder made
anew, in an environment of PATH, SOURCE_DATE_EPOCH, LC_ALL=C and TZ=UTC
only: no cached option or file, and no compiler or flags of the caller's
environment, reach a release. In a clone every tracked file must be its
commit's, byte for byte, whatever git is told to pass over. In a tree that
is not a git clone of its own (a source export, also one unpacked inside
another repository) SOURCE_DATE_EPOCH must be set to the time of its
commit; it then gives the same bytes as a clone.
Without it, it says so in one line and stops; so it does in a clone that
git refuses to read.

No binary ships unless it is what its row of targets.tsv says: a Linux
binary linked as the row's link says and confined by a seccomp filter for
its own processor's calling convention (and each that this machine runs
natively, with no emulator, seen confined by the kernel while it waits for
input), a Windows binary taking its C library from the row's runtime.

If a tool is missing it names the Debian package that brings it and stops
with status 2. Whatever stops it, it says why in one line, with a status
other than 0, and never leaves part of a release in build/dist/: the
release is written beside it and moved into place whole, and a build that
fails leaves the previous release as it was. One run a clone at a time:
another is named, by its process. A read-only tree, a full disk, a
build/dist that is a mount point or holds what this user cannot remove,
stop it before it builds. Ctrl-C and SIGTERM end every build it started
and remove what it wrote. Its output is written before the release is
moved into place, so that a write error leaves the previous release.
"""

import errno
import fcntl
import hashlib
import os
import re
import shutil
import signal
import tempfile
from pathlib import Path
from types import FrameType
from typing import Optional

from . import targets
from .archives import DOCS, archive_bytes, name_of
from .building import build_all, check_tools, end_builds, hermetic, space_problem
from .cli import emit, say, stop
from .record import build_record
from .signing import MAINTAINERS, sign, signing_key
from .targets import Row
from .tree import Tree, given_epoch


# The release, once it is in place: a signal after that leaves it there.
IN_PLACE: list[Path] = []
# While the release is put in place, a first 0 and the signals that came.
DEFERRED: list[int] = []


def dist_of(root: Path) -> Path:
    """Where a release of the tree is written."""
    return root / "build" / "dist"


def check_writable(root: Path) -> None:
    """Stops, in one line, on a tree where no release can be made: build/
    read-only or not writable by this user, the disk full, or build/dist a
    mount point, which a release cannot be moved into whole."""
    build_dir = root / "build"
    if build_dir.is_symlink() or (build_dir.exists() and not build_dir.is_dir()):
        stop("build is not a folder (a file or a link): a release is made in the folder build/")
    try:
        build_dir.mkdir(exist_ok=True)
        with tempfile.TemporaryFile(dir=build_dir):
            pass
    except OSError as error:
        reason = (
            "the tree is read-only"
            if error.errno == errno.EROFS
            else f"build/ cannot be written by this user ({error.strerror})"
        )
        stop(f"{reason}: a release is made in build/")
    problem = space_problem(root)
    if problem:
        stop(problem)
    dist = dist_of(root)
    if dist.is_dir() and os.path.ismount(dist):
        stop(
            "build/dist is a mount point: a release is moved there whole, which a mount point "
            "cannot take"
        )


def removable(root: Path, folder: Path) -> Optional[str]:
    """Why this user cannot remove folder and what it holds, or None."""
    if not folder.is_dir() or folder.is_symlink():
        return None
    for parent, folders, files in os.walk(folder):
        if not os.access(parent, os.W_OK | os.X_OK):
            return f"{Path(parent).relative_to(root)} is not this user's to empty"
        del folders[100:], files[100:]
    return None


def lock_holder(fd: int) -> str:
    """The process that holds the lock on fd's folder, as /proc/locks says."""
    inode = os.fstat(fd).st_ino
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as locks:
            for line in locks.read(1 << 20).splitlines():
                words = line.split()
                if len(words) > 5 and words[1] == "FLOCK" and words[5].endswith(f":{inode}"):
                    return f"process {words[4]}"
    except OSError:
        pass
    return "another process"


def hold_lock(root: Path) -> int:
    """Holds the clone's release lock until the run ends: one run a clone at
    a time. Another run's is named, by its process. Folders that an
    earlier run left when it was killed are removed."""
    fd = os.open(root / "build", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        stop(f"another release is being made in this clone ({lock_holder(fd)}): wait for it to end")
    for left in (root / "build").glob(".dist-*"):
        shutil.rmtree(left, ignore_errors=True)
    return fd


def package(
    root: Path,
    rows: dict[str, Row],
    release: str,
    epoch: int,
    commit: str,
    key: Optional[str],
    docs: dict[str, bytes],
) -> None:
    """Writes the archives, the build record, SHA256SUMS and, with a key,
    its signature into build/dist/, whole or not at all."""
    dist = dist_of(root)
    dist.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".dist-", dir=dist.parent))
    previous = None
    try:
        archives = []
        for _, row in sorted(rows.items()):
            archive = staging / name_of(release, row)
            archive.write_bytes(archive_bytes(root, row, release, epoch, docs))
            archives.append(archive)
        digests = {path.name: hashlib.sha256(path.read_bytes()).hexdigest() for path in archives}
        record = staging / f"hello-{release}.buildinfo"
        made = [(path.name, digests[path.name], path.stat().st_size) for path in archives]
        record.write_text(
            build_record(root, hermetic(epoch), list(rows.values()), release, epoch, commit, made)
        )
        digests[record.name] = hashlib.sha256(record.read_bytes()).hexdigest()
        (staging / "SHA256SUMS").write_text(
            "".join(f"{digest}  {name}\n" for name, digest in sorted(digests.items()))
        )
        if key is not None:
            sign(staging / "SHA256SUMS", key, root / MAINTAINERS)
        elif (dist / "SHA256SUMS.sig").exists():
            say(
                "the previous release was signed, and this one is not: give --sign KEY to "
                "sign it"
            )
        for made_file in staging.iterdir():
            made_file.chmod(0o644)
        staging.chmod(0o755)
        # What the caller reads, before the release is in place: a write
        # error leaves the previous release as it was.
        emit((staging / "SHA256SUMS").read_text())
        # The previous release goes only once this one is whole. A signal
        # that comes between the two renames, to whichever thread, is taken
        # once both are done, so that an interrupted run leaves one release
        # or the other in place, never neither.
        DEFERRED.append(0)
        try:
            if dist.exists() or dist.is_symlink():
                previous = Path(tempfile.mkdtemp(prefix=".dist-old-", dir=dist.parent))
                dist.rename(previous / "dist")
            staging.rename(dist)
            IN_PLACE.append(dist)
        finally:
            DEFERRED.pop(0)
            if DEFERRED:
                raise KeyboardInterrupt(DEFERRED[0])
    except OSError as error:
        shutil.rmtree(staging, ignore_errors=True)
        if error.errno == errno.ENOSPC:
            stop("the disk is full: no space left on the device for the release in build/")
        where = f" {error.filename}" if error.filename else ""
        stop(f"the release cannot be written:{where} {error.strerror}")
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    if previous is not None:
        shutil.rmtree(previous, ignore_errors=True)
        if previous.exists():
            say(
                "the release is in place; the previous one could not all be removed, "
                f"and is left in build/{previous.name}, which the next run removes"
            )


def usage() -> str:
    """The usage line of the module's text."""
    return (__doc__ or "").strip().splitlines()[3]


def run(root: Path, words: list[str]) -> None:
    """The whole run, in the order that refuses what it can before it
    builds."""
    given = dict(zip(words[::2], words[1::2]))
    if (
        len(words) % 2
        or len(given) != len(words) // 2
        or not set(given) <= {"--sign", "-j"}
        or "" in given.values()
        or ("-j" in given and not re.fullmatch(r"[1-9][0-9]{0,3}", given["-j"]))
    ):
        stop(usage(), 2)
    jobs = int(given["-j"]) if "-j" in given else len(os.sched_getaffinity(0))
    tree = Tree(root)
    given_epoch()
    tree.check_path()
    tree.check_no_replace_refs()
    rows = targets.release_rows(targets.read(root))
    check_tools(rows)
    key = signing_key(root, given["--sign"]) if "--sign" in given else None
    check_writable(root)
    lock = hold_lock(root)
    problem = removable(root, dist_of(root))
    if problem:
        stop(f"the previous release cannot be removed: {problem}")
    tree.check_committed()
    epoch = tree.source_time()
    commit = tree.source_commit()
    release = tree.version()
    build_all(root, rows, hermetic(epoch), jobs)
    # What the builds read is the commit's: a tracked file changed while
    # they ran stops the release, and the docs are packed from the commit.
    tree.check_committed()
    docs = {doc: tree.committed(doc) for doc in DOCS}
    package(root, rows, release, epoch, commit, key, docs)
    os.close(lock)


def interrupted(number: int, _: Optional[FrameType]) -> None:
    """SIGTERM ends the run as Ctrl-C does: what it started and wrote goes;
    between the renames that put a release in place, once they are done."""
    if DEFERRED:
        DEFERRED.append(number)
        return
    raise KeyboardInterrupt(number)


def main(root: Path, words: list[str]) -> None:
    """make-release's entry: the run, and how it ends on a signal or a
    reader that is gone."""
    # A closed terminal (SIGHUP) and SIGQUIT end it as SIGTERM does.
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(number, interrupted)
    try:
        run(root, words)
    except KeyboardInterrupt as signalled:
        end_builds()
        number = signalled.args[0] if signalled.args else signal.SIGINT
        if IN_PLACE:
            stop(
                f"interrupted by {signal.Signals(number).name} once the release was in place: "
                "build/dist is the new release",
                128 + number,
            )
        stop(
            f"interrupted by {signal.Signals(number).name}: the builds it started are ended, "
            "and build/dist is as it was",
            128 + number,
        )
    except BrokenPipeError:
        stop("write error: the reader of the output is gone")
