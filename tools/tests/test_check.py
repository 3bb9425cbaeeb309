"""check-release on the release made of the work tree, and on damaged and
forged copies of it: each fault fails in FAILED lines that name what is
wrong, with no traceback, within 2 GB of address space and 60 s, and the
other archives are still checked. Nothing from an archive is ever run."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
from conftest import SOURCE, git, run_tool
from faults import FAULTS

pytestmark = pytest.mark.release


def dpkg_version(package: str, builder: str) -> str:
    """The version dpkg-query gives of a package the record names."""
    qualified = package if ":" in package else f"{package}:{builder}"
    for name in (qualified, f"{qualified.split(':')[0]}:all"):
        run = subprocess.run(
            ["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True, check=False
        )
        if run.returncode == 0:
            return run.stdout
    return "(not installed)"


def test_the_record_names_this_commit_and_the_versions_here(released: Path) -> None:
    dist = released / "build" / "dist"
    record = next(dist.glob("hello-*.buildinfo"))
    text = record.read_text()
    assert f"Git-Commit: {git(released, 'rev-parse', 'HEAD').strip()}\n" in text
    assert f' SOURCE_DATE_EPOCH="{git(released, "log", "-1", "--format=%ct").strip()}"\n' in text
    assert f"  {record.name}\n" in (dist / "SHA256SUMS").read_text()
    builder = subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True, check=True
    )
    listed = text.split("Installed-Build-Depends:\n", 1)[1].split("\nEnvironment:", 1)[0]
    packages = [line.strip().rstrip(",") for line in listed.splitlines()]
    for line in packages:
        package, version = line.split(" (= ")
        assert dpkg_version(package, builder.stdout.strip()) == version.rstrip(")"), line
    # Each row's compiler, as its build names it, is a recorded package's;
    # the packages that only run the binaries here are not recorded.
    for cache in (released / "build").glob("*/CMakeCache.txt"):
        found = re.search(r"^CMAKE_CXX_COMPILER:[A-Z]+=(.*)$", cache.read_text(), re.M)
        if not found or cache.parent.name in ("default", "release", "sanitize", "msan"):
            continue
        owner = subprocess.run(
            ["dpkg-query", "-S", os.path.realpath(found.group(1))],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split(":")[0]
        assert f"\n {owner} (= " in text, f"{cache.parent.name}'s compiler, of {owner}"
    for emulator in ("qemu-user-static", "wine64", "wine"):
        assert f"\n {emulator} (= " not in text


def test_the_release_holds(released: Path) -> None:
    run = run_tool(released, "check-release")
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("its build record, SHA256SUMS hold\n")


def test_a_comment_in_the_sums(released: Path) -> None:
    sums = released / "build" / "dist" / "SHA256SUMS"
    sums.write_text("# " + sums.read_text())
    run = run_tool(released, "check-release")
    assert run.returncode == 1
    assert "line 1 is not a checksum" in run.stderr


@pytest.fixture
def forged(tmp_path: Path) -> Path:
    """A static PIE that holds a filter's first bytes and leaves a marker if
    run: it passes what a binary's own bytes are checked for."""
    program = tmp_path / "forged-hello"
    subprocess.run(
        [
            "gcc",
            "-O2",
            "-s",
            "-static-pie",
            f'-DMARKER="{tmp_path / "forged-ran"}"',
            "-o",
            str(program),
            str(SOURCE / "tools" / "tests" / "testdata" / "forged.c"),
        ],
        check=True,
    )
    return program


def test_the_forged_binary_passes_the_byte_checks(forged: Path) -> None:
    """Else the fault forged-binary tests nothing."""
    from hello_release import binaries, targets

    rows = targets.read(SOURCE)
    assert binaries.binary_problem(rows["x86_64-linux-musl"], forged.read_bytes()) is None


# What the FAILED lines of a fault must say, where its names alone do not
# show that the archive was refused before it was parsed further.
REFUSED_FOR = {
    "elf-many-headers": "has 65535 program headers, more than a release binary's 64",
    "pax-sparse-map": "holds a tar header of a kind make-release never writes ('x')",
    "pax-digits": "holds a tar header of a kind make-release never writes ('x')",
    "long-name": "holds a tar header of a kind make-release never writes ('L')",
    "sparse-member": "holds a tar header of a kind make-release never writes ('S')",
    "many-members": "holds more than a release's 64 members",
    "zip-many-entries": "holds more than a release's 64 members, as its end record counts them",
}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_fault(released: Path, tmp_path: Path, forged: Path, fault: str) -> None:
    dist = released / "build" / "dist"
    fifo = tmp_path / "outside-fifo"
    os.mkfifo(fifo)
    names = FAULTS[fault](dist, {"FORGED": forged, "FIFO": fifo})
    run = subprocess.run(
        ["timeout", "60", "prlimit", "--as=2000000000", str(released / "tools" / "check-release")],
        cwd=released,
        capture_output=True,
        text=True,
        errors="replace",
        check=False,
    )
    assert run.returncode == 1, run.stdout + run.stderr
    said = (run.stdout + run.stderr).splitlines()
    other = [
        line
        for line in said
        if not line.startswith("tools/check-release: FAILED: ")
        and not line.startswith("tools/check-release: no signature was checked ")
    ]
    assert not other, f"more than FAILED lines: {other}"
    for name in names:
        assert any(name in line for line in said), f"no FAILED line names {name}: {said}"
    assert len(run.stdout + run.stderr) < 64 << 10, f"{len(run.stderr)} bytes of output"
    if fault in REFUSED_FOR:
        assert REFUSED_FOR[fault] in run.stderr, run.stderr
    assert not (tmp_path / "forged-ran").exists(), "check-release ran the forged binary"


def test_a_signed_release_holds(signed: Path, keys: Path) -> None:
    dist = signed / "build" / "dist"
    with open(dist / "SHA256SUMS", "rb") as sums:
        verify = subprocess.run(
            ["ssh-keygen", "-Y", "verify", "-f", str(keys / "allowed_signers"), "-I", "release"]
            + ["-n", "hello-release", "-s", str(dist / "SHA256SUMS.sig")],
            stdin=sums,
            capture_output=True,
            check=False,
        )
    assert verify.returncode == 0, verify.stderr
    run = run_tool(signed, "check-release", "--allowed-signers", str(keys / "allowed_signers"))
    assert run.returncode == 0, run.stderr


def swap_lines(dist: Path) -> None:
    """Two lines of SHA256SUMS swapped: every checksum still right."""
    lines = (dist / "SHA256SUMS").read_text().splitlines(keepends=True)
    (dist / "SHA256SUMS").write_text("".join([lines[1], lines[0], *lines[2:]]))


SIGNATURE_FAULTS = [
    "another-key",
    "another-namespace",
    "generic-namespace",
    "sums-changed",
    "missing",
    "bytes-after",
    "two-signatures",
]


@pytest.mark.parametrize("fault", SIGNATURE_FAULTS)
def test_a_signature_fault(signed: Path, keys: Path, fault: str) -> None:
    dist = signed / "build" / "dist"
    if fault == "missing":
        (dist / "SHA256SUMS.sig").unlink()
    elif fault in ("bytes-after", "two-signatures"):
        signature = (dist / "SHA256SUMS.sig").read_bytes()
        with open(dist / "SHA256SUMS.sig", "ab") as out:
            out.write(signature if fault == "two-signatures" else b"any bytes after it\n")
    elif fault == "sums-changed":
        swap_lines(dist)
    else:
        key, namespace = {
            "another-key": ("other", "hello-release"),
            "another-namespace": ("maintainer", "other"),
            "generic-namespace": ("maintainer", "file"),
        }[fault]
        with open(dist / "SHA256SUMS", "rb") as sums, open(dist / "SHA256SUMS.sig", "wb") as out:
            subprocess.run(
                ["ssh-keygen", "-Y", "sign", "-f", str(keys / key), "-n", namespace, "-"],
                stdin=sums,
                stdout=out,
                stderr=subprocess.DEVNULL,
                check=True,
            )
    run = run_tool(signed, "check-release", "--allowed-signers", str(keys / "allowed_signers"))
    assert run.returncode == 1
    assert "FAILED: SHA256SUMS.sig " in run.stderr and "Traceback" not in run.stderr, run.stderr
    if fault == "sums-changed":
        assert run.stderr.count("FAILED") == 1, run.stderr


def test_signing_is_deterministic(signed: Path, keys: Path) -> None:
    dist = signed / "build" / "dist"
    first = (dist / "SHA256SUMS.sig").read_bytes()
    assert run_tool(signed, "make-release", "--sign", str(keys / "maintainer")).returncode == 0
    assert (dist / "SHA256SUMS.sig").read_bytes() == first
    shutil.rmtree(keys)


def test_no_outside_program_checks_the_sums(released: Path, tmp_path: Path) -> None:
    """A sha256sum earlier in PATH that says every checksum is right: a wrong
    checksum still fails, as the digests are computed by check-release."""
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "sha256sum").write_text("#!/bin/sh\nexit 0\n")
    (fake / "sha256sum").chmod(0o755)
    sums = released / "build" / "dist" / "SHA256SUMS"
    text = sums.read_text()
    sums.write_text(("1" if text[0] == "0" else "0") + text[1:])
    run = run_tool(released, "check-release", env={"PATH": f"{fake}:{os.environ['PATH']}"})
    assert run.returncode == 1
    assert "SHA256SUMS: the checksum of " in run.stderr, run.stderr
