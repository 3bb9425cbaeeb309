"""A closed stream, a limit of the process and the loader's variables: each
tool ends in one line, or is not changed by them; never a traceback, and
never a verdict taken from a reader that failed."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
from faults import FAULTS

pytestmark = pytest.mark.release

TOOLS = ["make-release", "check-release", "rebuild-release"]


def run_shell(
    released: Path, command: str, tool: str, *words: str, env: "dict[str, str] | None" = None
) -> subprocess.CompletedProcess[str]:
    """tools/TOOL of released run by sh as command gives it ("$0" the tool,
    "$@" its words)."""
    return subprocess.run(
        ["sh", "-c", command, str(released / "tools" / tool), *words],
        cwd=released,
        env={**os.environ, **(env or {})},
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        errors="replace",
        timeout=600,
        check=False,
    )


def words_of(released: Path, tool: str) -> list[str]:
    """What each tool is given: rebuild-release the release folder."""
    return [str(released / "build" / "dist")] if tool == "rebuild-release" else []


@pytest.mark.parametrize("tool", TOOLS)
def test_standard_output_closed(released: Path, tool: str) -> None:
    """One line, status 2, before anything is done; with it open (the
    control), the run ends well."""
    words = words_of(released, tool)
    run = run_shell(released, 'exec "$0" "$@" >&-', tool, *words)
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.stderr == f"tools/{tool}: standard output is closed: give it a file, or /dev/null\n"
    control = run_shell(released, 'exec "$0" "$@" >/dev/null', tool, *words)
    assert control.returncode == 0, control.stderr


# A tool, the fault of the release that makes it write to standard error
# (None: its progress lines do), and its status.
STANDARD_ERROR = {"make-release": (None, 0), "check-release": ("damaged", 1)}


@pytest.mark.parametrize("tool", STANDARD_ERROR)
def test_standard_error_closed(released: Path, tool: str) -> None:
    """Standard output holds the same bytes as when standard error is open
    (the control, which writes there): no message lands on it."""
    fault, status = STANDARD_ERROR[tool]
    if fault:
        FAULTS[fault](released / "build" / "dist", {})
    closed = run_shell(released, 'exec "$0" "$@" 2>&-', tool)
    control = run_shell(released, 'exec "$0" "$@"', tool)
    assert control.returncode == status and control.stderr, control.stderr
    assert (closed.returncode, closed.stdout) == (status, control.stdout)


LIMITED = "stopped by a limit of this process: "
NO_ROWS = "cmake -P cmake/targets.cmake printed no release row of targets.tsv"

# A limit of the process, the tool and its words, and the line of the run
# where it is reached; None where the run may also end well, as a build
# that needs less memory than the limit does (fewer processors, fewer
# threads).
LIMITS = {
    # make-release writes the commit's files before it reads the table.
    "make-release-open-files": ("ulimit -n 12", ["make-release"], "Too many open files"),
    "check-release-open-files": ("ulimit -n 12", ["check-release"], NO_ROWS),
    "make-release-memory-200000": ("ulimit -v 200000", ["make-release", "-j", "15"], None),
    "make-release-memory-250000": ("ulimit -v 250000", ["make-release", "-j", "15"], None),
}


@pytest.mark.parametrize("case", LIMITS)
def test_a_limit_of_the_process(released: Path, case: str) -> None:
    """The run fails in one line that names why, and the release is as it
    was, or it ends well with the same bytes; never a traceback. Without
    the limit (the control), it ends well."""
    limit, (tool, *words), said = LIMITS[case]
    before = (released / "build" / "dist" / "SHA256SUMS").read_bytes()
    run = run_shell(released, f'{limit} && exec "$0" "$@"', tool, *words)
    lines = [line for line in run.stderr.splitlines() if " building " not in line]
    assert "Traceback" not in run.stderr, run.stderr
    assert " FAILED: " not in run.stdout + run.stderr, run.stdout + run.stderr
    assert (released / "build" / "dist" / "SHA256SUMS").read_bytes() == before
    if said is None and run.returncode == 0:
        return
    assert run.returncode != 0 and len(lines) == 1, run.stdout + run.stderr
    assert lines[0].startswith(f"tools/{tool}: ") and (said or LIMITED) in lines[0], lines
    control = run_shell(released, 'exec "$0" "$@"', tool, *words)
    assert control.returncode == 0, control.stderr


# A library for the dynamic loader that leaves a file named by the process
# id of each program it is loaded into.
MARKER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
static void mark(void) {
    char name[4096];
    snprintf(name, sizeof name, "%s/%d", MARKERS, (int)getpid());
    close(open(name, O_CREAT | O_WRONLY, 0644));
}
unsigned int la_version(unsigned int version) { mark(); return version; }
__attribute__((constructor)) static void loaded(void) { mark(); }
"""

LOADER_VARIABLES = ["LD_AUDIT", "LD_PRELOAD"]


@pytest.mark.parametrize("variable", LOADER_VARIABLES)
def test_a_library_for_the_loader(released: Path, tmp_path: Path, variable: str) -> None:
    """The library is loaded into the tool itself (the control: it works),
    and into none of the programs the tool runs."""
    markers = tmp_path / "markers"
    markers.mkdir()
    source = tmp_path / "marker.c"
    source.write_text(MARKER)
    library = tmp_path / "marker.so"
    subprocess.run(
        ["gcc", "-shared", "-fPIC", f'-DMARKERS="{markers}"', "-o", str(library), str(source)],
        check=True,
    )
    tool = subprocess.Popen(
        [str(released / "tools" / "check-release")],
        cwd=released,
        env={**os.environ, variable: str(library)},
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    _, error = tool.communicate(timeout=600)
    assert tool.returncode == 0, error
    assert str(tool.pid) in os.listdir(markers), "the library was not loaded at all"
    assert sorted(os.listdir(markers)) == [str(tool.pid)], "loaded into a program the tool ran"


# ulimit -u for a user that runs nothing else, make-release's status, and
# what its one line other than "building" says.
PROCESS_LIMITS = {
    "room-for-two-builds": (40, 0, "runs 2 builds at once, each with 2 jobs, not "),
    "room-for-none": (8, 1, "ulimit -u"),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can run a tool as another user")
@pytest.mark.parametrize("case", PROCESS_LIMITS)
def test_a_limit_of_processes(released: Path, case: str) -> None:
    """Run as a user of its own, near ulimit -u: fewer builds at once, and
    the same bytes; or one line. Either way, another process of the user
    lives on, where a fork that fails in CMake kills every one (kill(-1,
    SIGKILL))."""
    limit, status, said = PROCESS_LIMITS[case]
    before = (released / "build" / "dist" / "SHA256SUMS").read_bytes()
    # A user of no name, of this run's own: no other process counts against
    # its limit, nor may be killed. Its copy is in a folder of the system's
    # temporary folder, since pytest removes others' access to its own
    # folders at each start. The uid is the pid above 100000: no two running
    # processes share a pid.
    user = 100000 + os.getpid()
    own = Path(tempfile.mkdtemp(prefix="hello-nproc-"))
    tree = own / "hello"
    shutil.copytree(released, tree, symlinks=True)
    subprocess.run(["chown", "-R", f"{user}:{user}", str(own)], check=True)
    as_user = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    other = subprocess.Popen([*as_user, "sleep", "600"])
    try:
        # -j 15, so that the builds asked for are more than the limit has
        # room for, however many processors are here.
        run = subprocess.run(
            [*as_user, "prlimit", f"--nproc={limit}", str(tree / "tools" / "make-release")]
            + ["-j", "15"],
            cwd=tree,
            env={**os.environ, "HOME": str(tree)},
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=600,
            check=False,
        )
        assert other.poll() is None, "the user's other process was killed"
        after = (tree / "build" / "dist" / "SHA256SUMS").read_bytes()
    finally:
        other.kill()
        other.wait()
        shutil.rmtree(own, ignore_errors=True)
    lines = [line for line in run.stderr.splitlines() if " building " not in line]
    assert run.returncode == status, run.stderr
    assert len(lines) == 1 and said in lines[0], run.stderr
    assert after == before
