"""What every command shares: its name in messages, its arguments, the one
line that ends a run, output that may fail, and the interpreter it must run
under."""

import argparse
import errno
import os
import signal
import sys
from types import FrameType, TracebackType
from typing import IO, Any, NoReturn, Optional, Sequence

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
    "GCC_EXEC_PREFIX",
    "COMPILER_PATH",
    "LIBRARY_PATH",
    "CPATH",
    "C_INCLUDE_PATH",
    "CPLUS_INCLUDE_PATH",
    "CCACHE_DIR",
    "APT_CONFIG",
)

# The dynamic loader reads only variables that begin so (LD_PRELOAD,
# LD_AUDIT, LD_LIBRARY_PATH, LD_SHOW_AUXV...): none reaches a program the
# tools run, so that no library is added to one and none of its output is
# changed.
LOADER = "LD_"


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


def is_open(fd: int) -> bool:
    """Whether the process has a file open as fd."""
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


# What a limit of the process makes fail, by errno, as its line names it.
LIMITS = {
    errno.EMFILE: "too many open files (ulimit -n)",
    errno.ENFILE: "too many open files on the system",
    errno.ENOMEM: "out of memory (ulimit -v)",
    errno.EAGAIN: "no process can be started (ulimit -u)",
}


def limit_reached(error: BaseException) -> Optional[str]:
    """The limit of the process that error comes from, as a line names it;
    None where it comes from none."""
    if isinstance(error, MemoryError):
        return LIMITS[errno.ENOMEM]
    if isinstance(error, RuntimeError) and "can't start new thread" in str(error):
        return "no thread can be started (ulimit -v or ulimit -u)"
    if isinstance(error, OSError) and error.errno in LIMITS:
        return LIMITS[error.errno]
    return None


def uncaught(
    kind: type[BaseException], error: BaseException, trace: Optional[TracebackType]
) -> None:
    """A limit reached ends the run in one line that names it; any other
    error that no code expects is shown whole, as Python shows it."""
    reached = limit_reached(error)
    if reached is None:
        sys.__excepthook__(kind, error, trace)
        return
    try:
        say(f"stopped by a limit of this process: {reached}")
    except (OSError, MemoryError):
        pass


def start(name: str) -> None:
    """Names the command, and stops in one line unless it runs under
    Debian's interpreter, isolated, with standard output open."""
    global program
    program = name
    sys.excepthook = uncaught
    # A closed standard error takes the messages nowhere: not to standard
    # output, where print() sends them when sys.stderr is None, nor to the
    # next file opened, which would take its number.
    if not is_open(2):
        fd = os.open(os.devnull, os.O_WRONLY)
        if fd != 2:
            os.dup2(fd, 2)
            os.close(fd)
        sys.stderr = open(2, "w", buffering=1, errors="backslashreplace", closefd=False)
    if not is_open(1):
        stop("standard output is closed: give it a file, or /dev/null", 2)
    os.environ["PATH"] = SYSTEM_PATH
    for variable in REDIRECTING:
        os.environ.pop(variable, None)
    for variable in [variable for variable in os.environ if variable.startswith(LOADER)]:
        del os.environ[variable]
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


class Parser(argparse.ArgumentParser):
    """argparse's parser, whose misuse is the usage line alone, status 2:
    one line, as every other refusal is."""

    def error(self, message: str) -> NoReturn:
        stop(self.format_usage().strip(), 2)

    def print_help(self, file: Optional[IO[str]] = None) -> None:
        # --help goes where the run's other output goes: an output that
        # cannot be written is one line, as there.
        emit(self.format_help())


class Once(argparse.Action):
    """An option's value, given once and not empty; a misuse otherwise."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: Optional[str] = None,
    ) -> None:
        if getattr(namespace, self.dest) is not None or not values:
            parser.error(f"{option_string} once, not empty")
        setattr(namespace, self.dest, values)


def parser(usage: str, about: str) -> Parser:
    """The command's parser: usage names its arguments, about is the first
    line --help prints. No option is taken from its first letters."""
    return Parser(prog=me(), usage=f"{me()} {usage}", description=about, allow_abbrev=False)


# The signals that end a run as Ctrl-C does: SIGTERM, a closed terminal
# (SIGHUP) and SIGQUIT.
ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# While this holds a first 0, a signal that comes is kept here, to be
# raised once the step that must not be cut in two is done.
DEFERRED: list[int] = []


def interrupted(number: int, _: Optional[FrameType]) -> None:
    """Raises KeyboardInterrupt(number), as Ctrl-C does; or keeps number,
    while DEFERRED holds a step that must not be cut in two."""
    if DEFERRED:
        DEFERRED.append(number)
        return
    raise KeyboardInterrupt(number)


def end_on_signals() -> None:
    """Makes SIGTERM, SIGHUP and SIGQUIT end the run as Ctrl-C does."""
    for number in ENDING:
        signal.signal(number, interrupted)


def signal_of(interrupt: KeyboardInterrupt) -> int:
    """The signal that ended the run: Ctrl-C's, SIGINT, or the one given."""
    number: int = interrupt.args[0] if interrupt.args else signal.SIGINT
    return number
