#!/usr/bin/python3 -I
"""binary_checks.py CHECK PROGRAM ...: the release tools' own checks of what
a release binary must be (tools/hello_release/binaries.py), which
make-release and check-release make, each held to a binary that has the
property and to one that lacks it.

  confined PROGRAM TWIN       its seccomp filter is for its own processor's
                              calling convention; TWIN, the same program
                              built without a filter, is refused
  seen PROGRAM TWIN           the kernel reports it confined while it waits
                              for input; TWIN is refused
  linked PROGRAM LINK OTHER   it is linked as LINK (static-pie or static)
                              says; OTHER, a program linked dynamically, is
                              refused
  stripped PROGRAM ORIGINAL   it carries no symbols and no debug
                              information; ORIGINAL, what it was stripped
                              from, is refused
  runtime PROGRAM RUNTIME OTHER
                              a Windows binary takes its C library from
                              RUNTIME's DLLs, and is refused as OTHER's
  epochs FILE                 archives of FILE stamped with the first and
                              the last SOURCE_DATE_EPOCH taken hold those
                              times; the second before and the second after
                              are refused
"""

import calendar
import contextlib
import io
import os
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Callable, Optional

sys.dont_write_bytecode = True
sys.path.append(str(Path(__file__).resolve().parent.parent / "tools"))
from hello_release import archives, binaries, source as tree  # noqa: E402

Check = Callable[[str], Optional[str]]


def confined(path: str) -> Optional[str]:
    """Why the binary at path is not confined for its own processor."""
    data = Path(path).read_bytes()
    try:
        return binaries.filter_problem(binaries.Elf(data), data)
    except ValueError as error:
        return str(error)


def linked(link: str) -> Check:
    """The check that a binary is linked as link says."""

    def problem(path: str) -> Optional[str]:
        try:
            return binaries.link_problem(binaries.Elf(Path(path).read_bytes()), link)
        except ValueError as error:
            return str(error)

    return problem


def stripped(path: str) -> Optional[str]:
    """Why the binary at path is not stripped."""
    return (
        None
        if binaries.stripped(Path(path).read_bytes())
        else "carries symbols or debug information"
    )


def runtime(name: str) -> Check:
    """The check that a Windows binary takes its C library from name's."""
    return lambda path: binaries.runtime_problem(Path(path).read_bytes(), name)


def tar_times(path: Path) -> list[int]:
    """The times of a tar.gz's members."""
    with tarfile.open(path, "r:gz") as tar:
        return [int(member.mtime) for member in tar.getmembers()]


def zip_times(path: Path) -> list[int]:
    """The times of a zip's members."""
    with zipfile.ZipFile(path) as archive:
        return [calendar.timegm(info.date_time) for info in archive.infolist()]


def epochs(path: str) -> Optional[str]:
    """Why an archive stamped at an edge of the times taken does not hold
    that time, or the times just past them are not refused; None."""
    times = tree.EPOCHS
    writers = ((archives.tar_gz, tar_times, 0), (archives.zip_archive, zip_times, 2))
    with tempfile.TemporaryDirectory() as folder:
        for epoch in (times.start, times.stop - 1):
            for write, read, step in writers:
                archive = Path(folder) / "archive"
                try:
                    with open(archive, "wb") as out:
                        write(out, "top", [("top/" + Path(path).name, Path(path), False)], epoch)
                except (ValueError, OverflowError) as error:
                    return f"no archive can be stamped {epoch}: {error}"
                found = read(archive)
                if found != [epoch - (epoch % step if step else 0)] * 2:
                    return f"an archive stamped {epoch} holds the times {found}"
    for epoch in (times.start - 1, times.stop):
        os.environ["SOURCE_DATE_EPOCH"] = str(epoch)
        try:
            with contextlib.redirect_stderr(io.StringIO()):
                tree.given_epoch()
            return f"SOURCE_DATE_EPOCH={epoch} was taken"
        except SystemExit:
            pass
    return None


def main() -> None:
    """The check named, on the binary with the property and on the one
    without it."""
    check, program, *rest = sys.argv[1:]
    if check == "epochs":
        found = epochs(program)
        times = tree.EPOCHS
        print(
            found
            or f"archives hold the first and last times taken, {times.start} and "
            f"{times.stop - 1}; the seconds past them are refused",
            file=sys.stderr if found else sys.stdout,
        )
        sys.exit(1 if found else 0)
    problem: Check
    if check == "confined":
        problem, other = confined, rest[0]
    elif check == "seen":
        problem, other = (lambda path: binaries.seen_confined(Path(path))), rest[0]
    elif check == "linked":
        problem, other = linked(rest[0]), rest[1]
    elif check == "stripped":
        problem, other = stripped, rest[0]
    elif check == "runtime":
        problem, other = runtime(rest[0]), program
        refused = runtime(rest[1])(program)
        if refused is None:
            print(f"{program} passes as a {rest[1]} binary too", file=sys.stderr)
            sys.exit(1)
    else:
        sys.exit(__doc__)
    failed = False
    found = problem(program)
    if found:
        print(f"{program} {found}", file=sys.stderr)
        failed = True
    if check != "runtime" and problem(other) is None:
        print(
            f"{other}, which lacks the property, passed the release's check of it", file=sys.stderr
        )
        failed = True
    if not failed:
        print(
            f"{program} passes the release's check ({check}); "
            f"{other if check != 'runtime' else rest[1]} is refused"
        )
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
