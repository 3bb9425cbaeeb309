"""Faults in targets.tsv, and in what reads it, each named in one line: by
the reader, every configure, make-release and check-release, and a
target's suite."""

import re
import subprocess
from pathlib import Path

import pytest
from conftest import commit, refused_first, run_tool

pytestmark = pytest.mark.release


def line_of(tree: Path, name: str) -> int:
    """The line of targets.tsv that holds the row name."""
    lines = (tree / "targets.tsv").read_text().splitlines()
    return next(n for n, line in enumerate(lines, 1) if line.startswith(f"{name} "))


def edit_row(tree: Path, name: str, old: str, new: str) -> int:
    """targets.tsv with old made new in the row name; its line."""
    table = tree / "targets.tsv"
    lines = table.read_text().splitlines(keepends=True)
    number = line_of(tree, name)
    assert old in lines[number - 1], f"{old!r} is not in {lines[number - 1]!r}"
    lines[number - 1] = lines[number - 1].replace(old, new, 1)
    table.write_text("".join(lines))
    return number


def cmake(tree: Path, *words: str) -> "subprocess.CompletedProcess[str]":
    """cmake in tree, its output in one line, as its messages are folded."""
    run = subprocess.run(["cmake", *words], cwd=tree, capture_output=True, text=True, check=False)
    run.stdout = " ".join((run.stdout + run.stderr).split())
    return run


def test_a_column_missing(clone: Path) -> None:
    number = edit_row(clone, "aarch64-linux-musl", "  arm64  ", "  ")
    commit(clone, "targets: a column missing")
    said = f"targets.tsv:{number}: 10 columns, not 11"
    for preset in ("default", "release"):
        run = cmake(clone, "--preset", preset)
        assert run.returncode != 0 and said in run.stdout, run.stdout
    refused_first(run_tool(clone, "make-release"), said)
    check = run_tool(clone, "check-release")
    assert check.returncode != 0
    assert check.stderr.splitlines() == [
        f"tools/check-release: {said} (name preset kind processor "
        "triple debian runtime link emulator archive packages)"
    ]


@pytest.mark.parametrize(
    "held", [";", "[", "]", "\\"], ids=["semicolon", "open", "close", "backslash"]
)
def test_a_character_cmakes_lists_read(clone: Path, held: str) -> None:
    number = edit_row(clone, "aarch64-linux-musl", " tar.gz ", f" tar.gz{held} ")
    run = cmake(clone, "-P", "cmake/targets.cmake")
    assert run.returncode != 0
    assert f"targets.tsv:{number}: holds '{held}', which no column takes" in run.stdout


ROW_FAULTS = {
    "processor": (
        "  s390x        s390x-linux-gnu",
        "  s390         s390x-linux-gnu",
        "processor 's390' is not the first word of its triple 's390x-linux-gnu'",
    ),
    "qualifier": (
        "musl-dev:s390x",
        "musl-dev:s390",
        "names the architecture ':s390', where the row's debian is 's390x'",
    ),
    "no-musl": ("musl-dev:s390x,", "", "lacks musl-dev:s390x, the musl of the row's own processor"),
    "host-musl": (
        "musl-dev:s390x,",
        "musl-dev,",
        "lacks musl-dev:s390x, the musl of the row's own processor",
    ),
}


@pytest.mark.parametrize("fault", ROW_FAULTS)
def test_a_row_the_reader_refuses(clone: Path, fault: str) -> None:
    old, new, said = ROW_FAULTS[fault]
    number = edit_row(clone, "s390x-linux-musl", old, new)
    run = cmake(clone, "-P", "cmake/targets.cmake")
    assert run.returncode != 0
    assert f"targets.tsv:{number}: " in run.stdout and said in run.stdout, run.stdout


def test_another_processors_musl(clone: Path) -> None:
    """Named consistently in debian and packages, the reader takes it, and
    the configure stops when it finds that musl's folder."""
    edit_row(clone, "s390x-linux-musl", "musl-dev:s390x", "musl-dev:ppc64el")
    number = edit_row(clone, "s390x-linux-musl", "  s390x    musl  ", "  ppc64el  musl  ")
    run = cmake(clone, "--preset", "s390x-linux")
    assert run.returncode != 0
    assert (
        f"targets.tsv:{number} (s390x-linux-musl): musl-dev:ppc64el is musl for "
        "powerpc64le-linux-musl, not for its triple s390x-linux-gnu" in run.stdout
    ), run.stdout


@pytest.mark.parametrize("emulator", ["qemu-s390-static", "qemu-ppc64le-static"])
def test_an_emulator_that_does_not_run_it(clone: Path, emulator: str) -> None:
    """One that is no command here, or one for another processor, fails
    NAME:Build.Made alone, naming the column."""
    assert cmake(clone, "--workflow", "--preset", "s390x-linux").returncode == 0
    number = edit_row(clone, "s390x-linux-musl", "qemu-s390x-static ", f"{emulator:<18}")
    assert cmake(clone, "--preset", "default").returncode == 0
    run = subprocess.run(
        ["ctest", "--preset", "s390x-linux-test", "--output-on-failure"],
        cwd=clone,
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode != 0
    named = f"targets.tsv:{number}: the emulator column of s390x-linux-musl names "
    assert any(line.startswith(named) and emulator in line for line in run.stdout.splitlines())
    assert run.stdout.count("***Failed") == 1, run.stdout


def test_a_processor_linked_dynamically(clone: Path) -> None:
    """arm taken out of the list of processors linked from parts, whatever
    else the list holds: the configure says the toolchain links a dynamic
    binary."""
    toolchain = clone / "cmake" / "musl.cmake"
    text = toolchain.read_text()
    changed = re.sub(r"^(set\(dynamic_for_static_pie[^)]*?) arm([ )])", r"\1\2", text, flags=re.M)
    assert changed != text, "cmake/musl.cmake: dynamic_for_static_pie no longer lists arm"
    toolchain.write_text(changed)
    run = cmake(clone, "--preset", "armhf-linux")
    assert run.returncode != 0
    assert "This toolchain links a dynamic binary" in run.stdout


EPOCH_EDGES = ["first", "last", "before-the-first", "after-the-last", "eleven-digits"]


@pytest.mark.parametrize("edge", EPOCH_EDGES)
def test_the_windows_configure_takes_the_release_times(
    clone: Path, tmp_path: Path, edge: str
) -> None:
    """The Windows configure, which gives the time to the linker, takes the
    times make-release takes, and no other."""
    from hello_release.source import EPOCHS

    epoch = {
        "first": EPOCHS.start,
        "last": EPOCHS.stop - 1,
        "before-the-first": EPOCHS.start - 1,
        "after-the-last": EPOCHS.stop,
        "eleven-digits": 99999999999,
    }[edge]
    run = subprocess.run(
        ["cmake", "--preset", "windows", "-B", str(tmp_path / "windows")],
        cwd=clone,
        env={"PATH": "/usr/bin:/bin", "SOURCE_DATE_EPOCH": str(epoch)},
        capture_output=True,
        text=True,
        check=False,
    )
    if edge in ("first", "last"):
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode != 0
        assert f"SOURCE_DATE_EPOCH={epoch} is outside the times" in run.stderr


def test_the_windows_configure_refuses_a_static_pie(clone: Path, tmp_path: Path) -> None:
    run = cmake(
        clone, "--preset", "windows", "-B", str(tmp_path / "windows"), "-DHELLO_STATIC_PIE=ON"
    )
    assert run.returncode != 0 and "HELLO_STATIC_PIE is for Linux alone" in run.stdout
