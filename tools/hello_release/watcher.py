"""Runs one build step, and ends it with the release tool that started it.

usage: watcher.py FD COMMAND...

The tool holds the write end of a pipe whose read end is FD here. When the
tool ends, however it ends (SIGKILL too), the pipe reads as ended, and this
process kills its process group: COMMAND and every program it started.
PR_SET_PDEATHSIG would reach only COMMAND itself, not make and the
compilers under it. It exits as COMMAND did."""

import os
import signal
import subprocess
import sys
import threading


def watch(fd: int) -> None:
    """Waits for the tool to end, then kills this whole process group."""
    while os.read(fd, 1):
        pass
    os.killpg(0, signal.SIGKILL)


def main() -> None:
    """The step, watched."""
    fd = int(sys.argv[1])
    threading.Thread(target=watch, args=(fd,), daemon=True).start()
    child = subprocess.Popen(sys.argv[2:])
    status = child.wait()
    if status < 0:
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    sys.exit(status)


if __name__ == "__main__":
    main()
