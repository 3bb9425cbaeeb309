"""The release folder, build/dist, and the clone's release lock, which
make-release holds alone and check-release shares: one run a clone at a
time, and no release checked half made."""

import errno
import fcntl
import os
import shutil
import tempfile
from pathlib import Path
from typing import Optional

from .building import space_problem
from .command import say, stop
from .releasing import left_behind

# The scratch folder of a run in build/, and in it the previous release
# while the new one is put in place.
SCRATCH = ".release-"
PREVIOUS = "previous-dist"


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
    problem = space_problem(root / "build", "build/")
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


def lock_holder(fd: int) -> tuple[str, bool]:
    """Who holds the lock on fd's folder, as /proc/locks shows it: its process,
    and whether it holds it shared, as check-release does."""
    found = os.fstat(fd)
    # As /proc/locks names a file: its device's major and minor, and inode.
    file = f"{os.major(found.st_dev):02x}:{os.minor(found.st_dev):02x}:{found.st_ino}"
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as locks:
            for line in locks.read(1 << 20).splitlines():
                words = line.split()
                if len(words) > 5 and words[1] == "FLOCK" and words[5] == file:
                    return f"process {words[4]}", words[3] == "READ"
    except OSError:
        pass
    return "another process", False


def hold_lock(root: Path) -> int:
    """Holds the clone's release lock until the run ends: one run a clone at
    a time. Another run's is named, by its process. What an earlier run
    left when it was killed is then put right: a previous release it had
    moved aside is put back, and the scratch folders it made are removed;
    no other folder is touched."""
    fd = os.open(root / "build", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        holder, checking = lock_holder(fd)
        what = "the release is being checked" if checking else "another release is being made"
        stop(f"{what} in this clone ({holder}): wait for it to end")
    dist = dist_of(root)
    for left in left_behind(root / "build", SCRATCH):
        moved = left / PREVIOUS
        if not os.path.lexists(dist) and moved.is_dir() and not moved.is_symlink():
            moved.rename(dist)
            say(
                f"put back the previous release into build/dist from build/{left.name}, where "
                "a run that was killed had moved it"
            )
        shutil.rmtree(left, ignore_errors=True)
    return fd


def hold_shared_lock(root: Path) -> None:
    """Holds the clone's release lock, shared, until the check ends: a
    release being made now is named in one line, not checked half made."""
    try:
        fd = os.open(root / "build", os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError:
        stop(f"a release is being made in this clone ({lock_holder(fd)[0]}): check it once it ends")
