"""What every command shares: its name in messages, the one line that ends
a run, output that may fail, and the interpreter it must run under."""

import os
import sys
from typing import NoReturn

# The command that is running, as its messages name it.
program = "tools/release"

# The interpreter the tools run under: Debian's own, isolated from the
# caller's Python environment (no PYTHON* variables, no site and its .pth
# files, no script folder on the path), as each entry point's first line
# asks.
INTERPRETER = "/usr/bin/python3"

# The only folders programs are found in: the system's own, where Debian's
# packages install them, so that no program earlier in the caller's PATH
# (a compiler wrapper, another sha256sum) takes part in a release.
SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"

# Variables that would point dpkg, git, Python or the compilers elsewhere:
# none reaches a program the tools run.
REDIRECTING = (
    "DPKG_ADMINDIR",
    "DPKG_ROOT",
    "DPKG_DATADIR",
    "PYTHONPATH",
    "PYTHONHOME",
    "PYTHONSTARTUP",
    "PYTHONUSERBASE",
    "LD_PRELOAD",
    "LD_LIBRARY_PATH",
    "GCC_EXEC_PREFIX",
    "COMPILER_PATH",
    "LIBRARY_PATH",
    "CPATH",
    "C_INCLUDE_PATH",
    "CPLUS_INCLUDE_PATH",
    "CCACHE_DIR",
    "APT_CONFIG",
)


def me() -> str:
    """The running command's name, as its messages begin."""
    return program


def stop(why: str, status: int = 1) -> NoReturn:
    """Ends the run with one line that says why."""
    print(f"{me()}: {why}", file=sys.stderr)
    sys.exit(status)


def say(line: str) -> None:
    """One line on standard error, beside the run's output."""
    print(f"{me()}: {line}", file=sys.stderr)


def emit(text: str) -> None:
    """Writes text to standard output now. Output that cannot be written is
    one line, "write error" and the reason, and status 1; the output then
    goes nowhere, so that the end of the run does not fail on it again."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        stop(f"write error: {error.strerror}")


def start(name: str) -> None:
    """Names the command, and stops in one line unless it runs under
    Debian's interpreter, isolated."""
    global program  # pylint: disable=global-statement
    program = name
    os.environ["PATH"] = SYSTEM_PATH
    for variable in REDIRECTING:
        os.environ.pop(variable, None)
    # Every program whose output is read speaks the C locale's words.
    os.environ.update(LC_ALL="C", LANGUAGE="")
    here = os.path.realpath(sys.executable)
    isolated = sys.flags.isolated and sys.flags.no_site
    if here != os.path.realpath(INTERPRETER) or not isolated:
        stop(
            f"runs under {INTERPRETER} -IS, isolated from the caller's Python environment, "
            f"not {sys.executable}{'' if isolated else ' without -IS'}: run it as "
            f"{name} itself",
            2,
        )
