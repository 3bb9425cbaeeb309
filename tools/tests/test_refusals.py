"""make-release refuses, in one line and before it builds, what it can tell
early; each refusal leaves the previous release as it was."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest
from conftest import commit, git, maintain, make_clone, new_key, refused, refused_first, run_tool

# Each character the build cannot take in a path, and how it is shown.
PATH_CHARACTERS = {
    "quote": ('"', "'\"'"),
    "semicolon": (";", "';'"),
    "backslash": ("\\", "'\\'"),
    "colon": (":", "':'"),
    "open-bracket": ("[", "'['"),
    "close-bracket": ("]", "']'"),
    "bar": ("|", "'|'"),
    "question-mark": ("?", "'?'"),
    "dollar-parenthesis": ("$(", "'$('"),
    "dollar-brace": ("${", "'${'"),
    "tab": ("\t", "'\\t'"),
    "newline": ("\n", "'\\n'"),
    "carriage-return": ("\r", "'\\r'"),
    "control-a": ("\x01", "'\\x01'"),
    "delete": ("\x7f", "'\\x7f'"),
}


@pytest.mark.parametrize("held, shown", PATH_CHARACTERS.values(), ids=PATH_CHARACTERS.keys())
def test_a_path_the_build_cannot_take(tmp_path: Path, held: str, shown: str) -> None:
    tree = make_clone(tmp_path / f"odd{held}path" / "hello")
    refused_first(run_tool(tree, "make-release"), f"holds {shown}, which the build cannot take")


NOT_DIGITS = "SOURCE_DATE_EPOCH is not a number of seconds in ASCII digits"
EPOCHS = {
    "zero": ("0", "SOURCE_DATE_EPOCH=0 is outside the times"),
    "before-1980": ("315532799", "SOURCE_DATE_EPOCH=315532799 is outside the times"),
    "after-2106": ("4294967296", "SOURCE_DATE_EPOCH=4294967296 is outside the times"),
    "arabic-digits": ("١٢٣٤٥٦٧٨٩٠", NOT_DIGITS),
    "exponent": ("1e9", NOT_DIGITS),
    "leading-blank": (" 123", NOT_DIGITS),
}


@pytest.mark.parametrize("epoch, said", EPOCHS.values(), ids=EPOCHS.keys())
def test_a_time_the_archives_cannot_hold(clone: Path, epoch: str, said: str) -> None:
    refused_first(run_tool(clone, "make-release", env={"SOURCE_DATE_EPOCH": epoch}), said)


CALLS = {
    "no-key": ["--sign"],
    "empty-key": ["--sign", ""],
    "another-option": ["--key", "k"],
    "two-keys": ["--sign", "a", "--sign", "b"],
    "no-jobs": ["-j"],
    "zero-jobs": ["-j", "0"],
    "jobs-not-a-number": ["-j", "x"],
}


@pytest.mark.parametrize("words", CALLS.values(), ids=CALLS.keys())
def test_a_call_it_cannot_take(clone: Path, words: list[str]) -> None:
    run = run_tool(clone, "make-release", *words)
    assert run.returncode == 2
    assert run.stderr == "tools/make-release: usage: tools/make-release [--sign KEY] [-j N]\n"


# Where --help is written, and what a run then prints on standard error.
HELP = {"a-pipe": ("", ""), "a-full-device": (">/dev/full", "write error: No space left on device")}


@pytest.mark.parametrize("where", HELP)
@pytest.mark.parametrize("tool", ["make-release", "check-release", "rebuild-release"])
def test_help(clone: Path, tool: str, where: str) -> None:
    """--help prints the usage line first, on standard output, status 0;
    to an output that cannot be written, one line, status 1."""
    redirect, said = HELP[where]
    run = subprocess.run(
        ["sh", "-c", f'exec "$0" --help {redirect}', str(clone / "tools" / tool)],
        cwd=clone,
        capture_output=True,
        text=True,
        check=False,
    )
    if not said:
        assert run.returncode == 0 and run.stderr == "", run.stderr
        assert run.stdout.startswith(f"usage: tools/{tool} "), run.stdout
    else:
        assert (run.returncode, run.stderr) == (1, f"tools/{tool}: {said}\n"), run.stderr


@pytest.mark.parametrize("tool", ["make-release", "check-release", "rebuild-release"])
def test_another_interpreter(clone: Path, tool: str) -> None:
    """Started by another Python, or by Debian's without -I, a tool says so
    in one line."""
    for python in ("/usr/bin/python3", shutil.which("python3") or "/usr/bin/python3"):
        run = subprocess.run(
            [python, str(clone / "tools" / tool)],
            cwd=clone,
            capture_output=True,
            text=True,
            check=False,
        )
        assert run.returncode == 2, run.stderr
        assert run.stderr.startswith(f"tools/{tool}: runs under /usr/bin/python3 -IS, isolated")
        assert len(run.stderr.splitlines()) == 1


# The edits git is told to pass over, each refused by the file's name.
PASSED_OVER = ["assume-unchanged", "skip-worktree", "info/attributes"]


@pytest.mark.release
@pytest.mark.parametrize("how", PASSED_OVER)
def test_an_edit_git_passes_over(released: Path, how: str) -> None:
    before = (released / "build" / "dist" / "SHA256SUMS").read_bytes()
    name = {"assume-unchanged": "README.md", "skip-worktree": "LICENSE"}.get(how, "CHANGELOG.md")
    if how == "info/attributes":
        (released / ".git" / "info" / "attributes").write_text(f"{name} text eol=crlf\n")
        (released / name).unlink()
        git(released, "checkout", "--", name)
    else:
        git(released, "update-index", f"--{how}", name)
        with open(released / name, "a", encoding="utf-8") as edited:
            edited.write("an edit git passes over\n")
    assert not git(released, "status", "--porcelain=v1", "--untracked-files=no")
    refused_first(run_tool(released, "make-release"), f"differ from the commit: '{name}'")
    assert (released / "build" / "dist" / "SHA256SUMS").read_bytes() == before


@pytest.mark.release
def test_changed_files_are_named(released: Path) -> None:
    for name in ("sp ace.txt", "é.txt"):
        (released / name).touch()
    commit(released, "names with a blank and beyond ASCII")
    for name in ("README.md", "sp ace.txt", "é.txt"):
        with open(released / name, "a", encoding="utf-8") as edited:
            edited.write("an edit\n")
    refused_first(
        run_tool(released, "make-release"),
        "differ from the commit: 'README.md', 'sp ace.txt', 'é.txt'",
    )


@pytest.mark.release
def test_an_unconfined_build(released: Path) -> None:
    presets = released / "CMakePresets.json"
    text = presets.read_text()
    changed = text.replace('"HELLO_STRIP": "ON"', '"HELLO_STRIP": "ON", "HELLO_SANDBOX": "OFF"')
    assert changed != text
    presets.write_text(changed)
    commit(released, "presets: unconfined")
    refused(run_tool(released, "make-release"), "has no seccomp filter, and would run unconfined")


@pytest.mark.release
def test_a_release_that_fails_leaves_the_previous(released: Path) -> None:
    before = (released / "build" / "dist" / "SHA256SUMS").read_bytes()
    with open(released / "hello.cpp", "a", encoding="ascii") as broken:
        broken.write("#error broken on purpose\n")
    commit(released, "hello: broken")
    assert run_tool(released, "make-release").returncode != 0
    assert (released / "build" / "dist" / "SHA256SUMS").read_bytes() == before
    sums = subprocess.run(
        ["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=released / "build" / "dist", check=False
    )
    assert sums.returncode == 0


@pytest.mark.release
@pytest.mark.skipif(os.geteuid() != 0, reason="only root can make a clone another user owns")
def test_a_clone_git_refuses_to_read(released: Path) -> None:
    epoch = git(released, "log", "-1", "--format=%ct").strip()
    subprocess.run(["chown", "-R", "nobody", str(released)], check=True)
    refused_first(run_tool(released, "make-release"), "safe.directory")
    refused_first(
        run_tool(released, "make-release", env={"SOURCE_DATE_EPOCH": epoch}), "safe.directory"
    )


KEYS = ["locked", "locked-no-public-half", "not-a-maintainers", "none", "folder", "inside"]


@pytest.mark.release
@pytest.mark.parametrize("key", KEYS)
def test_a_key_it_cannot_use(released: Path, tmp_path: Path, key: str) -> None:
    """With no terminal, each stops make-release in one line before it
    builds."""
    keys = tmp_path / "keys"
    keys.mkdir()
    new_key(keys / "locked", "a passphrase")
    new_key(keys / "stranger")
    maintain(released, keys / "locked.pub")
    if key == "locked-no-public-half":
        (keys / "locked.pub").unlink()
    path, said = {
        "locked": (keys / "locked", "is protected by a passphrase, and there is no terminal"),
        "locked-no-public-half": (keys / "locked", "its public half, "),
        "not-a-maintainers": (keys / "stranger", "is not one of the maintainers'"),
        "none": (keys / "none", "cannot be read: No such file or directory"),
        "folder": (keys, "is not a regular file"),
        "inside": (released / "build" / "key", "is inside the tree"),
    }[key]
    if key == "inside":
        shutil.copy(keys / "locked", path)
    run = subprocess.run(
        ["setsid", str(released / "tools" / "make-release"), "--sign", str(path)],
        cwd=released,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode != 0
    assert len(run.stderr.splitlines()) == 1 and said in run.stderr, run.stderr


# The options of a maintainer's line of allowed_signers, and whether
# ssh-keygen verifies a signature by its key today.
SIGNERS_LINES = {
    "cert-authority": ('cert-authority,namespaces="hello-release"', False),
    "valid-before-passed": ('namespaces="hello-release",valid-before="20200101"', False),
    "control": ('namespaces="hello-release"', True),
}


@pytest.mark.release
@pytest.mark.parametrize("case", SIGNERS_LINES)
def test_a_key_the_tracked_signers_do_not_verify(released: Path, tmp_path: Path, case: str) -> None:
    """A key whose line check-release would not verify with: one line, and
    the previous release as it was; the control's release is signed, and
    check-release verifies it."""
    options, verifies = SIGNERS_LINES[case]
    key = new_key(tmp_path / "keys" / "k")
    kind, public = Path(f"{key}.pub").read_text().split()[:2]
    with open(released / "allowed_signers", "a", encoding="ascii") as signers:
        signers.write(f"release {options} {kind} {public}\n")
    commit(released, "a maintainer's key")
    dist = released / "build" / "dist"
    before = {path.name: path.read_bytes() for path in dist.iterdir()}
    run = run_tool(released, "make-release", "--sign", str(key))
    if verifies:
        assert run.returncode == 0, run.stderr
        check = run_tool(
            released, "check-release", "--allowed-signers", str(released / "allowed_signers")
        )
        assert check.returncode == 0, check.stdout + check.stderr
        return
    refused(run, f"the signing key {str(key)!r} makes signatures that allowed_signers does not")
    assert {path.name: path.read_bytes() for path in dist.iterdir()} == before
