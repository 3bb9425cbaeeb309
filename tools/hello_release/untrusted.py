"""What the tools read from a release, which is untrusted: the bounds of a
release, files read within them, a folder's listing, and names quoted as a
message shows them."""

import errno
import os
import stat
from pathlib import Path

from .command import stop

# The bounds of a release: a file larger, an archive that unpacks to more,
# more members, or more lines, is not one, and is refused before it is read
# further. The largest archive today is under 1 MiB.
MOST_BYTES = {
    "SHA256SUMS": 64 << 10,
    "buildinfo": 1 << 20,
    "SHA256SUMS.sig": 64 << 10,
    "archive": 32 << 20,
}
MOST_UNPACKED = 128 << 20
# What the files SHA256SUMS lists may hold all together, as they are read
# into memory to be verified and compared.
MOST_RELEASE = 128 << 20
# The entries of a folder a release is read from: a download folder holds
# other files too.
MOST_ENTRIES = 100000
# A name is shown cut to this many characters.
MOST_SHOWN = 200


def shown(name: "str | bytes") -> str:
    """A name as a line shows it: quoted, with every byte that is not
    printable escaped, so that no name can begin a line of its own."""
    if isinstance(name, bytes):
        name = name.decode("utf-8", "backslashreplace")
    if len(name) > MOST_SHOWN:
        name = name[:MOST_SHOWN] + "..."
    return repr(name) if name.isprintable() else ascii(name)


class Unreadable(Exception):
    """A file of the release that cannot be read as one: why."""


def listing(folder: Path, label: str) -> list[str]:
    """Every name in a release folder, sorted: one line that stops the run
    where it is not a folder, cannot be read, or holds more than a download
    folder's entries. All are read, so that a release's files are found
    whatever else the folder holds."""
    if folder.is_symlink() or not folder.is_dir():
        stop(f"{label} is not a folder")
    try:
        with os.scandir(folder) as entries:
            names = [entry.name for _, entry in zip(range(MOST_ENTRIES + 1), entries)]
    except OSError as error:
        stop(f"{label} cannot be read: {error.strerror}")
    if len(names) > MOST_ENTRIES:
        stop(f"{label} holds more than {MOST_ENTRIES} entries: it is not a release folder")
    return sorted(names)


def read_bounded(path: "Path | str", most: int) -> bytes:
    """The bytes of path, a regular file of its own (not a link, FIFO or
    device), opened without following a link and read to at most `most`
    bytes. Raises Unreadable, with the reason, where it cannot."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        if error.errno == errno.ELOOP:  # O_NOFOLLOW met a link
            raise Unreadable("is a link, not a regular file") from None
        raise Unreadable(f"cannot be read: {error.strerror}") from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise Unreadable("is not a regular file (a folder, a pipe, a device or another kind)")
    with os.fdopen(fd, "rb") as file:
        if info.st_size > most:
            raise Unreadable(f"is {info.st_size} bytes, more than a release's {most}")
        try:
            data = file.read(most + 1)
        except OSError as error:
            raise Unreadable(f"cannot be read: {error.strerror}") from None
    if len(data) > most:
        raise Unreadable(f"holds more than a release's {most} bytes")
    return data
