"""Benchmark hello against the textbook scanf/printf version and the floor.

usage: bench/run [--rounds N]

bench/run is its command; this module is its code.

Builds hello as the release preset makes it (glibc, static PIE), hello
against musl as the x86-64 release binary is made (the musl preset, where
musl-dev is installed), each also
without its sandbox, bench/textbook.c as a user would (cc -O2) and
bench/floor.c, a program that makes hello's system calls with no C runtime
at all, confined by hello's own filter and not. Then it measures in one go:

- one run of each, and of true(1): user-space instructions under callgrind
  (input 5, empty environment) and wall time under hyperfine;
- 256 MiB of blanks and 256 MiB of digits read from a file, by the glibc
  build and by musl's: wall time under hyperfine and peak resident memory
  under GNU time, with cat(1) as the limit of reading.

Wall times come from paired rounds: each round times every command of a
comparison back to back, the ratio is taken within the round, and the table
shows the median over the rounds, so that a machine that speeds up or slows
down between rounds does not tilt the result.

It prints a Markdown table. Nothing is installed: what is missing is named,
with the Debian package that brings it.
"""

import argparse
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "release"
MIB = 1 << 20
BIG = 256 * MIB
MUSL_START = "/usr/lib/x86_64-linux-musl/rcrt1.o"

# name: (command, Debian package, needed)
TOOLS = {
    "cmake": ("cmake", "cmake", True),
    "cc": ("cc", "gcc", True),
    "c++": ("c++", "g++", True),
    "hyperfine": ("hyperfine", "hyperfine", True),
    "time": ("/usr/bin/time", "time", True),
    "valgrind": ("valgrind", "valgrind", False),
}


LABELS = {
    "release": "hello: glibc, static PIE",
    "release-unconfined": "hello: glibc, static PIE, unconfined",
    "musl": "hello: musl, static PIE",
    "musl-unconfined": "hello: musl, static PIE, unconfined",
    "textbook": "textbook: glibc, dynamic",
    "true": "true(1) of coreutils",
    "floor": "floor: system calls alone",
    "floor-unconfined": "floor: system calls alone, unconfined",
}


def check_tools() -> bool:
    missing: list[tuple[str, str]] = []
    optional: list[tuple[str, str]] = []
    for command, package, needed in TOOLS.values():
        if shutil.which(command) is None:
            (missing if needed else optional).append((command, package))
    for command, package in optional:
        print(
            f"note: {command} is missing, so instructions are not counted "
            f"(apt-get install {package})",
            file=sys.stderr,
        )
    if missing:
        for command, package in missing:
            print(f"bench/run: {command} is missing (apt-get install {package})", file=sys.stderr)
        sys.exit(2)
    return not optional


def build() -> dict[str, Path]:
    """The programs to measure, by name; musl's build only where musl is.
    Each confined program has an unconfined twin, NAME-unconfined."""
    programs: dict[str, Path] = {}
    none: list[str] = []
    for preset in ("release", "musl"):
        if preset == "musl" and not Path(MUSL_START).exists():
            print(
                "note: musl is missing, so its build is not measured " "(apt-get install musl-dev)",
                file=sys.stderr,
            )
            continue
        twin = ROOT / "build" / "bench" / f"{preset}-unconfined"
        for binary_dir, options in (
            (ROOT / "build" / preset, none),
            (twin, ["-DHELLO_SANDBOX=OFF"]),
        ):
            subprocess.run(
                ["cmake", "--preset", preset, "-B", str(binary_dir), *options],
                cwd=ROOT,
                check=True,
                stdout=subprocess.DEVNULL,
            )
            subprocess.run(
                ["cmake", "--build", str(binary_dir), "--target", "hello"],
                cwd=ROOT,
                check=True,
                stdout=subprocess.DEVNULL,
            )
        programs[preset] = ROOT / "build" / preset / "hello"
        programs[f"{preset}-unconfined"] = twin / "hello"
    programs["textbook"] = BUILD / "textbook"
    subprocess.run(
        ["cc", "-O2", "-o", str(programs["textbook"]), str(ROOT / "bench" / "textbook.c")],
        check=True,
    )
    if platform.machine() == "x86_64" and platform.system() == "Linux":
        # The floor installs hello's own filter, as the release build makes it.
        subprocess.run(
            ["cmake", "--build", "--preset", "release", "--target", "sandbox-control"],
            cwd=ROOT,
            check=True,
            stdout=subprocess.DEVNULL,
        )
        listing = subprocess.run(
            [str(BUILD / "test-tools" / "sandbox-control"), "filter"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        instructions = ", ".join("{%s}" % ", ".join(line.split()) for line in listing.splitlines())
        header = BUILD / "floor-filter.h"
        header.write_text(f"#define FLOOR_FILTER {instructions}\n")
        source = str(ROOT / "bench" / "floor.c")
        floors: tuple[tuple[str, list[str]], ...] = (
            ("floor", ["-include", str(header)]),
            ("floor-unconfined", []),
        )
        for name, options in floors:
            programs[name] = BUILD / name
            subprocess.run(
                ["cc", "-O2", "-static", "-nostdlib", *options, "-o", str(programs[name]), source],
                check=True,
            )
    else:
        print("note: the floor is written for x86-64 Linux and is not measured", file=sys.stderr)
    programs["true"] = Path(shutil.which("true") or "/bin/true")
    return programs


def write_input(path: Path, pattern: bytes, tail: bytes) -> None:
    """256 MiB of pattern over and over, then tail."""
    block = (pattern * (MIB // len(pattern) + 1))[:MIB]
    with open(path, "wb") as f:
        for _ in range(BIG // MIB):
            f.write(block)
        f.write(tail)


def instructions(program: Path, stdin: Path) -> int:
    """User-space instructions of one run, as callgrind counts them."""
    with open(stdin, "rb") as f:
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", str(program)],
            stdin=f,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=dict[str, str](),
            text=True,
            check=False,
        )
    found = re.search(r"Collected : (\d+)", run.stderr)
    if found is None:
        sys.exit(f"bench/run: callgrind gave no count for {program}:\n{run.stderr}")
    return int(found.group(1))


def peak_kib(command: list[str], stdin: Path) -> int:
    """Peak resident memory of one run in KiB, from GNU time."""
    with open(stdin, "rb") as f:
        run = subprocess.run(
            ["/usr/bin/time", "-f", "%M", *command],
            stdin=f,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            check=False,
        )
    return int(run.stderr.split()[-1])


def paired(
    commands: dict[str, str], rounds: int, runs: int, warmup: int, shell: bool
) -> dict[str, list[float]]:
    """Median over the rounds of each command's mean time in seconds, and
    of each command's time over the first one's within its round."""
    means: dict[str, list[float]] = {name: [] for name in commands}
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        for _ in range(rounds):
            run = subprocess.run(
                [
                    "hyperfine",
                    "--style",
                    "none",
                    "--warmup",
                    str(warmup),
                    "--runs",
                    str(runs),
                    *(["-N"] if not shell else []),
                    "--export-json",
                    export.name,
                    *commands.values(),
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                check=False,
            )
            if run.returncode != 0:
                sys.exit(f"bench/run: hyperfine failed:\n{run.stderr}")
            results = json.load(open(export.name))["results"]
            for name, result in zip(commands, results):
                means[name].append(result["mean"])
    return means


def median_ratio(means: dict[str, list[float]], a: str, b: str) -> float:
    """The median over the rounds of a's time over b's."""
    return statistics.median(x / y for x, y in zip(means[a], means[b]))


def machine() -> str:
    """The processor, its cores, the kernel and the compiler."""
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    compiler = subprocess.run(
        ["c++", "--version"], capture_output=True, text=True, check=False
    ).stdout.splitlines()[0]
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, {compiler}"


def main() -> None:
    """The benchmark, its table printed."""
    parser = argparse.ArgumentParser(description="Benchmark hello against the textbook version.")
    parser.add_argument("--rounds", type=int, default=5, help="paired rounds of timing (5)")
    args = parser.parse_args()

    counting = check_tools()
    programs = build()
    hello, textbook = programs["release"], programs["textbook"]
    starts, rows = [], []

    def check(target: str, measured: str, met: bool) -> None:
        rows.append(f"| {target} | {measured} | {'yes' if met else 'NO'} |")

    with tempfile.TemporaryDirectory(prefix="hello-bench-") as tmp:
        five = Path(tmp) / "five"
        five.write_bytes(b"5\n")
        blanks, digits = Path(tmp) / "blanks", Path(tmp) / "digits"
        write_input(blanks, b" ", b"5\n")
        write_input(digits, b"1234567890", b"\n")

        # valgrind cannot run a confined program: its own calls are not in
        # the filter. A confined program's count is its unconfined twin's.
        counts = {}
        if counting:
            counts = {
                name: instructions(programs.get(f"{name}-unconfined", p), five)
                for name, p in programs.items()
            }
        # hyperfine -N gives each run an empty standard input.
        means = paired(
            {name: str(p) for name, p in programs.items()},
            args.rounds,
            runs=300,
            warmup=30,
            shell=False,
        )
        ms = {name: statistics.median(v) * 1e3 for name, v in means.items()}
        for name in programs:
            vs_default = median_ratio(means, name, "release")
            vs_floor = f"{median_ratio(means, name, 'floor'):.2f}" if "floor" in means else "-"
            count = f"{counts[name]:,}" if name in counts else "-"
            twin = f"{name}-unconfined"
            vs_twin = f"{median_ratio(means, name, twin):.2f}" if twin in means else "-"
            starts.append(
                f"| {LABELS[name]} | {count} | {ms[name]:.3f} ms | "
                f"{vs_default:.2f} | {vs_floor} | {vs_twin} |"
            )

        if counting:
            ratio = counts["release"] / counts["textbook"]
            check("hello: instructions ≤ 0.50 × textbook's", f"{ratio:.2f}", ratio <= 0.5)
        # Like for like: the textbook version is unconfined, and taking in
        # any filter costs the kernel as much as hello's, so the unconfined
        # twin is held to the speed-up, and the confined build only to be no
        # slower.
        if "release-unconfined" in means:
            ratio = median_ratio(means, "release-unconfined", "textbook")
            check("hello, unconfined: wall time ≤ 0.85 × textbook's", f"{ratio:.2f}", ratio <= 0.85)
        ratio = median_ratio(means, "release", "textbook")
        check("hello, confined: wall time ≤ 1.00 × textbook's", f"{ratio:.2f}", ratio <= 1.0)
        if "musl" in programs:
            if counting:
                check(
                    "hello against musl: instructions ≤ 6,000",
                    f"{counts['musl']:,}",
                    counts["musl"] <= 6000,
                )
            if "floor" in programs:
                ratio = median_ratio(means, "musl", "floor")
                check(
                    "hello against musl: wall time ≤ 1.15 × the floor's, confined by the "
                    "same filter",
                    f"{ratio:.2f}",
                    ratio <= 1.15,
                )
            ratio = median_ratio(means, "musl", "release")
            check("hello against musl: wall time ≤ 0.80 × hello's", f"{ratio:.2f}", ratio <= 0.8)

        # Long inputs, read by the glibc build and by musl's, which is the
        # x86-64 release binary: the two C libraries' strspn differ.
        readers = {"hello": hello, "musl": programs.get("musl"), "textbook": textbook}
        readers = {name: program for name, program in readers.items() if program is not None}
        reads = []
        for label, path, target in (("blanks", blanks, 0.9), ("digits", digits, 0.3)):
            q = shlex.quote(str(path))
            commands = {
                name: f"{shlex.quote(str(program))} < {q}" for name, program in readers.items()
            }
            commands["cat"] = f"cat {q} > /dev/null"
            long_means = paired(commands, max(3, args.rounds // 2), runs=3, warmup=1, shell=True)
            ratio = median_ratio(long_means, "hello", "textbook")
            lms = {name: statistics.median(v) * 1e3 for name, v in long_means.items()}
            reads.append(
                f"| 256 MiB of {label}, wall time | "
                + " | ".join(f"{lms[name]:.0f} ms" for name in commands)
                + " |"
            )
            check(
                f"hello: 256 MiB of {label} in ≤ {target:.2f} × textbook's time",
                f"{ratio:.2f}",
                ratio <= target,
            )

        for label, path in (("blanks", blanks), ("digits", digits)):
            kib = {name: peak_kib([str(program)], path) for name, program in readers.items()}
            kib["cat"] = peak_kib(["cat", str(path)], Path(os.devnull))
            reads.append(
                f"| 256 MiB of {label}, peak memory | "
                + " | ".join(f"{kib[name] / 1024:.1f} MiB" for name in kib)
                + " |"
            )
            for name in readers:
                if name != "textbook":
                    check(
                        f"{LABELS['release' if name == 'hello' else name]}: 256 MiB of {label} "
                        "in ≤ 4 MiB",
                        f"{kib[name] / 1024:.1f} MiB",
                        kib[name] <= 4 * 1024,
                    )

    print(f"Measured with `bench/run --rounds {args.rounds}` on {time.strftime('%Y-%m-%d')}.\n")
    print(f"Machine: {machine()}.\n")
    print(
        "| One run | user-space instructions (input 5)¹ | wall time (empty input) "
        "| wall / hello's | wall / floor's | wall / unconfined |"
    )
    print("|---|---:|---:|---:|---:|---:|")
    print("\n".join(starts))
    print("\n¹ Counted on the unconfined build: valgrind cannot run a confined one.")
    musl_column = " hello: musl, as shipped for x86-64 |" if "musl" in programs else ""
    print(f"\n| Long input | hello: glibc, static PIE |{musl_column} textbook | cat |")
    print("|---|---:|" + ("---:|" if "musl" in programs else "") + "---:|---:|")
    print("\n".join(reads))
    print("\n| Target | measured | met |")
    print("|---|---:|---|")
    print("\n".join(rows))
