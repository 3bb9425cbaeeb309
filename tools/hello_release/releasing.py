"""A release of one commit, made the one way that make-release and
rebuild-release share: the commit's files written from its blobs into a
scratch folder, each release row built there from its own preset, and the
archives, the build record and SHA256SUMS written beside them.

Nothing of the clone's work tree reaches a build: no untracked or ignored
file (a precompiled header, say), no edit, and none of the clone's
configuration. The commit's own files (its CMake code, its targets.tsv
and their reader) are run, so the callers build only a commit they trust:
make-release its HEAD, once every tracked file is found to be the
commit's; rebuild-release a commit that the clone's main branch holds."""

import dataclasses
import fcntl
import hashlib
import os
import shutil
import tempfile
from pathlib import Path
from typing import Optional

from . import targets
from .archives import DOCS, archive_bytes, name_of
from .building import build_all, check_tools, hermetic, space_problem
from .command import stop
from .names import record_name
from .record import build_record
from .untrusted import shown
from .signing import MAINTAINERS, sign
from .targets import Row
from .source import UNSAFE_IN_PATH, Tree, version_in

# The file in each scratch folder the tools make, so that a later run
# removes the folders it made, and only those.
MARK = ".made-by-the-release-tools"
# The locks on the scratch folders of this run, held until it ends: a
# folder that holds the mark and no lock is one a killed run left.
HELD: list[int] = []


def scratch_folder(parent: Path, prefix: str, elsewhere: str) -> Path:
    """A new folder in parent for one run, marked as the tools' and locked
    until the run ends. A parent where no build can run stops the run in
    one line, with elsewhere, which says how to choose another."""
    problem = None
    if UNSAFE_IN_PATH.search(str(parent)):
        problem = f"the folder {shown(str(parent))} holds what the build cannot take in a path"
    else:
        try:
            made = Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
            HELD.append(os.open(made, os.O_RDONLY | os.O_DIRECTORY))
            fcntl.flock(HELD[-1], fcntl.LOCK_EX)
            (made / MARK).touch()
            noexec = bool(os.statvfs(made).f_flag & os.ST_NOEXEC)
        except OSError as error:
            stop(f"no scratch folder can be made in {shown(str(parent))}: {error.strerror}")
        if noexec:
            problem = (
                f"{shown(str(parent))} is on a file system mounted noexec, where the build "
                "cannot run the programs it makes"
            )
        else:
            problem = space_problem(made, f"the scratch folder {shown(str(made))}")
        if problem:
            shutil.rmtree(made, ignore_errors=True)
    if problem:
        stop(f"{problem}{': ' + elsewhere if elsewhere else ''}")
    return made


def left_behind(parent: Path, prefix: str) -> list[Path]:
    """The scratch folders in parent that the tools made and that no run
    holds now: those a killed run left."""
    left = []
    for folder in sorted(parent.glob(f"{prefix}*")):
        if folder.is_symlink() or not folder.is_dir() or not (folder / MARK).is_file():
            continue
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            left.append(folder)
        except OSError:
            pass
        finally:
            os.close(fd)
    return left


def source_of(tree: Tree, commit: str, scratch: Path) -> Path:
    """The files the release is built from, in scratch/hello: in a clone,
    the commit's blobs; in a source export, which has no blobs, a copy of
    its files but build/."""
    made = scratch / "hello"
    try:
        if tree.own_clone():
            tree.export(commit, made)
        else:
            shutil.copytree(
                tree.root,
                made,
                symlinks=True,
                ignore=lambda folder, _: ["build"] if Path(folder) == tree.root else [],
            )
    except OSError as error:
        where = f" {shown(str(error.filename))}" if error.filename else ""
        stop(
            f"the commit's files cannot be written into the scratch folder:{where} {error.strerror}"
        )
    return made


@dataclasses.dataclass(frozen=True)
class Made:
    """A release made in a scratch folder."""

    dist: Path
    source: Path
    rows: dict[str, Row]
    version: str


def make(tree: Tree, commit: str, epoch: int, scratch: Path, jobs: int, key: Optional[str]) -> Made:
    """Builds commit in scratch/hello and writes its release into
    scratch/dist."""
    source = source_of(tree, commit, scratch)
    rows = targets.release_rows(targets.read(source))
    check_tools(rows)
    release = version_in((source / "CMakeLists.txt").read_bytes())
    if release is None:
        stop(f"the commit {commit[:12]} has no VERSION in the project() of CMakeLists.txt")
    for doc in DOCS:
        if (source / doc).is_symlink() or not (source / doc).is_file():
            stop(f"the commit's {doc} is not a regular file: an archive carries it as one")
    build_all(source, rows, hermetic(epoch), jobs)
    dist = scratch / "dist"
    dist.mkdir()
    docs = {doc: (source / doc).read_bytes() for doc in DOCS}
    archives = []
    for _, row in sorted(rows.items()):
        archive = dist / name_of(release, row)
        archive.write_bytes(archive_bytes(source, row, release, epoch, docs))
        archives.append(archive)
    digests = {path.name: hashlib.sha256(path.read_bytes()).hexdigest() for path in archives}
    record = dist / record_name(release)
    made = [(path.name, digests[path.name], path.stat().st_size) for path in archives]
    record.write_text(
        build_record(source, hermetic(epoch), list(rows.values()), release, commit, made)
    )
    digests[record.name] = hashlib.sha256(record.read_bytes()).hexdigest()
    (dist / "SHA256SUMS").write_text(
        "".join(f"{digest}  {name}\n" for name, digest in sorted(digests.items()))
    )
    if key is not None:
        sign(dist / "SHA256SUMS", key, source / MAINTAINERS)
    for made_file in dist.iterdir():
        made_file.chmod(0o644)
    dist.chmod(0o755)
    return Made(dist, source, rows, release)
