"""Make a release of hello: an archive for each target, its build record,
their checksums, and with --sign a signature of the checksums.

Writes the files of the clone's HEAD from their blobs into a scratch
folder, build/.release-XXXXXXXX/, builds each release target there from
its own preset, and writes build/dist/. Nothing else of the clone reaches
a build: no untracked or ignored file, no edit, none of its configuration.
The build folders that the targets' suites run against are left as they
are; check-release compares the archives' binaries with them.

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

Each target is configured from its preset alone, in a new build folder,
in an environment of PATH, SOURCE_DATE_EPOCH, LC_ALL=C and TZ=UTC only:
no cached option or file, and no compiler or flags of the caller's
environment, reach a release. In a clone every tracked file must be its
commit's, byte for byte, whatever git is told to pass over, since the
suites tested the work tree; this is checked before anything of the tree
runs. A partial clone, which fetches what it lacks as it reads, and a
clone whose core.worktree is elsewhere are refused. In a tree that is not
a git clone of its own (a source export, also one unpacked inside another
repository: it has no .git) SOURCE_DATE_EPOCH must be set to the time of
its commit; its files but build/ are copied into the scratch folder, and
it gives the same bytes as a clone. Without it, it says so in one line
and stops; so it does in a clone that git refuses to read.

No binary ships unless it is what its row of targets.tsv says: a Linux
binary linked as the row's link says and confined by a seccomp filter for
its own processor's calling convention (and each that this machine runs
natively, with no emulator, seen confined by the kernel while it waits for
input), a Windows binary taking its C library from the row's runtime.

If a tool is missing it names the Debian package that brings it and stops
with status 2. Whatever stops it, it says why in one line, with a status
other than 0, and never leaves part of a release in build/dist/: the
release is written in the scratch folder and moved into place whole, and
a build that fails leaves the previous release as it was. One run a clone
at a time: another is named, by its process. A read-only tree, a full
disk, a build/dist that is a mount point or holds what this user cannot
remove, stop it before it builds. Ctrl-C and SIGTERM end every build it
started and remove what it wrote. Each build step runs under a watcher
that kills it, and all it started, when this process ends, SIGKILL too.
A run killed while it swaps the releases leaves the previous one in its
scratch folder, and the next run puts it back before anything else. A
run removes only the scratch folders that the tools made (each holds the
file .made-by-the-release-tools), never another folder of build/. Its
output is written before the release is moved into place, so that a
write error leaves the previous release.
"""

import argparse
import errno
import os
import re
import shutil
import signal
from pathlib import Path

from . import command, releasing
from .building import end_builds
from .command import emit, say, stop
from .dist_folder import PREVIOUS, SCRATCH, check_writable, dist_of, hold_lock, removable
from .releasing import scratch_folder
from .signing import signing_key
from .source import EXPORTED_FROM, Tree, given_epoch

# The release, once it is in place: a signal after that leaves it there.
IN_PLACE: list[Path] = []


def put_in_place(root: Path, made: Path, scratch: Path) -> None:
    """Moves the release made into build/dist, and the previous one into
    the scratch folder, which goes with it. A signal that comes between the
    two renames, to whichever thread, is taken once both are done; a run
    killed between them leaves the previous release in the scratch folder,
    and the next run puts it back first."""
    dist = dist_of(root)
    command.DEFERRED.append(0)
    try:
        moved = os.path.lexists(dist)
        if moved:
            dist.rename(scratch / PREVIOUS)
        try:
            made.rename(dist)
        except OSError:
            if moved:
                (scratch / PREVIOUS).rename(dist)
            raise
        IN_PLACE.append(dist)
    finally:
        command.DEFERRED.pop(0)
        if command.DEFERRED:
            raise KeyboardInterrupt(command.DEFERRED[0])


def arguments(words: list[str]) -> argparse.Namespace:
    """The call's --sign KEY and -j N (1 to 9999), or the usage line and
    status 2."""
    parser = command.parser("[--sign KEY] [-j N]", "Make a release of hello in build/dist/.")
    parser.add_argument("--sign", action=command.Once, metavar="KEY", help="sign it with this key")
    parser.add_argument(
        "-j", action=command.Once, metavar="N", help="builds at once, and jobs a build (1 to 9999)"
    )
    given = parser.parse_args(words)
    if given.j is not None and not re.fullmatch(r"[1-9][0-9]{0,3}", given.j):
        parser.error("-j N")
    return given


def run(root: Path, words: list[str]) -> None:
    """The whole run, in the order that refuses what it can before it
    builds."""
    given = arguments(words)
    jobs = int(given.j) if given.j is not None else len(os.sched_getaffinity(0))
    tree = Tree(root)
    given_epoch()
    tree.check_path()
    tree.check_no_replace_refs()
    tree.check_whole()
    # Before anything of the tree is run: what the suites tested here is
    # the commit, which is what the release is built from.
    tree.check_committed()
    key = signing_key(root, given.sign) if given.sign is not None else None
    check_writable(root)
    lock = hold_lock(root)
    dist = dist_of(root)
    problem = removable(root, dist)
    if problem:
        stop(f"the previous release cannot be removed: {problem}")
    epoch = tree.source_time()
    commit = tree.source_commit()
    scratch = scratch_folder(root / "build", SCRATCH, "")
    try:
        made = releasing.make(tree, commit, epoch, scratch, jobs, key).dist
        if key is None and (dist / "SHA256SUMS.sig").exists():
            say("the previous release was signed, and this one is not: give --sign KEY to sign it")
        # What the caller reads, before the release is in place: a write
        # error leaves the previous release as it was.
        emit((made / "SHA256SUMS").read_text())
        put_in_place(root, made, scratch)
        # Said once the release is made, so that a refusal stays one line.
        if not tree.own_clone():
            say(
                f"this tree is a source export: its files were built as they are, unchecked, "
                f"and the record names the commit {EXPORTED_FROM} gives"
            )
        elif problem := tree.main_problem(commit):
            say(f"{problem}: tools/rebuild-release rebuilds only the commits that main holds")
    except OSError as error:
        if error.errno == errno.ENOSPC:
            stop("the disk is full: no space left on the device for the release in build/")
        where = f" {error.filename}" if error.filename else ""
        stop(f"the release cannot be written:{where} {error.strerror}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if scratch.exists():
            say(
                f"build/{scratch.name}, the run's scratch folder, could not all be removed: the "
                "next run removes it"
            )
    os.close(lock)


def main(root: Path, words: list[str]) -> None:
    """make-release's entry: the run, and how it ends on a signal or a
    reader that is gone."""
    command.end_on_signals()
    try:
        run(root, words)
    except KeyboardInterrupt as signalled:
        end_builds()
        number = command.signal_of(signalled)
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
