"""What the release tools' tests share: clones of the work tree, a release
made once for the whole suite, and the tools run as a user runs them.

A test marked release needs every target's cross compiler, wine and qemu
(what .ci/run installs from targets.tsv); it skips, saying which tool is
missing, where they are not here."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterator, Optional

import pytest

SOURCE = Path(__file__).resolve().parent.parent.parent
sys.dont_write_bytecode = True
sys.path.append(str(SOURCE / "tools"))
sys.path.append(str(SOURCE / "tools" / "tests"))

# A building line of make-release, beside the one line that refuses.
BUILDING = "tools/make-release: building "


def git(tree: Path, *words: str, env: Optional[dict[str, str]] = None, input_text: str = "") -> str:
    """What git prints in tree, given input_text; a failure fails the
    test."""
    clean = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
    run = subprocess.run(
        ["git", "-C", str(tree), *words],
        capture_output=True,
        text=True,
        input=input_text,
        env={**clean, **(env or {})},
        check=False,
    )
    assert run.returncode == 0, f"git {' '.join(words)}: {run.stderr}"
    return run.stdout


def commit(tree: Path, message: str) -> None:
    """A commit of every change in tree, at the source's own time, so that
    the same work tree gives the same commit."""
    when = "@" + git(SOURCE, "log", "-1", "--format=%ct").strip()
    git(tree, "add", "-A")
    git(
        tree,
        "-c",
        "user.name=tests",
        "-c",
        "user.email=tests@example.org",
        "commit",
        "-q",
        "--allow-empty",
        "-m",
        message,
        env={"GIT_AUTHOR_DATE": when, "GIT_COMMITTER_DATE": when},
    )


def make_clone(dest: Path) -> Path:
    """A clone of the project at dest whose HEAD holds the work tree as it
    is: its tracked and untracked files (but what git ignores), committed
    once more where they differ from the source's HEAD."""
    dest.parent.mkdir(parents=True, exist_ok=True)
    git(dest.parent, "clone", "-q", str(SOURCE), str(dest))
    listed = git(SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    names = {name for name in listed.split("\0") if name}
    for name in git(dest, "ls-files", "-z").split("\0"):
        if name and name not in names:
            (dest / name).unlink()
    for name in names:
        source = SOURCE / name
        if source.is_symlink() or not source.exists():
            continue
        (dest / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, dest / name)
    if git(dest, "status", "--porcelain"):
        commit(dest, "the work tree as it is")
    return dest


@pytest.fixture
def clone(tmp_path: Path) -> Path:
    """A clone of the work tree, of the test's own."""
    return make_clone(tmp_path / "clone" / "hello")


def new_key(path: Path, passphrase: str = "") -> Path:
    """A throwaway Ed25519 key at path, its public half at path.pub."""
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "", "-f", str(path)],
        check=True,
    )
    return path


def signed_release(tree: Path, key: Path) -> None:
    """The key made a maintainer's in tree, and the release signed with it."""
    maintain(tree, Path(f"{key}.pub"))
    run = run_tool(tree, "make-release", "--sign", str(key))
    assert run.returncode == 0, run.stderr


def in_mount_namespace(
    tree: Path, binds: dict[str, Path], command: str
) -> "subprocess.CompletedProcess[str]":
    """command, run by sh in tree, in a mount namespace of its own where each
    path of binds has the file or folder it names mounted over it (root
    alone can)."""
    mounts = " && ".join(f"mount --bind {source} {target}" for target, source in binds.items())
    return subprocess.run(
        ["unshare", "-m", "sh", "-c", f"{mounts} && exec {command}"],
        cwd=tree,
        capture_output=True,
        text=True,
        check=False,
    )


def readme_signers_line(public: Path) -> str:
    """The README's form of a maintainer's line of allowed_signers, for the
    public key at public."""
    readme = (SOURCE / "README.md").read_text()
    line = next(line for line in readme.splitlines() if line.startswith("release namespaces="))
    kind, key = public.read_text().split()[:2]
    return " ".join(line.split()[:2]) + f" {kind} {key}\n"


def maintain(tree: Path, public: Path) -> None:
    """The key at public made one of the maintainers' in tree: its line, in
    the README's form, added to allowed_signers and committed."""
    with open(tree / "allowed_signers", "a", encoding="ascii") as signers:
        signers.write(readme_signers_line(public))
    commit(tree, "a maintainer's key")


def run_tool(
    tree: Path,
    tool: str,
    *words: str,
    env: Optional[dict[str, str]] = None,
    stdin: Optional[int] = subprocess.DEVNULL,
    timeout: float = 600,
) -> subprocess.CompletedProcess[str]:
    """tools/TOOL of tree, run in it with words, as a user runs it; env is
    added to this environment."""
    return subprocess.run(
        [str(tree / "tools" / tool), *words],
        cwd=tree,
        env={**os.environ, **(env or {})},
        stdin=stdin,
        capture_output=True,
        text=True,
        errors="replace",
        timeout=timeout,
        check=False,
    )


def cache_folder() -> Path:
    """Where the release made once for the suite is kept: by default in this
    clone's build folder, so that a run in another clone has its own."""
    given = os.environ.get("HELLO_TOOLS_TESTS_CACHE")
    return Path(given) if given else SOURCE / "build" / "tools-tests"


def release_rows(tree: Path) -> list[list[str]]:
    """The release rows of tree's targets.tsv, as its reader prints them: a
    list of columns each."""
    listing = subprocess.run(
        ["cmake", "-P", "cmake/targets.cmake"], cwd=tree, capture_output=True, text=True, check=True
    ).stdout
    rows = [line.split("\t") for line in listing.splitlines()]
    return [fields for fields in rows if fields[2] == "release"]


def build_as_the_suites_do(tree: Path, epoch: Optional[str] = None) -> None:
    """hello built in tree by each release row's preset, in the build
    folder that the row's suite runs against: what check-release compares
    the archives with. The builds run side by side; epoch is the
    SOURCE_DATE_EPOCH a source export needs."""
    presets = sorted({fields[1] for fields in release_rows(tree)})
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": str(tree)}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    steps = [
        f"cmake --preset {preset} >/dev/null && "
        f"cmake --build --preset {preset} --target hello >/dev/null"
        for preset in presets
    ]
    builds = [
        subprocess.Popen(["sh", "-c", step], cwd=tree, env=env, stderr=subprocess.PIPE, text=True)
        for step in steps
    ]
    for step, child in zip(steps, builds):
        _, error = child.communicate()
        assert child.returncode == 0, f"{step}: {error}"


def released_once() -> Path:
    """A clone of the work tree with a release made in it, made once for
    every test of the suite (under a lock, since tests run side by side),
    for the commit the work tree is; a skip where the tools it needs are
    not here."""
    cache = cache_folder()
    cache.mkdir(parents=True, exist_ok=True)
    with open(cache / "lock", "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        probe = make_clone(Path(tempfile.mkdtemp(dir=cache)) / "hello")
        head = git(probe, "rev-parse", "HEAD").strip()
        made = cache / head
        # Only the work tree's latest commit is kept.
        for older in cache.iterdir():
            if older.is_dir() and older.name != head and len(older.name) == 40:
                shutil.rmtree(older, ignore_errors=True)
        if not (made / "done").exists() and not (made / "skip").exists():
            shutil.rmtree(made, ignore_errors=True)
            made.mkdir()
            probe.rename(made / "hello")
            run = run_tool(made / "hello", "make-release")
            if run.returncode == 2:
                (made / "skip").write_text(run.stderr)
            else:
                assert run.returncode == 0, run.stderr
                build_as_the_suites_do(made / "hello")
                (made / "done").write_text(run.stdout)
        shutil.rmtree(probe.parent, ignore_errors=True)
    if (made / "skip").exists():
        pytest.skip(
            "the release needs what is not installed here: "
            + " ".join((made / "skip").read_text().split())
        )
    return made / "hello"


@pytest.fixture
def released(tmp_path: Path) -> Iterator[Path]:
    """A copy of the clone that holds the release made once for the suite,
    of the test's own."""
    copy = tmp_path / "released" / "hello"
    shutil.copytree(released_once(), copy, symlinks=True)
    yield copy


def signed_once() -> Path:
    """A copy of the clone released_once() made, of a commit that makes a
    throwaway key a maintainer's, and its release signed with that key:
    made once for every test of the suite, under the same lock. It holds
    keys/ (maintainer, other, and allowed_signers, which holds the
    maintainer's key in the README's published line) and hello/."""
    clone = released_once()
    made = clone.parent / "signed"
    with open(cache_folder() / "lock", "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (made / "done").exists():
            shutil.rmtree(made, ignore_errors=True)
            keys = made / "keys"
            keys.mkdir(parents=True)
            for key in ("maintainer", "other"):
                new_key(keys / key)
            (keys / "allowed_signers").write_text(readme_signers_line(keys / "maintainer.pub"))
            shutil.copytree(clone, made / "hello", symlinks=True)
            tree = made / "hello"
            maintain(tree, keys / "maintainer.pub")
            assert run_tool(tree, "make-release").returncode == 0
            dist = tree / "build" / "dist"
            before = {path.name: path.read_bytes() for path in dist.iterdir()}
            run = run_tool(tree, "make-release", "--sign", str(keys / "maintainer"))
            assert run.returncode == 0, run.stderr
            # Signing changes no byte: it adds SHA256SUMS.sig.
            after = {path.name: path.read_bytes() for path in dist.iterdir()}
            assert after.pop("SHA256SUMS.sig")
            assert after == before
            (made / "done").write_text("")
    return made


@pytest.fixture
def keys(tmp_path: Path) -> Path:
    """The throwaway keys the signed release was made with, copied for the
    test: maintainer, other, and allowed_signers that holds the
    maintainer's key in the README's published line."""
    copy = tmp_path / "keys"
    shutil.copytree(signed_once() / "keys", copy)
    return copy


@pytest.fixture
def signed(tmp_path: Path) -> Path:
    """A copy of the clone whose release is signed with keys' maintainer
    key, of the test's own."""
    copy = tmp_path / "signed" / "hello"
    shutil.copytree(signed_once() / "hello", copy, symlinks=True)
    return copy


def refusal(run: subprocess.CompletedProcess[str]) -> list[str]:
    """The lines of a run of make-release other than those that say what it
    began to build."""
    return [line for line in run.stderr.splitlines() if not line.startswith(BUILDING)]


def refused_first(run: subprocess.CompletedProcess[str], word: str) -> None:
    """make-release stopped in one line holding word, before it built."""
    refused(run, word)
    assert BUILDING not in run.stderr, f"it began to build first: {run.stderr}"


def refused(run: subprocess.CompletedProcess[str], word: str) -> None:
    """make-release stopped in one line holding word."""
    assert run.returncode != 0, f"it made a release: {run.stderr}"
    lines = refusal(run)
    assert len(lines) == 1, f"not one line: {run.stderr}"
    assert word in lines[0], f"it does not say {word!r}: {lines[0]}"
