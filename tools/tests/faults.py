"""Faults made in a release folder, as a user who downloaded a damaged
release, or someone who made one on purpose, could have them. Each takes
the folder and the paths a fault may need (FORGED, the binary that stands
for hello; FIFO, one to reach from an archive), makes its fault, and gives
the names that check-release must say in its FAILED lines. Where an archive
or the record is made anew, its lines of SHA256SUMS and of the record are
too, so that only the fault itself is left to find."""

import gzip
import hashlib
import io
import re
import shutil
import struct
import tarfile
import zipfile
from pathlib import Path
from typing import Callable, Optional

# The paths a fault may need.
Paths = dict[str, Path]
TarMember = tuple[tarfile.TarInfo, Optional[bytes]]


def archives(dist: Path, kind: str) -> list[Path]:
    """The archives of a kind, sorted by name."""
    return sorted(p for p in dist.iterdir() if p.name.endswith(kind))


def musl_archive(dist: Path) -> Path:
    """The x86_64-linux-musl archive."""
    return next(p for p in archives(dist, ".tar.gz") if "-x86_64-linux-musl" in p.name)


def flip(path: Path, offset: int) -> None:
    """One byte of path changed."""
    data = bytearray(path.read_bytes())
    data[offset] ^= 0xFF
    path.write_bytes(bytes(data))


def resum(dist: Path, path: Path) -> None:
    """SHA256SUMS with path's line made anew."""
    sums = dist / "SHA256SUMS"
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    lines = [
        f"{digest}  {path.name}" if line.endswith("  " + path.name) else line
        for line in sums.read_text().splitlines()
    ]
    sums.write_text("\n".join(lines) + "\n")


def record_of(dist: Path) -> Path:
    """The build record."""
    return next(dist.glob("hello-*.buildinfo"))


def rerecord(dist: Path, path: Path) -> None:
    """The build record with path's checksum and size made anew, and its
    line of SHA256SUMS too."""
    record = record_of(dist)
    data = path.read_bytes()
    lines = [
        f" {hashlib.sha256(data).hexdigest()} {len(data)} {path.name}"
        if line.endswith(" " + path.name)
        else line
        for line in record.read_text().splitlines()
    ]
    record.write_text("\n".join(lines) + "\n")
    resum(dist, record)


def tar_members(path: Path) -> list[TarMember]:
    """The members of a tar.gz, each with its bytes."""
    with tarfile.open(path, "r:gz") as tar:
        found = []
        for member in tar.getmembers():
            body = tar.extractfile(member) if member.isfile() else None
            found.append((member, body.read() if body else None))
        return found


def write_tar(path: Path, members: list[TarMember], level: int = 9) -> None:
    """A tar.gz of members at path."""
    out = io.BytesIO()
    with tarfile.open(
        fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT, compresslevel=level
    ) as tar:
        for member, data in members:
            tar.addfile(member, io.BytesIO(data) if data is not None else None)
    path.write_bytes(out.getvalue())


def retar(path: Path, replace: Callable[[tarfile.TarInfo, Optional[bytes]], TarMember]) -> None:
    """The tar.gz at path made anew, its binary's entry given by replace."""
    members = [
        replace(member, data) if member.name.endswith("/hello") else (member, data)
        for member, data in tar_members(path)
    ]
    write_tar(path, members)


def add_members(path: Path, extra: list[TarMember]) -> None:
    """The tar.gz at path made anew, with the members extra after its own."""
    members = tar_members(path) + extra
    for member, data in members:
        member.size = len(data) if data is not None else 0
    write_tar(path, members, level=1)


def write_sparse(path: Path) -> None:
    """The tar.gz at path with its README in place of a GNU sparse member of
    4 GiB, whose one block of data lies at its end: a few blocks that
    unpack to 4 GiB of zeros."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for member, data in tar_members(path):
            if member.name.endswith("/README.md"):
                header = bytearray(member.tobuf(tarfile.GNU_FORMAT))[:512]
                header[124:136] = b"%011o\0" % 512  # the block it stores
                header[156:157] = tarfile.GNUTYPE_SPARSE
                header[386:410] = b"%011o\0%011o\0" % ((4 << 30) - 512, 512)
                header[483:495] = b"%011o\0" % (4 << 30)  # the size it unpacks to
                header[148:156] = b" " * 8
                header[148:156] = b"%06o\0 " % sum(header)
                assert tar.fileobj is not None
                tar.fileobj.write(bytes(header) + b"x" * 512)
                tar.offset += 1024
                continue
            tar.addfile(member, io.BytesIO(data) if data is not None else None)
    with gzip.open(path, "wb") as out:
        out.write(raw.getvalue())


def remade(dist: Path, path: Path) -> list[str]:
    """The record's and SHA256SUMS's lines of path made anew; its name."""
    rerecord(dist, path)
    resum(dist, path)
    return [path.name]


def damaged(dist: Path, _: Paths) -> list[str]:
    """A byte changed at offset 20 of the first tar.gz and at 3000 of the
    first zip."""
    tar_gz, first_zip = archives(dist, ".tar.gz")[0], archives(dist, ".zip")[0]
    flip(tar_gz, 20)
    flip(first_zip, 3000)
    return [tar_gz.name, first_zip.name]


def zip_directory(dist: Path, _: Paths) -> list[str]:
    """The first zip's central directory damaged."""
    first_zip = archives(dist, ".zip")[0]
    flip(first_zip, first_zip.read_bytes().rindex(b"PK\x01\x02") + 10)
    return [first_zip.name]


def folder(dist: Path, _: Paths) -> list[str]:
    """A folder in place of an archive."""
    tar_gz = archives(dist, ".tar.gz")[0]
    tar_gz.unlink()
    tar_gz.mkdir()
    return [tar_gz.name]


def sums_not_utf8(dist: Path, _: Paths) -> list[str]:
    """A byte of SHA256SUMS that is not UTF-8."""
    sums = dist / "SHA256SUMS"
    sums.write_bytes(sums.read_bytes().replace(b".tar.gz\n", b".tar.gz\xff\n", 1))
    return ["SHA256SUMS"]


def dangling_link(dist: Path, _: Paths) -> list[str]:
    """An archive a link to nothing."""
    tar_gz = archives(dist, ".tar.gz")[0]
    tar_gz.unlink()
    tar_gz.symlink_to(dist / "nothing-here")
    return [tar_gz.name]


def link_outside(dist: Path, _: Paths) -> list[str]:
    """An archive a link to the same archive outside the folder."""
    tar_gz = archives(dist, ".tar.gz")[0]
    outside = dist.parent / f"outside-{tar_gz.name}"
    shutil.move(tar_gz, outside)
    tar_gz.symlink_to(outside)
    return [tar_gz.name]


def sums_link(dist: Path, _: Paths) -> list[str]:
    """SHA256SUMS a link to a copy of itself outside the folder."""
    sums = dist / "SHA256SUMS"
    copy = dist.parent / "outside-SHA256SUMS"
    shutil.move(sums, copy)
    sums.symlink_to(copy)
    return ["SHA256SUMS"]


def member_kind(kind: str) -> Callable[[Path, Paths], list[str]]:
    """The first tar.gz's binary a link to /bin/sh, a hard link to the
    README, or a folder."""

    def fault(dist: Path, _: Paths) -> list[str]:
        tar_gz = archives(dist, ".tar.gz")[0]

        def replace(member: tarfile.TarInfo, _: Optional[bytes]) -> TarMember:
            if kind == "folder":
                member.type, member.size = tarfile.DIRTYPE, 0
            else:
                member.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                member.linkname = (
                    "/bin/sh" if kind == "symlink" else member.name.rsplit("/", 1)[0] + "/README.md"
                )
                member.size = 0
            return member, None

        retar(tar_gz, replace)
        resum(dist, tar_gz)
        return [tar_gz.name]

    return fault


def binary_from(source: "Path | str") -> Callable[[tarfile.TarInfo, Optional[bytes]], TarMember]:
    """A replacement of the binary's entry with the bytes of source, or of
    the file a Paths key names."""

    def replace(member: tarfile.TarInfo, _: Optional[bytes]) -> TarMember:
        data = Path(source).read_bytes()
        member.size = len(data)
        return member, data

    return replace


def dynamic_binary(dist: Path, _: Paths) -> list[str]:
    """The first tar.gz holding a dynamically linked program as hello."""
    tar_gz = archives(dist, ".tar.gz")[0]
    retar(tar_gz, binary_from("/bin/true"))
    resum(dist, tar_gz)
    return [tar_gz.name]


def sums_cr(dist: Path, _: Paths) -> list[str]:
    """SHA256SUMS with CR line ends."""
    sums = dist / "SHA256SUMS"
    sums.write_bytes(sums.read_bytes().replace(b"\n", b"\r"))
    return ["SHA256SUMS"]


def sums_blank(dist: Path, _: Paths) -> list[str]:
    """A blank line in SHA256SUMS."""
    sums = dist / "SHA256SUMS"
    lines = sums.read_bytes().split(b"\n")
    sums.write_bytes(b"\n".join(lines[:2] + [b""] + lines[2:]))
    return ["SHA256SUMS"]


def ucrt_msvcrt(dist: Path, _: Paths) -> list[str]:
    """The UCRT zip holding the msvcrt build's hello.exe."""
    zips = archives(dist, ".zip")
    msvcrt = next(p for p in zips if "-msvcrt" in p.name)
    ucrt = next(p for p in zips if "-ucrt" in p.name)
    with zipfile.ZipFile(msvcrt) as archive:
        exe = next(archive.read(i) for i in archive.infolist() if i.filename.endswith(".exe"))
    out = io.BytesIO()
    with zipfile.ZipFile(ucrt) as old, zipfile.ZipFile(out, "w") as new:
        for info in old.infolist():
            new.writestr(info, exe if info.filename.endswith(".exe") else old.read(info))
    ucrt.write_bytes(out.getvalue())
    resum(dist, ucrt)
    return [ucrt.name]


def record_checksum(dist: Path, _: Paths) -> list[str]:
    """One hex digit of the record's first checksum changed."""
    record = record_of(dist)
    text = record.read_text()
    at = text.index("Checksums-Sha256:\n ") + len("Checksums-Sha256:\n ")
    record.write_text(text[:at] + ("1" if text[at] == "0" else "0") + text[at + 1 :])
    resum(dist, record)
    return [record.name]


def member_time(dist: Path, _: Paths) -> list[str]:
    """The x86_64-linux-musl archive made anew with its README's time a
    second later."""
    musl = musl_archive(dist)
    members = tar_members(musl)
    for member, _data in members:
        if member.name.endswith("/README.md"):
            member.mtime += 1
    write_tar(musl, members)
    return remade(dist, musl)


def record_package(dist: Path, _: Paths) -> list[str]:
    """The record's musl-dev:s390x planted as version 0.0-fake."""
    record = record_of(dist)
    text = record.read_text()
    planted = re.sub(
        r"^ musl-dev:s390x \(= [^)]*\)", " musl-dev:s390x (= 0.0-fake)", text, count=1, flags=re.M
    )
    assert planted != text, "the record lists no musl-dev:s390x"
    record.write_text(planted)
    resum(dist, record)
    return [record.name]


def record_commit(dist: Path, _: Paths) -> list[str]:
    """The record's commit ffff...ffff, which no clone has."""
    record = record_of(dist)
    record.write_text(
        re.sub(r"^Git-Commit: .*$", "Git-Commit: " + "f" * 40, record.read_text(), flags=re.M)
    )
    resum(dist, record)
    return [record.name]


def forged_binary(dist: Path, paths: Paths) -> list[str]:
    """The x86_64-linux-musl archive's hello replaced by the FORGED
    program, which holds a filter's first bytes."""
    musl = musl_archive(dist)
    retar(musl, binary_from(paths["FORGED"]))
    return remade(dist, musl)


def member_fifo(dist: Path, paths: Paths) -> list[str]:
    """A member named to reach the FIFO through .."""
    musl = musl_archive(dist)
    top = musl.name[: -len(".tar.gz")]
    fifo = tarfile.TarInfo(f"{top}/../../../../../../../..{paths['FIFO']}")
    add_members(musl, [(fifo, b"fifo\n")])
    return remade(dist, musl)


def many_members(dist: Path, _: Paths) -> list[str]:
    """100,000 members."""
    musl = musl_archive(dist)
    top = musl.name[: -len(".tar.gz")]
    add_members(musl, [(tarfile.TarInfo(f"{top}/{n}"), b"") for n in range(100000)])
    return remade(dist, musl)


def sparse_member(dist: Path, _: Paths) -> list[str]:
    """A member of 4 GiB held sparse in a few blocks."""
    musl = musl_archive(dist)
    write_sparse(musl)
    return remade(dist, musl)


def gzip_cut(dist: Path, _: Paths) -> list[str]:
    """The last 12 bytes of the gzip stream cut off."""
    musl = musl_archive(dist)
    musl.write_bytes(musl.read_bytes()[:-12])
    return remade(dist, musl)


def gzip_junk(dist: Path, _: Paths) -> list[str]:
    """Bytes after the gzip stream."""
    musl = musl_archive(dist)
    musl.write_bytes(musl.read_bytes() + b"\0junk after the stream")
    return remade(dist, musl)


def sums_dev_zero(dist: Path, _: Paths) -> list[str]:
    """A line of SHA256SUMS naming /dev/zero."""
    with open(dist / "SHA256SUMS", "a", encoding="ascii") as out:
        out.write(f"{'0' * 64}  /dev/zero\n")
    return ["/dev/zero"]


def elf_many_headers(dist: Path, _: Paths) -> list[str]:
    """The x86_64-linux-musl binary with 65,535 program headers, each
    spanning 20 MiB: a reader that copies segments runs out of memory."""

    def replace(member: tarfile.TarInfo, data: Optional[bytes]) -> TarMember:
        assert data is not None
        forged = bytearray(data)
        forged[54:58] = struct.pack("<HH", 56, 0xFFFF)
        # Each header read from where the first is, spanning 20 MiB.
        entry = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, 20 << 20, 20 << 20, 4096)
        table = struct.unpack_from("<Q", forged, 32)[0]
        forged[table : table + 56] = entry
        member.size = len(forged)
        return member, bytes(forged)

    musl = musl_archive(dist)
    retar(musl, replace)
    return remade(dist, musl)


def raw_member(header: bytes, body: bytes) -> bytes:
    """A tar header block, its checksum made, and its body in blocks."""
    block = bytearray(header.ljust(512, b"\0"))
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block) + body + b"\0" * (-len(body) % 512)


def pax_member(dist: Path, body: bytes) -> list[str]:
    """The x86_64-linux-musl archive with a pax header of body first."""
    musl = musl_archive(dist)
    name = b"././@PaxHeader"
    header = name.ljust(100, b"\0") + b"0000644\0" + b"0000000\0" * 2
    header += b"%011o\0" % len(body) + b"%011o\0" % 0 + b" " * 8 + b"x"
    header = header.ljust(257, b"\0") + b"ustar\x0000"
    raw = io.BytesIO()
    raw.write(raw_member(header, body))
    raw.write(gzip.decompress(musl.read_bytes()))
    musl.write_bytes(gzip.compress(raw.getvalue(), compresslevel=1))
    return remade(dist, musl)


def pax_sparse_map(dist: Path, _: Paths) -> list[str]:
    """A pax GNU.sparse.map of millions of entries."""
    record = b"GNU.sparse.map=" + b"0," * 75000 + b"0\n"
    length = len(record) + 8
    return pax_member(dist, b"%d " % (length + len(str(length)) - 7) + record)


def pax_digits(dist: Path, _: Paths) -> list[str]:
    """A pax header whose length is a million digits."""
    return pax_member(dist, b"1" * 1000000 + b" path=x\n")


def long_name(dist: Path, _: Paths) -> list[str]:
    """A GNU long name of 100 MB."""
    musl = musl_archive(dist)
    name = b"a" * (100 << 20)
    header = b"././@LongLink".ljust(100, b"\0") + b"0000644\0" + b"0000000\0" * 2
    header += b"%011o\0" % len(name) + b"%011o\0" % 0 + b" " * 8 + b"L"
    header = header.ljust(257, b"\0") + b"ustar  \0"
    raw = raw_member(header, name) + gzip.decompress(musl.read_bytes())
    musl.write_bytes(gzip.compress(raw, compresslevel=1))
    return remade(dist, musl)


def zip_long_names(dist: Path, _: Paths) -> list[str]:
    """60 members of the first zip named with 65,000 bytes each."""
    first_zip = archives(dist, ".zip")[0]
    out = io.BytesIO()
    with zipfile.ZipFile(first_zip) as old, zipfile.ZipFile(out, "w") as new:
        for info in old.infolist():
            new.writestr(info, old.read(info))
        for n in range(60):
            new.writestr(f"{n:02d}" + "n" * 64998, b"")
    first_zip.write_bytes(out.getvalue())
    return remade(dist, first_zip)


def zip_many_entries(dist: Path, _: Paths) -> list[str]:
    """The first zip's central directory followed by 400,000 more entries,
    and a zip64 end record that counts them all."""
    first_zip = archives(dist, ".zip")[0]
    data = first_zip.read_bytes()
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[end + 10 : end + 20])
    extra = 400000
    entry = struct.pack(
        "<4s6H3I5H2I", b"PK\x01\x02", 20, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0
    )
    directory = data[offset:end] + (entry + b"a") * extra
    total = count + extra
    at = offset + len(directory)
    zip64_end = struct.pack(
        "<4sQ2H2I4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, total, total, len(directory), offset
    )
    locator = struct.pack("<4sIQI", b"PK\x06\x07", 0, at, 1)
    end_record = struct.pack(
        "<4s4H2IH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0
    )
    first_zip.write_bytes(data[:offset] + directory + zip64_end + locator + end_record)
    return remade(dist, first_zip)


FAULTS: dict[str, Callable[[Path, Paths], list[str]]] = {
    "damaged": damaged,
    "zip-directory": zip_directory,
    "folder": folder,
    "sums-not-utf8": sums_not_utf8,
    "dangling-link": dangling_link,
    "link-outside": link_outside,
    "sums-link": sums_link,
    "member-symlink": member_kind("symlink"),
    "member-hardlink": member_kind("hardlink"),
    "member-folder": member_kind("folder"),
    "sums-cr": sums_cr,
    "sums-blank": sums_blank,
    "ucrt-msvcrt": ucrt_msvcrt,
    "dynamic-binary": dynamic_binary,
    "record-checksum": record_checksum,
    "record-package": record_package,
    "record-commit": record_commit,
    "member-time": member_time,
    "forged-binary": forged_binary,
    "member-fifo": member_fifo,
    "sums-dev-zero": sums_dev_zero,
    "many-members": many_members,
    "sparse-member": sparse_member,
    "gzip-cut": gzip_cut,
    "gzip-junk": gzip_junk,
    "elf-many-headers": elf_many_headers,
    "pax-sparse-map": pax_sparse_map,
    "pax-digits": pax_digits,
    "long-name": long_name,
    "zip-long-names": zip_long_names,
    "zip-many-entries": zip_many_entries,
}
