"""Building the release rows, each from its own preset, side by side, in an
environment of the tree's choosing, and whether each binary may ship."""

import concurrent.futures
import contextlib
import fcntl
import functools
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Optional

from .binaries import binary_problem, confined_here
from .command import INTERPRETER, SYSTEM_PATH, me, say, stop
from .targets import Row

# What a release needs in build/ at the least: each preset's folder with
# hello alone built is 1 to 8 MiB, and the release under 1 MiB.
MOST_NEEDED = 64 << 20
# And the files it makes: each preset's folder holds a few hundred.
MOST_FILES = 10000

# The builds running now, each in a session of its own, so that an
# interrupted run ends them all; once ENDING is set, none begins. A build's
# process group is signalled only under REAPING, while its leader is not
# yet reaped: until then no other process can be given its id.
RUNNING: set["subprocess.Popen[str]"] = set()
ENDING = threading.Event()
REAPING = threading.Lock()
# Each build step runs under watcher.py, which ends it once this process
# ends: the steps hold the read end of a pipe, and only this process holds
# its write end.
WATCHER = str(Path(__file__).resolve().with_name("watcher.py"))


@functools.cache
def watched() -> int:
    """The read end of the pipe the watchers watch. Both ends are put at 3
    or above: with standard output or error closed, a pipe would take fd 1
    or 2, which a step's own redirection then replaces."""
    ends = os.pipe()
    read, _write = (fcntl.fcntl(end, fcntl.F_DUPFD_CLOEXEC, 3) for end in ends)
    for end in ends:
        os.close(end)
    return read


def check_tools(rows: dict[str, Row]) -> None:
    """Stops with status 2, naming the Debian package of each tool that is
    missing."""
    needs = [("git", "git"), ("cmake", "cmake"), ("objdump", "binutils")] + [
        (f"{row.triple}-g++", row.packages[0]) for row in rows.values()
    ]
    missing = list(dict.fromkeys(package for need, package in needs if not shutil.which(need)))
    if missing:
        for package in missing:
            say(f"missing: apt-get install {package}")
        if any(":" in package for package in missing):
            say("a package NAME:ARCH needs dpkg --add-architecture ARCH and apt-get update first")
        sys.exit(2)
    check_owned([need for need, _ in needs] + ["make", "python3"])


def check_owned(tools: list[str]) -> None:
    """Stops and names a tool the release depends on that no Debian
    package installed: each is found in the system's folders, and dpkg
    must list the file it is (through its links) as a package's. Without
    dpkg there is nothing to ask; the build record says so."""
    if not shutil.which("dpkg-query"):
        return
    paths = {tool: os.path.realpath(shutil.which(tool) or tool) for tool in tools}
    run = subprocess.run(
        ["dpkg-query", "-S", *sorted(set(paths.values()))],
        capture_output=True,
        text=True,
        errors="replace",
        check=False,
    )
    owned = {line.rpartition(": ")[2] for line in run.stdout.splitlines()}
    for tool, path in paths.items():
        if path not in owned:
            stop(
                f"{tool} is {path}, which no Debian package installed: a release is built with "
                "the tools Debian's packages install (dpkg-query -S)"
            )


def hermetic(epoch: int) -> dict[str, str]:
    """The environment of every build: the system's own PATH, the source's
    time and a fixed locale and zone, and nothing else, so that no CC, CXX,
    CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, PATH or other setting of the
    caller's reaches a release."""
    return {
        "PATH": SYSTEM_PATH,
        "SOURCE_DATE_EPOCH": str(epoch),
        "LC_ALL": "C",
        "TZ": "UTC",
    }


def recorded(env: dict[str, str]) -> list[tuple[str, str]]:
    """The build environment as the record's Environment field lists it:
    each variable but PATH, which is the system's own on every machine,
    sorted by name."""
    return sorted((name, value) for name, value in env.items() if name != "PATH")


def space_problem(folder: Path, label: str) -> Optional[str]:
    """Why folder, which messages name label, cannot take a release, by its
    free space, or None."""
    try:
        free = os.statvfs(folder)
    except OSError:
        return None
    left = free.f_bavail * free.f_frsize
    if left < MOST_NEEDED:
        return (
            f"the disk is full: {label} has {left >> 10} KiB free, where a release needs "
            f"about {MOST_NEEDED >> 20} MiB"
        )
    # A file system that counts its files may have room and no file left.
    if free.f_files and free.f_favail < MOST_FILES:
        return (
            f"the disk is full: {label} has {free.f_favail} files (inodes) free, where a release "
            f"needs about {MOST_FILES}"
        )
    return None


def build(root: Path, preset: str, env: dict[str, str], jobs: int) -> Optional[str]:
    """Builds hello by preset; what failed, or None. Its folder is made anew:
    no option cached, and no file left, by an earlier build of the same
    folder reaches a release (an object or binary newer than its sources
    would survive a configure). Only hello is built; the preset's test
    tools are the suites'."""
    folder = root / "build" / preset
    try:
        if folder.is_symlink():
            folder.unlink()
        elif folder.exists():
            shutil.rmtree(folder)
    except OSError as error:
        return f"{me()}: build/{preset} cannot be made anew: {error.filename}: {error.strerror}"
    for step in (
        ["cmake", "--preset", preset],
        ["cmake", "--build", "--preset", preset, "--target", "hello", "-j", str(jobs)],
    ):
        with REAPING:
            if ENDING.is_set():
                return f"{me()}: {' '.join(step)} was not begun: the run is ending"
            child = subprocess.Popen(
                [INTERPRETER, "-I", "-S", WATCHER, str(watched()), *step],
                cwd=root,
                pass_fds=(watched(),),
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                errors="replace",
                start_new_session=True,
            )
            RUNNING.add(child)
        try:
            assert child.stderr is not None
            with child.stderr:
                said = child.stderr.read()
            # Waits for the end without reaping; the leader is reaped only
            # under REAPING, so that end_builds never signals a reused id.
            with contextlib.suppress(ChildProcessError):
                os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        finally:
            with REAPING:
                child.wait()
                RUNNING.discard(child)
        if child.returncode != 0:
            if child.returncode < 0:
                return f"{me()}: {' '.join(step)} was ended by signal {-child.returncode}"
            full = space_problem(root, f"the folder {root}")
            if full:
                return f"{me()}: {' '.join(step)} failed: {full}"
            return f"{me()}: {' '.join(step)} failed:\n{said}"
    return None


def end_builds() -> None:
    """Ends every build still running, and what it started: SIGTERM to each
    build's process group, and SIGKILL to those left after ten seconds.
    The builds' own threads reap them."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        with REAPING:
            ENDING.set()
            for child in RUNNING:
                with contextlib.suppress(OSError):
                    os.killpg(child.pid, number)
        for _ in range(1000):
            with REAPING:
                if not RUNNING:
                    return
            time.sleep(0.01)


def shippable(root: Path, row: Row) -> Optional[str]:
    """Why the built binary of a release row may not ship, or None."""
    path = row.built(root)
    if path.is_symlink() or not path.is_file():
        return f"{row.name}: build/{row.preset}/{row.binary} is not a regular file"
    problem = binary_problem(row, path.read_bytes()) or confined_here(row, path)
    if problem:
        return f"{row.name}: build/{row.preset}/{row.binary} {problem}; it does not ship"
    return None


def processes_of_this_user() -> int:
    """The tasks (processes and their threads) this user runs, as the
    kernel counts them against ulimit -u: by real user id, from /proc."""
    uid, count = str(os.getuid()), 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry.name}/status", encoding="ascii", errors="replace") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            if fields.get("Uid", "").split()[:1] == [uid]:
                count += int(fields.get("Threads", "1").strip() or 1)
    return count


def processes_needed(builds: int) -> int:
    """The tasks that builds builds at once, each with as many jobs, run at
    the most: a thread each, and cmake, make and a shell, with a compiler
    driver, cc1plus, the assembler and the linker a job (six at once in a
    configure's checks)."""
    return 1 + builds * (1 + max(6, 3 + 4 * builds))


def within_process_budget(jobs: int) -> int:
    """As many builds at once as ulimit -u leaves room for, jobs at most;
    one line that stops the run where there is not room for one. Where a
    fork fails, CMake kills every process of the user (kill(-1, SIGKILL)),
    so the room is checked before the first build."""
    limit, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    if limit == resource.RLIM_INFINITY:
        return jobs
    left = limit - processes_of_this_user()
    fits = next((n for n in range(jobs, 0, -1) if processes_needed(n) <= left), 0)
    if fits == 0:
        stop(
            f"ulimit -u is {limit}, and leaves room for {max(left, 0)} more processes of this "
            f"user: a build needs about {processes_needed(1)} (raise ulimit -u, or end some)"
        )
    if fits < jobs:
        say(
            f"runs {fits} builds at once, each with {fits} jobs, not {jobs}: ulimit -u is "
            f"{limit}, and leaves room for {left} more processes of this user"
        )
    return fits


def build_all(root: Path, rows: dict[str, Row], env: dict[str, str], jobs: int) -> None:
    """Builds every release row, the presets side by side, since each builds
    one file in a folder of its own; stops at the first, in the table's
    order, that fails, or whose binary may not ship. jobs builds run at once,
    each with as many jobs."""
    presets = list(dict.fromkeys(row.preset for row in rows.values()))
    jobs = within_process_budget(jobs)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        builds = {}
        for preset in presets:
            say(f"building {preset}")
            builds[preset] = pool.submit(build, root, preset, env, jobs)
        try:
            for row in rows.values():
                failed = builds[row.preset].result()
                if failed:
                    sys.exit(failed)
                problem = shippable(root, row)
                if problem:
                    stop(problem)
        finally:
            pool.shutdown(wait=False, cancel_futures=True)
            end_builds()
