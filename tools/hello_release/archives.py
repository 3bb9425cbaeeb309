"""The archives: written (their bytes are the release's), and read back
from a release, as untrusted input, within the bounds of one."""

import calendar
import gzip
import io
import stat
import struct
import tarfile
import time
import zipfile
import zlib
from pathlib import Path
from typing import IO, BinaryIO, Iterator, Optional

from .untrusted import MOST_UNPACKED, Unreadable, shown
from .names import release_name
from .targets import Row

DOCS = ("README.md", "LICENSE", "CHANGELOG.md")

# The members of an archive.
MOST_MEMBERS = 64

# A member to write: (name in the archive, its path or its bytes, executable).
Member = tuple[str, "Path | bytes", bool]
# A member read: (name, kind, mode, owner, time, data). kind is "folder",
# "file" or what else the entry is; data is a file's bytes; owner is None
# in a zip, which has none.
Entry = tuple[str, str, int, Optional[tuple[int, int, str, str]], int, Optional[bytes]]


def folder_of(release: str, row: Row) -> str:
    """The one folder an archive holds."""
    return release_name(release, row.name)


def name_of(release: str, row: Row) -> str:
    """An archive's file name."""
    return release_name(release, row.name, row.archive)


def members(root: Path, row: Row, folder: str, docs: dict[str, bytes]) -> list[Member]:
    """The archive's files, sorted: the build's binary and manual page, and
    the docs' bytes as given."""
    files: list[Member] = [(row.binary, row.built(root), True)]
    if row.system == "linux":
        files.append(("hello.1", root / "build" / row.preset / "hello.1", False))
    files += [(doc, docs[doc], False) for doc in DOCS]
    return [
        (f"{folder}/{member}", source, executable)
        for member, source, executable in sorted(files, key=lambda file: file[0])
    ]


def contents(source: "Path | bytes") -> bytes:
    """A member's bytes."""
    return source if isinstance(source, bytes) else source.read_bytes()


def tar_gz(out: BinaryIO, folder: str, files: list[Member], epoch: int) -> None:
    """Writes the tar.gz of files, in folder, to the binary stream out."""

    def info(name: str, size: int, mode: int, kind: bytes = tarfile.REGTYPE) -> tarfile.TarInfo:
        entry = tarfile.TarInfo(name)
        entry.size, entry.mode, entry.type, entry.mtime = size, mode, kind, epoch
        entry.uid = entry.gid = 0
        entry.uname = entry.gname = "root"
        return entry

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        tar.addfile(info(folder + "/", 0, 0o755, tarfile.DIRTYPE))
        for name, source, executable in files:
            data = contents(source)
            tar.addfile(info(name, len(data), 0o755 if executable else 0o644), io.BytesIO(data))
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=epoch, compresslevel=9) as gz:
        gz.write(raw.getvalue())


def zip_archive(out: BinaryIO, folder: str, files: list[Member], epoch: int) -> None:
    """Writes the zip of files, in folder, to the binary stream out."""
    # A zip holds local time without a zone; the commit's time in UTC is
    # the same from any clone.
    stamp = time.gmtime(epoch)[:6]

    def info(name: str, mode: int) -> zipfile.ZipInfo:
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.create_system = 3  # Unix, so that the modes below are read
        entry.external_attr = mode << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        return entry

    with zipfile.ZipFile(out, "w") as archive:
        directory = info(folder + "/", 0o40755)
        directory.external_attr |= 0x10  # the MS-DOS directory bit
        directory.compress_type = zipfile.ZIP_STORED
        archive.writestr(directory, b"")
        for name, source, executable in files:
            archive.writestr(
                info(name, 0o100755 if executable else 0o100644),
                contents(source),
                compresslevel=9,
            )


def archive_bytes(root: Path, row: Row, release: str, epoch: int, docs: dict[str, bytes]) -> bytes:
    """The bytes of a release row's archive, made of the docs' bytes and its
    preset's build: make-release writes them, check-release compares."""
    folder = folder_of(release, row)
    out = io.BytesIO()
    write = tar_gz if row.archive == "tar.gz" else zip_archive
    write(out, folder, members(root, row, folder, docs), epoch)
    return out.getvalue()


# --- Reading a release ------------------------------------------------------


# The tar header kinds make-release writes: a file, a folder. A release's
# archive is refused on any other kind that tarfile would read further
# (pax headers, GNU long names, sparse maps), before tarfile reads it;
# links and devices are left to name in a FAILED line.
NEVER_WRITTEN = (b"x", b"g", b"X", b"L", b"K", b"S", b"M", b"V")


def tar_header_problem(raw: bytes) -> Optional[str]:
    """Why a tar stream holds what make-release never writes, read header
    by header within a release's bounds; None where it does not."""
    at, count = 0, 0
    while at + 512 <= len(raw):
        header = raw[at : at + 512]
        if header == bytes(512):
            return None
        count += 1
        if count > MOST_MEMBERS:
            return f"holds more than a release's {MOST_MEMBERS} members"
        kind = header[156:157]
        if kind in NEVER_WRITTEN:
            return f"holds a tar header of a kind make-release never writes ({kind.decode()!r})"
        field = header[124:136]
        try:
            size = int(field.strip(b"\0 ") or b"0", 8)
        except ValueError:
            return "holds a tar header whose size is not in octal digits"
        at += 512 + (size + 511) // 512 * 512
    return None


def unpacked_tar(data: bytes) -> bytes:
    """The tar stream inside a gzip file: one gzip member, whole (its CRC
    and length right), with nothing after it, unpacking to a release's
    bounds; Unreadable otherwise."""
    inflate = zlib.decompressobj(wbits=31)
    try:
        raw = inflate.decompress(data, MOST_UNPACKED + 1)
    except zlib.error as error:
        raise Unreadable(f"is not a whole gzip stream: {error}") from None
    if len(raw) > MOST_UNPACKED:
        raise Unreadable(f"unpacks to more than a release's {MOST_UNPACKED} bytes")
    if not inflate.eof:
        raise Unreadable("is a gzip stream cut short")
    if inflate.unused_data:
        raise Unreadable(f"holds {len(inflate.unused_data)} bytes after its gzip stream")
    return raw


class Budget:
    """What an archive's members may unpack to, all told."""

    def __init__(self) -> None:
        self.left = MOST_UNPACKED

    def read(self, stream: Optional[IO[bytes]]) -> bytes:
        """A member's bytes, counted against what is left."""
        assert stream is not None
        body = stream.read(self.left + 1)
        self.left -= len(body)
        if self.left < 0:
            raise Unreadable(f"unpacks to more than a release's {MOST_UNPACKED} bytes")
        return body


def tar_entries(data: bytes) -> Iterator[Entry]:
    """The entries of a tar.gz, within the bounds of a release."""
    budget = Budget()
    raw = unpacked_tar(data)
    problem = tar_header_problem(raw)
    if problem:
        raise Unreadable(problem)
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
        for count in range(MOST_MEMBERS + 1):
            member = tar.next()
            if member is None:
                return
            if count == MOST_MEMBERS:
                raise Unreadable(f"holds more than a release's {MOST_MEMBERS} members")
            if member.isreg():
                kind = "file"
            elif member.isdir():
                kind = "folder"
            else:
                kind = {
                    tarfile.SYMTYPE: f"a link to {shown(member.linkname)}",
                    tarfile.LNKTYPE: f"a hard link to {shown(member.linkname)}",
                }.get(member.type, "a device or pipe")
            body = budget.read(tar.extractfile(member)) if kind == "file" else None
            owner = (member.uid, member.gid, member.uname, member.gname)
            yield (member.name, kind, member.mode, owner, int(member.mtime), body)


def zip_directory_problem(data: bytes) -> Optional[str]:
    """Why a zip's central directory holds more than a release's members,
    counted from its end record and then header by header, before zipfile
    builds an entry for each; None where it does not, or where zipfile is
    left to name what is wrong. By hand, since zipfile has no bound."""
    end = data.rfind(b"PK\x05\x06", max(0, len(data) - 22 - 0xFFFF))
    if end < 0 or end + 22 > len(data):
        return None
    count, size = struct.unpack("<HI", data[end + 10 : end + 16])
    if count > MOST_MEMBERS:
        return f"holds more than a release's {MOST_MEMBERS} members, as its end record counts them"
    # Where zipfile reads the central directory: just before the end record.
    at, count = end - size, 0
    while at >= 0 and data[at : at + 4] == b"PK\x01\x02" and at + 46 <= end:
        count += 1
        if count > MOST_MEMBERS:
            return f"holds more than a release's {MOST_MEMBERS} members in its central directory"
        name, extra, comment = struct.unpack("<HHH", data[at + 28 : at + 34])
        at += 46 + name + extra + comment
    return None


def zip_entries(data: bytes) -> Iterator[Entry]:
    """The entries of a zip, within the bounds of a release."""
    budget = Budget()
    problem = zip_directory_problem(data)
    if problem:
        raise Unreadable(problem)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        infos = archive.infolist()
        if len(infos) > MOST_MEMBERS:
            raise Unreadable(f"holds more than a release's {MOST_MEMBERS} members")
        for info in infos:
            mode = info.external_attr >> 16
            kind = {stat.S_IFREG: "file", stat.S_IFDIR: "folder", stat.S_IFLNK: "a link"}.get(
                stat.S_IFMT(mode), "not a Unix file or folder"
            )
            if (kind == "folder") != info.is_dir():
                kind = "a folder by its name and not by its mode, or the other way round"
            body = None
            if kind == "file":
                with archive.open(info) as member:
                    body = budget.read(member)
            # A zip's time is in two-second steps, here in UTC.
            yield (
                info.filename,
                kind,
                stat.S_IMODE(mode),
                None,
                calendar.timegm(info.date_time),
                body,
            )


def entries(kind: str, data: bytes) -> Iterator[Entry]:
    """The entries of an archive of kind tar.gz or zip."""
    return tar_entries(data) if kind == "tar.gz" else zip_entries(data)
