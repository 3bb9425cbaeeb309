"""rebuild-release: a release rebuilt gives the same bytes; an archive or a
record that does not is named, with the packages that differ; a folder
that is not a release, a record that cannot be read and a commit the clone
lacks are each named in a line; the clone is left as it was."""

import fcntl
import os
import re
import signal
import shutil
import subprocess
import time
from pathlib import Path
from typing import Optional

import pytest
from conftest import commit, git, new_key, release_rows, run_tool, signed_release
from faults import FAULTS, resum

pytestmark = pytest.mark.release


def download(released: Path, tmp_path: Path) -> Path:
    """The release copied out of the clone, as a user downloads it."""
    folder = tmp_path / "download" / "hello-release"
    shutil.copytree(released / "build" / "dist", folder)
    return folder


def test_the_same_bytes(released: Path, tmp_path: Path) -> None:
    folder = download(released, tmp_path)
    status, worktrees = git(released, "status", "--porcelain=v1"), git(released, "worktree", "list")
    dist = {path.name: path.read_bytes() for path in (released / "build" / "dist").iterdir()}
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1].startswith(
        f"tools/rebuild-release: the same bytes: {len(release_rows(released))} archives"
    )
    # The clone holds no maintainer's key (a signed release's case names its
    # key instead).
    assert (
        "tools/rebuild-release: no signature was checked: this clone's allowed_signers holds no "
        "maintainer's key, and no --allowed-signers FILE is given; the rebuild is the check"
    ) in run.stdout.splitlines()
    assert git(released, "status", "--porcelain=v1") == status
    assert git(released, "worktree", "list") == worktrees
    assert {
        path.name: path.read_bytes() for path in (released / "build" / "dist").iterdir()
    } == dist


def test_what_differs_is_named(released: Path, tmp_path: Path) -> None:
    """An archive with a member's time a second later, and a record with a
    package planted at 0.0-fake: each named, the package with both
    versions."""
    folder = download(released, tmp_path)
    moved = FAULTS["member-time"](folder, {})[0]
    record = FAULTS["record-package"](folder, {})[0]
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 1
    lines = run.stdout.splitlines() + run.stderr.splitlines()
    here = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version}", "musl-dev:s390x"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert any(
        line.startswith(f"tools/rebuild-release: {moved} differs; ")
        and "/README.md' (time); no recorded package that goes into it differs here" in line
        for line in lines
    ), lines
    note = f"musl-dev:s390x: recorded 0.0-fake, here {here}"
    assert f"tools/rebuild-release: differs from the record: {note}" in lines
    # The record differs only in the fact that an archive's checksum changed.
    assert f"tools/rebuild-release: {record} differs in Checksums-Sha256" in lines
    assert sum(" differs; " in line for line in lines) == 1


def test_a_release_made_by_the_old_tools(released: Path, tmp_path: Path) -> None:
    """A release of 1.5.0's commit, made by that commit's own tools
    (dist/run), is rebuilt by this clone's tools: nothing of the commit's
    tools runs."""
    old = "05f8c6e"
    if subprocess.run(
        ["git", "-C", str(released), "cat-file", "-e", f"{old}^{{commit}}"]
    ).returncode:
        pytest.skip(f"this clone's history has no {old}, the commit of 1.5.0's tools")
    worktree = tmp_path / "hello-1.5.0"
    git(released, "worktree", "add", "-q", "--detach", str(worktree), old)
    made = subprocess.run(
        [str(worktree / "dist" / "run")], cwd=worktree, capture_output=True, text=True
    )
    assert made.returncode == 0, made.stderr
    folder = tmp_path / "download" / "hello-1.5.0"
    shutil.copytree(worktree / "build" / "dist", folder)
    archives = len(release_rows(worktree))
    git(released, "worktree", "remove", "--force", str(worktree))
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    said = f"the same bytes: {archives} archives and the build record's facts of hello 1.5.0"
    assert said in run.stdout


# Refs that a plain git fetch can bring, none of them the clone's own main
# branch: a commit only they hold is never built.
NOT_MAIN = {
    "a-tag": "refs/tags/v9.9.9",
    "another-remotes-main": "refs/remotes/fork/main",
    "a-pull-request": "refs/pull/1/head",
}
STOPS = {
    **{case: "is not on this clone's main branch" for case in NOT_MAIN},
    "a-tag-object": "is a tag here, not a commit",
    "no-main-branch": "this clone has no main branch",
    "not-a-release": "is not a release of hello",
    "unreadable-record": "does not hold the fields the release tools write",
    "unknown-commit": f"does not have the commit {'f' * 40}: bring the project's main branch",
}


@pytest.mark.parametrize("case", STOPS)
def test_a_line_that_says_why(released: Path, tmp_path: Path, case: str) -> None:
    folder = download(released, tmp_path)
    marker = tmp_path / "the-commit-ran"
    if case in NOT_MAIN:
        not_on_main(released, folder, NOT_MAIN[case], marker)
    elif case == "a-tag-object":
        git(released, "tag", "-a", "-m", "an annotated tag", "v-annotated")
        named(folder, git(released, "rev-parse", "v-annotated").strip())
    elif case == "no-main-branch":
        git(released, "branch", "-q", "-m", "main", "trunk")
    elif case == "not-a-release":
        (folder / "SHA256SUMS").unlink()
    elif case == "unreadable-record":
        record = next(folder.glob("*.buildinfo"))
        record.write_text("Format: 1.0\n")
        resum(folder, record)
    else:
        FAULTS["record-commit"](folder, {})
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 1
    last = (run.stdout + run.stderr).splitlines()[-1]
    assert "Traceback" not in run.stderr and STOPS[case] in last, run.stdout + run.stderr
    assert not marker.exists()


def not_on_main(released: Path, folder: Path, ref: str, marker: Path) -> None:
    """The record made to name a commit that only ref holds, whose tools
    and CMake code would each leave a marker if they ran."""
    git(released, "checkout", "-q", "-b", "side")
    (released / "tools" / "make-release").write_text(f"#!/bin/sh\ntouch {marker}\n")
    with open(released / "CMakeLists.txt", "a", encoding="utf-8") as cmake:
        cmake.write(f'file(TOUCH "{marker}")\n')
    git(released, "add", "-A")
    git(released, "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "side")
    side = git(released, "rev-parse", "HEAD").strip()
    git(released, "update-ref", ref, side)
    git(released, "checkout", "-q", "main")
    git(released, "branch", "-q", "-D", "side")
    named(folder, side)


def named(folder: Path, commit: str) -> None:
    """The release's record made to name commit for its Git-Commit, and
    SHA256SUMS made to match."""
    record = next(folder.glob("*.buildinfo"))
    text = record.read_text()
    record.write_text(re.sub(r"^Git-Commit: .*$", f"Git-Commit: {commit}", text, flags=re.M))
    resum(folder, record)


def test_nothing_of_the_clones_configuration_runs(released: Path, tmp_path: Path) -> None:
    """fsmonitor, hooks and a smudge filter of the clone, each leaving a
    marker: the rebuild gives the same bytes and none of them runs."""
    folder = download(released, tmp_path)
    marker = tmp_path / "ran"
    script = tmp_path / "configured"
    script.write_text(f'#!/bin/sh\necho "$0 $*" >>{marker}\ncat\n')
    script.chmod(0o755)
    hooks = released / ".git" / "hooks"
    for hook in ("post-checkout", "post-index-change", "reference-transaction"):
        (hooks / hook).write_text(f"#!/bin/sh\necho {hook} >>{marker}\n")
        (hooks / hook).chmod(0o755)
    git(released, "config", "core.fsmonitor", str(script))
    git(released, "config", "filter.planted.smudge", str(script))
    git(released, "config", "filter.planted.process", str(script))
    (released / ".git" / "info" / "attributes").write_text("* filter=planted\n")
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    assert not marker.exists(), marker.read_text()


# A TMPDIR the rebuild cannot build in: its folder's name, the options of
# the file system mounted there (None: none is), and what the line says.
TEMPORARY_FOLDERS = {
    "colon": ("odd:tmp", None, "holds what the build cannot take"),
    "noexec": ("noexec", "noexec", "mounted noexec"),
    "full": ("full", "size=16m", "the disk is full: the scratch folder "),
}


@pytest.mark.parametrize("case", TEMPORARY_FOLDERS)
def test_a_temporary_folder_it_cannot_build_in(released: Path, tmp_path: Path, case: str) -> None:
    """A TMPDIR whose path the build cannot take, where no program can run,
    or too small for the build: one line, no traceback, naming the scratch
    folder (not the clone's build/), and nothing left there."""
    folder = download(released, tmp_path)
    name, options, word = TEMPORARY_FOLDERS[case]
    temporary = tmp_path / name
    temporary.mkdir()
    command = [str(released / "tools" / "rebuild-release"), str(folder)]
    if options:
        if os.geteuid() != 0:
            pytest.skip("only root can mount a file system here")
        mount = f"mount -t tmpfs -o {options} none {temporary}"
        command = ["unshare", "-m", "sh", "-c", f'{mount} && exec "$0" "$@"', *command]
    run = subprocess.run(
        command,
        cwd=released,
        env={**os.environ, "TMPDIR": str(temporary)},
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 1 and "Traceback" not in run.stderr, run.stderr
    said = run.stderr.splitlines()
    assert len(said) == 1, said
    assert word in said[0], said
    assert not list(temporary.iterdir())


def test_a_package_moved_since(released: Path, tmp_path: Path) -> None:
    """A recorded package whose version here is another, while every archive
    is the same: exit 0, the same bytes, and the package as a note."""
    folder = download(released, tmp_path)
    FAULTS["record-package"](folder, {})
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    assert (
        "tools/rebuild-release: differs from the record: musl-dev:s390x: recorded 0.0-fake"
        in run.stdout
    )
    assert run.stdout.splitlines()[-1].startswith("tools/rebuild-release: the same bytes: ")


def test_a_download_folder_with_other_files(released: Path, tmp_path: Path) -> None:
    """The README's verify steps leave allowed_signers and the unpacked
    folder beside the release: the rebuild names them as left alone."""
    folder = download(released, tmp_path)
    (folder / "allowed_signers").write_text("release ssh-ed25519 AAAA\n")
    (folder / "hello-1.5.0-x86_64-linux-musl").mkdir()
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    assert (
        "tools/rebuild-release: leaves alone what SHA256SUMS does not name: 'allowed_signers', "
        "'hello-1.5.0-x86_64-linux-musl'"
    ) in run.stdout.splitlines()


def other_files(folder: Path) -> list[str]:
    """3,000 files beside the release, more than a listing of a thousand
    entries would keep."""
    for n in range(3000):
        (folder / f"other-{n:04d}").touch()
    return []


def sparse_files(folder: Path) -> list[str]:
    """60 sparse files of 32 MiB, each a release file's name, listed in
    SHA256SUMS: 1.9 GiB to read, where a release is far less."""
    version = next(folder.glob("*.buildinfo")).name[len("hello-") : -len(".buildinfo")]
    with open(folder / "SHA256SUMS", "a", encoding="ascii") as sums:
        for n in range(60):
            name = f"hello-{version}-sparse{n:02d}.tar.gz"
            with open(folder / name, "wb") as sparse:
                sparse.truncate(32 << 20)
            sums.write(f"{'0' * 64}  {name}\n")
    return ["prlimit", "--as=1000000000"]


# What a download folder holds beside the release, the status and a line of
# the run.
DOWNLOAD_FOLDERS = {
    "3000-other-files": (
        other_files,
        0,
        "tools/rebuild-release: leaves alone what SHA256SUMS does not name: 'other-0000', "
        "'other-0001', 'other-0002', 'other-0003', 'other-0004', 'other-0005', 'other-0006', "
        "'other-0007', 'other-0008', 'other-0009' and 2990 more",
    ),
    "60-sparse-files": (
        sparse_files,
        1,
        "is 33554432 bytes, and what SHA256SUMS lists would then be more than a release's "
        "134217728 bytes all together",
    ),
}


@pytest.mark.parametrize("case", DOWNLOAD_FOLDERS)
def test_a_download_folder_that_holds_more(released: Path, tmp_path: Path, case: str) -> None:
    """The release's files are found among many others, and what is read
    of them is bounded all together: one line, no traceback."""
    folder = download(released, tmp_path)
    add, status, said = DOWNLOAD_FOLDERS[case]
    limit = add(folder)
    run = subprocess.run(
        [*limit, str(released / "tools" / "rebuild-release"), str(folder)],
        cwd=released,
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == status, run.stdout + run.stderr
    assert "Traceback" not in run.stderr, run.stderr
    assert any(said in line for line in (run.stdout + run.stderr).splitlines()), (
        run.stdout + run.stderr
    )


def test_a_commit_of_another_version(released: Path, tmp_path: Path) -> None:
    """A record naming a commit whose version is another is refused before
    anything is built."""
    older = subprocess.run(
        [
            "git",
            "-C",
            str(released),
            "log",
            "--format=%H",
            "-S",
            "VERSION 1.4.1",
            "--",
            "CMakeLists.txt",
        ],
        capture_output=True,
        text=True,
        check=False,
    ).stdout.split()
    if not older:
        pytest.skip("this clone's history has no commit of version 1.4.1")
    folder = download(released, tmp_path)
    record = next(folder.glob("*.buildinfo"))
    head = git(released, "rev-parse", "HEAD").strip()
    # The oldest is the commit that made the version 1.4.1.
    record.write_text(record.read_text().replace(head, older[-1]))
    resum(folder, record)
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 1
    last = run.stderr.splitlines()[-1]
    assert "is not of version 1.5.0: its CMakeLists.txt says 1.4.1" in last, run.stderr
    assert "building" not in run.stdout


def building(
    released: Path, folder: Path, log: Path, env: dict[str, str]
) -> "subprocess.Popen[bytes]":
    """rebuild-release of folder in the background, its output in log, once
    it says it builds; env is added to this environment. The child is not
    reaped until it is waited for, so its id is its own."""
    with open(log, "wb") as out:
        child = subprocess.Popen(
            [str(released / "tools" / "rebuild-release"), str(folder)],
            cwd=released,
            env={**os.environ, **env},
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
        )
    for _ in range(1200):
        if b"in a scratch folder" in log.read_bytes():
            return child
        assert child.poll() is None, log.read_text()
        time.sleep(0.05)
    child.kill()
    raise AssertionError("rebuild-release did not begin to build")


@pytest.mark.parametrize("name", ["SIGTERM", "SIGINT"])
def test_interrupted_it_leaves_nothing(released: Path, tmp_path: Path, name: str) -> None:
    """A signal while it builds: the build it started ends, and neither its
    scratch folder nor a process working in it is left."""
    folder = download(released, tmp_path)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    log = tmp_path / "rebuild.out"
    child = building(released, folder, log, {"TMPDIR": str(temporary)})
    time.sleep(0.5)
    child.send_signal(getattr(signal, name))
    assert child.wait(timeout=120) == 128 + getattr(signal, name), log.read_text()
    assert f"interrupted by {name}" in log.read_text()
    time.sleep(0.2)
    assert not list(temporary.iterdir())
    for proc in Path("/proc").iterdir():
        try:
            cwd = os.readlink(proc / "cwd")
        except OSError:
            continue
        assert not cwd.startswith(str(temporary)), f"process {proc.name} works in {cwd}"


def test_a_signed_release_names_its_key(signed: Path, keys: Path, tmp_path: Path) -> None:
    folder = download(signed, tmp_path)
    # The clone's own allowed_signers, by default.
    run = run_tool(signed, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    fingerprint = subprocess.run(
        ["ssh-keygen", "-l", "-f", str(keys / "maintainer.pub")],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()[1]
    assert any(
        line.startswith("tools/rebuild-release: SHA256SUMS.sig verified at the release's own time")
        and fingerprint in line
        for line in run.stdout.splitlines()
    ), run.stdout


def verify_at(signers: Path, sums: Path, at: Optional[str]) -> int:
    """ssh-keygen's status for SHA256SUMS.sig of sums, with signers, at the
    time at (now where it is None)."""
    with open(sums, "rb") as data:
        return subprocess.run(
            ["ssh-keygen", "-Y", "verify", "-f", str(signers), "-I", "release"]
            + ["-n", "hello-release", "-s", f"{sums}.sig"]
            + ([] if at is None else ["-O", f"verify-time={at}"]),
            stdin=data,
            capture_output=True,
            check=False,
        ).returncode


def test_a_release_signed_by_a_key_retired_since(released: Path, tmp_path: Path) -> None:
    """The key rotated as docs/release.md says, a second after the release's
    own time: the clone's allowed_signers no longer verify the signature
    today (the control, by ssh-keygen), and the rebuild verifies it at the
    release's own time, and says so."""
    keys = tmp_path / "keys"
    old, new = new_key(keys / "old"), new_key(keys / "new")
    signed_release(released, old)
    folder = download(released, tmp_path)
    epoch = int(git(released, "log", "-1", "--format=%ct").strip())
    retired = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(epoch + 1))
    signers = released / "allowed_signers"
    lines = signers.read_text().splitlines()
    kind, key = old.with_suffix(".pub").read_text().split()[:2]
    lines[-1] = f'release namespaces="hello-release",valid-before="{retired}" {kind} {key}'
    kind, key = new.with_suffix(".pub").read_text().split()[:2]
    lines.append(f'release namespaces="hello-release",valid-after="{retired}" {kind} {key}')
    signers.write_text("\n".join(lines) + "\n")
    commit(released, "the maintainers' key rotated")
    assert verify_at(signers, folder / "SHA256SUMS", None) != 0
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    at = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(epoch))
    said = (
        "tools/rebuild-release: SHA256SUMS.sig verified at the release's own time, "
        f"SOURCE_DATE_EPOCH={epoch} ({at}): Good "
    )
    assert any(line.startswith(said) for line in run.stdout.splitlines()), run.stdout
    assert verify_at(signers, folder / "SHA256SUMS", at) == 0


def test_a_record_of_thirty_thousand_packages(released: Path, tmp_path: Path) -> None:
    """A record whose packages are 30,000, one with a long version: the
    rebuild's output is bounded in lines and in their length."""
    folder = download(released, tmp_path)
    record = next(folder.glob("*.buildinfo"))
    text = record.read_text()
    head, _, rest = text.partition("Installed-Build-Depends:\n")
    _, _, tail = rest.partition("Environment:\n")
    planted = [f" planted{n} (= 1.0)," for n in range(30000)]
    planted.append(f" planted-long (= {'9' * 5000})")
    record.write_text(
        head + "Installed-Build-Depends:\n" + "\n".join(planted) + "\nEnvironment:\n" + tail
    )
    resum(folder, record)
    run = run_tool(released, "rebuild-release", str(folder))
    lines = run.stdout.splitlines() + run.stderr.splitlines()
    assert "tools/rebuild-release: differs from the record: and 29" in run.stdout, run.stdout[
        -2000:
    ]
    assert len(lines) < 250, len(lines)
    assert max(len(line) for line in lines) < 5000


def test_a_swap_while_it_builds(released: Path, tmp_path: Path) -> None:
    """A release that does not reproduce, its sums and record remade, and
    the genuine files copied over it once the build begins: what was
    verified is what is compared, and it does not say the same bytes."""
    genuine = download(released, tmp_path)
    forged = tmp_path / "download" / "forged"
    shutil.copytree(genuine, forged)
    FAULTS["member-time"](forged, {})
    log = tmp_path / "rebuild.out"
    child = building(released, forged, log, {})
    for path in genuine.iterdir():
        shutil.copy(path, forged / path.name)
    assert child.wait(timeout=600) == 1, log.read_text()
    assert "the same bytes" not in log.read_text()
    assert " differs; " in log.read_text()


def test_a_moved_package_that_goes_into_an_archive_that_differs(
    released: Path, tmp_path: Path
) -> None:
    """x86-64's musl planted at another version, and its archive not the
    rebuild's: the archive is named, with the package and what to do."""
    folder = download(released, tmp_path)
    moved = FAULTS["member-time"](folder, {})[0]
    record = next(folder.glob("*.buildinfo"))
    text = record.read_text()
    planted = re.sub(r"^ musl-dev \(= [^)]*\)", " musl-dev (= 0.0-fake)", text, count=1, flags=re.M)
    assert planted != text
    record.write_text(planted)
    resum(folder, record)
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 1
    line = next(line for line in run.stdout.splitlines() if f"{moved} differs; " in line)
    assert "musl-dev: recorded 0.0-fake" in line
    assert "install the recorded versions (Debian's snapshot archive has them)" in line


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
@pytest.mark.parametrize("name", ["SIGTERM", "SIGINT"])
def test_interrupted_while_its_folder_is_made(released: Path, tmp_path: Path, name: str) -> None:
    """A signal while the commit's files are written into its scratch
    folder (each folder it makes held a moment): nothing is left."""
    folder = download(released, tmp_path)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    log = tmp_path / "rebuild.out"
    with open(log, "wb") as out:
        tracer = subprocess.Popen(
            ["strace", "-o", "/dev/null", "-e", "trace=mkdir,mkdirat"]
            + ["-e", "inject=mkdir,mkdirat:delay_enter=300000:when=2+"]
            + [str(released / "tools" / "rebuild-release"), str(folder)],
            cwd=released,
            env={**os.environ, "TMPDIR": str(temporary)},
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
        )
    for _ in range(600):
        if list(temporary.glob("hello-rebuild-*/hello")):
            break
        assert tracer.poll() is None, log.read_text()
        time.sleep(0.02)
    children = Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text().split()
    os.kill(int(children[0]), getattr(signal, name))
    tracer.wait(timeout=120)
    assert f"interrupted by {name}" in log.read_text(), log.read_text()
    assert not list(temporary.iterdir())


def test_the_readme_steps_then_its_rebuild(signed: Path, tmp_path: Path) -> None:
    """The README's verify and install steps, then its rebuild command as
    written, in one download folder."""
    folder = tmp_path / "Downloads" / "hello-1.5.0"
    shutil.copytree(signed / "build" / "dist", folder)
    shutil.copy(signed / "allowed_signers", folder / "allowed_signers")
    readme = (signed / "README.md").read_text().splitlines()
    start = next(n for n, line in enumerate(readme) if line.startswith("VERSION="))
    end = next(n for n in range(start, len(readme)) if readme[n] == "```")
    steps = "\n".join(readme[start:end]).replace("PREFIX=/usr/local", f"PREFIX={tmp_path}/root")
    run = subprocess.run(["bash", "-c", steps], cwd=folder, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    command = next(line for line in readme if line.startswith("tools/rebuild-release "))
    run = subprocess.run(
        ["bash", "-c", f"cd {signed} && {command}"],
        env={**os.environ, "HOME": str(tmp_path)},
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "the same bytes" in run.stdout


def test_a_partial_clone(released: Path, tmp_path: Path) -> None:
    """A clone made with --filter=blob:none fetches each object it lacks as
    it reads, running its remote's upload-pack command: each tool refuses
    it in one line, and that command never runs."""
    folder = download(released, tmp_path)
    git(released, "config", "uploadpack.allowFilter", "true")
    partial = tmp_path / "partial" / "hello"
    git(tmp_path, "clone", "-q", "--filter=blob:none", f"file://{released}", str(partial))
    marker = tmp_path / "upload-pack-ran"
    command = tmp_path / "upload-pack"
    command.write_text(f'#!/bin/sh\ntouch {marker}\nexec git-upload-pack "$@"\n')
    command.chmod(0o755)
    git(partial, "config", "remote.origin.uploadpack", str(command))
    # The control: git runs the command to fetch what the clone lacks.
    git(partial, "fetch", "-q", "origin")
    assert marker.exists()
    marker.unlink()
    runs: dict[str, list[str]] = {
        "rebuild-release": [str(folder)],
        "make-release": [],
        "check-release": [],
    }
    for tool, words in runs.items():
        run = run_tool(partial, tool, *words)
        lines = [line for line in run.stderr.splitlines() if "partial clone" in line]
        assert run.returncode == 1 and len(lines) == 1, run.stdout + run.stderr
        assert not marker.exists(), tool


def test_format_text_in_a_committed_file(released: Path, tmp_path: Path) -> None:
    """A CHANGELOG line holding the text git archive fills in only in the
    files marked export-subst: the release carries it as committed, and
    the rebuild gives the same bytes."""
    with open(released / "CHANGELOG.md", "a", encoding="utf-8") as changelog:
        changelog.write("- The export fills in $Format:%H %ct$ in .exported-from alone.\n")
    commit(released, "a CHANGELOG line with git archive's placeholder")
    made = run_tool(released, "make-release")
    assert made.returncode == 0, made.stderr
    folder = download(released, tmp_path)
    run = run_tool(released, "rebuild-release", str(folder))
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1].startswith("tools/rebuild-release: the same bytes: ")


def test_a_grafts_file(released: Path, tmp_path: Path) -> None:
    """A grafts file that makes a commit off main one of main's parents:
    the commit is still refused, as git without grafts sees it."""
    git(released, "checkout", "-q", "--detach")
    (released / "README.md").write_text("off main\n")
    commit(released, "a commit off main")
    off = git(released, "rev-parse", "HEAD").strip()
    git(released, "checkout", "-q", "main")
    folder = download(released, tmp_path)
    named(folder, off)
    main, parent = (git(released, "rev-parse", ref).strip() for ref in ("main", "main^"))
    (released / ".git" / "info").mkdir(exist_ok=True)
    (released / ".git" / "info" / "grafts").write_text(f"{main} {parent} {off}\n")
    # The control: with the grafts file, git puts the commit on main.
    assert (
        subprocess.run(
            ["git", "merge-base", "--is-ancestor", off, "main"], cwd=released, check=False
        ).returncode
        == 0
    )
    run = run_tool(released, "rebuild-release", str(folder))
    last = (run.stdout + run.stderr).splitlines()[-1]
    assert run.returncode == 1 and "is not on this clone's main branch" in last, last


def test_a_shallow_clone(released: Path, tmp_path: Path) -> None:
    """A shallow clone lacks the record's older commit: the line says to
    deepen it, which a pull does not do."""
    folder = download(released, tmp_path)
    named(folder, git(released, "rev-parse", "HEAD~1").strip())
    shallow = tmp_path / "shallow" / "hello"
    git(tmp_path, "clone", "-q", "--depth", "1", f"file://{released}", str(shallow))
    run = run_tool(shallow, "rebuild-release", str(folder))
    last = (run.stdout + run.stderr).splitlines()[-1]
    assert run.returncode == 1 and "git fetch --unshallow" in last, last


def test_a_path_under_a_link(released: Path, tmp_path: Path) -> None:
    """A commit on main whose tree holds a link zz and a file zz/escaped
    (git checkout refuses such a tree; git mktree makes one): refused in
    one line, and nothing is written where the link points."""
    outside = tmp_path / "outside"
    outside.mkdir()
    link = git(released, "hash-object", "-w", "--stdin", input_text=str(outside)).strip()
    blob = git(released, "rev-parse", "HEAD:LICENSE").strip()
    inner = git(released, "mktree", input_text=f"100644 blob {blob}\tescaped\n").strip()
    listing = git(released, "ls-tree", "HEAD")
    tree = git(
        released,
        "mktree",
        input_text=listing + f"120000 blob {link}\tzz\n040000 tree {inner}\tzz\n",
    ).strip()
    crafted = git(released, "commit-tree", tree, "-p", "HEAD", "-m", "a crafted tree").strip()
    git(released, "update-ref", "refs/heads/main", crafted)
    folder = download(released, tmp_path)
    named(folder, crafted)
    run = run_tool(released, "rebuild-release", str(folder))
    last = (run.stdout + run.stderr).splitlines()[-1]
    assert run.returncode == 1 and "lies under the link 'zz'" in last, run.stdout + run.stderr
    assert not list(outside.iterdir())


def test_a_scratch_folder_a_killed_run_left(released: Path, tmp_path: Path) -> None:
    """rebuild-release killed by SIGKILL leaves its scratch folder; the
    next run removes it, and leaves alone one that a running tool holds
    and one the tools did not make."""
    folder = download(released, tmp_path)
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    env = {**os.environ, "TMPDIR": str(temporary)}
    child = subprocess.Popen(
        [str(released / "tools" / "rebuild-release"), str(folder)],
        cwd=released,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    for _ in range(600):
        if list(temporary.glob("hello-rebuild-*/hello")):
            break
        time.sleep(0.05)
    child.kill()
    child.wait()
    left = list(temporary.glob("hello-rebuild-*"))
    # The control: the killed run left its folder.
    assert left
    held = temporary / "hello-rebuild-held"
    held.mkdir()
    (held / ".made-by-the-release-tools").touch()
    mine = temporary / "hello-rebuild-mine"
    mine.mkdir()
    fd = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        run = subprocess.run(
            [str(released / "tools" / "rebuild-release"), str(folder)],
            cwd=released,
            env=env,
            capture_output=True,
            text=True,
            check=False,
        )
    finally:
        os.close(fd)
    assert run.returncode == 0, run.stdout + run.stderr
    assert not any(path.exists() for path in left)
    assert held.exists() and mine.exists()
