"""The README's install steps as written, run by a shell without -e as a
user's is, with the README's allowed_signers line; and the packagers' note
of docs/release.md on lintian's warning."""

import shutil
import subprocess
from pathlib import Path
from typing import Optional

import pytest
from conftest import SOURCE, new_key, readme_signers_line

pytestmark = pytest.mark.release


def readme_steps() -> str:
    """The install steps, from the line that sets VERSION to the end of
    their block."""
    lines = (SOURCE / "README.md").read_text().splitlines()
    start = next(
        n
        for n, line in enumerate(lines)
        if line.startswith("VERSION=") and "TARGET=x86_64-linux-musl" in line
    )
    end = next(n for n in range(start, len(lines)) if lines[n] == "```")
    return "\n".join(lines[start:end]) + "\n"


@pytest.fixture
def signed_download(signed: Path, keys: Path, tmp_path: Path) -> Path:
    """The release signed with a throwaway key (keys' maintainer), downloaded
    with the README's allowed_signers line for that key."""
    folder = tmp_path / "download"
    shutil.copytree(signed / "build" / "dist", folder)
    shutil.copy(signed / "allowed_signers", folder / "allowed_signers")
    return folder


def install(folder: Path, root: Path) -> "subprocess.CompletedProcess[str]":
    """The README's steps in folder, installing under root."""
    steps = readme_steps()
    # Each edit must take, or the steps would install into this machine's
    # own folders, as root.
    for word in ("PREFIX=/usr/local", "VERSION=1.5.0"):
        assert steps.count(word) == 1, f"the README's steps do not set {word} once: {steps}"
    steps = steps.replace("PREFIX=/usr/local", f"PREFIX={root}/usr/local")
    steps = steps.replace(
        "VERSION=1.5.0", "VERSION=" + next(folder.glob("*.buildinfo")).name[6:-10]
    )
    return subprocess.run(
        ["bash", "-c", steps], cwd=folder, capture_output=True, text=True, check=False
    )


def test_the_steps_install(signed_download: Path, tmp_path: Path) -> None:
    run = install(signed_download, tmp_path / "root")
    assert run.returncode == 0, run.stderr
    hello = subprocess.run(
        [str(tmp_path / "root/usr/local/bin/hello")],
        input="5\n",
        capture_output=True,
        text=True,
        check=True,
    )
    assert hello.stdout == "Hello, World 5         \n"
    page = subprocess.run(
        ["man", "hello"],
        env={
            "MANPATH": str(tmp_path / "root/usr/local/share/man"),
            "MANPAGER": "cat",
            "MANWIDTH": "80",
            "PATH": "/usr/bin:/bin",
        },
        capture_output=True,
        text=True,
        check=True,
    )
    assert page.stdout.startswith("HELLO(1)") or "\nNAME\n" in page.stdout


def archive_of(folder: Path) -> Path:
    """The x86_64-linux-musl archive."""
    return next(folder.glob("hello-*-x86_64-linux-musl.tar.gz"))


@pytest.mark.parametrize("fault", ["one-byte-changed", "another-key"])
def test_nothing_is_installed_from_a_release_that_fails(
    signed_download: Path, tmp_path: Path, fault: str
) -> None:
    if fault == "one-byte-changed":
        archive = archive_of(signed_download)
        data = bytearray(archive.read_bytes())
        data[len(data) // 2] ^= 1
        archive.write_bytes(bytes(data))
    else:
        keys = tmp_path / "keys"
        with open(signed_download / "SHA256SUMS", "rb") as sums, open(
            signed_download / "SHA256SUMS.sig", "wb"
        ) as out:
            subprocess.run(
                ["ssh-keygen", "-Y", "sign", "-f", str(keys / "other"), "-n", "hello-release", "-"],
                stdin=sums,
                stdout=out,
                stderr=subprocess.DEVNULL,
                check=True,
            )
    assert install(signed_download, tmp_path / "root").returncode != 0
    assert not (tmp_path / "root").exists()


def test_an_older_archive_beside_it(signed_download: Path, tmp_path: Path) -> None:
    shutil.copy(
        archive_of(signed_download), signed_download / "hello-0.9.0-x86_64-linux-musl.tar.gz"
    )
    assert install(signed_download, tmp_path / "root").returncode == 0
    empty = [
        path for path in (tmp_path / "root").rglob("*") if path.is_dir() and not any(path.iterdir())
    ]
    assert not empty


def lintian_tag(package: Path, tmp_path: Path) -> str:
    """The tag lintian gives the package folder on the static PIE."""
    deb = tmp_path / "hello.deb"
    subprocess.run(
        ["dpkg-deb", "-b", "--root-owner-group", str(package), str(deb)],
        capture_output=True,
        check=True,
    )
    run = subprocess.run(
        ["lintian", "--show-overrides", str(deb)], capture_output=True, text=True, check=False
    )
    return next(
        (
            line
            for line in (run.stdout + run.stderr).splitlines()
            if "shared-library-lacks-prerequisites" in line
        ),
        "",
    )


def test_the_packagers_note(tmp_path: Path) -> None:
    """lintian's warning on the static PIE, and none with the override that
    docs/release.md gives."""
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed (Debian: apt-get install lintian)")
    text = (SOURCE / "docs" / "release.md").read_text()
    note = text.split("## A note for packagers", 1)[1].split("\n```\n")[1]
    build = tmp_path / "release"
    subprocess.run(
        ["cmake", "--preset", "release", "-B", str(build)],
        cwd=SOURCE,
        capture_output=True,
        check=True,
    )
    subprocess.run(["cmake", "--build", str(build)], capture_output=True, check=True)
    program = build / "hello"
    package = tmp_path / "package"
    (package / "DEBIAN").mkdir(parents=True)
    (package / "usr" / "bin").mkdir(parents=True)
    shutil.copy(program, package / "usr" / "bin" / "hello")
    arch = subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True, check=True
    ).stdout.strip()
    (package / "DEBIAN" / "control").write_text(
        f"Package: hello\nVersion: 1-1\nArchitecture: {arch}\nMaintainer: CI <ci@example.org>\n"
        "Description: the release preset's hello\n A package to try lintian on.\n"
    )
    assert (
        lintian_tag(package, tmp_path)
        == "W: hello: shared-library-lacks-prerequisites [usr/bin/hello]"
    )
    overrides = package / "usr" / "share" / "lintian" / "overrides"
    overrides.mkdir(parents=True)
    (overrides / "hello").write_text(note.strip() + "\n")
    assert (
        lintian_tag(package, tmp_path)
        == "O: hello: shared-library-lacks-prerequisites [usr/bin/hello]"
    )


# The words of each doc that say allowed_signers holds no key: there while
# it holds none, and gone once it holds one.
NO_KEY = {
    "README.md": "Today `allowed_signers` holds no key.",
    "docs/release.md": "`allowed_signers` holds no key today",
}


def no_key_problems(root: Path) -> list[str]:
    """FILE:LINE and why, for each doc whose words on the keys disagree with
    root's allowed_signers."""
    from hello_release.signing import maintainer_keys

    keys = len(maintainer_keys(root))
    problems = []
    for doc, words in NO_KEY.items():
        lines = (SOURCE / doc).read_text().splitlines()
        at: Optional[int] = next((n for n, line in enumerate(lines, 1) if words in line), None)
        if at is None and not keys:
            problems.append(f"{doc}: does not say that allowed_signers holds no key")
        elif at is not None and keys:
            problems.append(f"{doc}:{at}: says allowed_signers holds no key, and it holds {keys}")
    return problems


@pytest.mark.parametrize("case", ["tracked", "control-with-a-key"])
def test_the_docs_say_whether_allowed_signers_holds_a_key(tmp_path: Path, case: str) -> None:
    """The tracked allowed_signers holds no key, as the docs say; with one
    added (the control), each doc's words are named."""
    root = SOURCE
    if case == "control-with-a-key":
        root = tmp_path
        key = new_key(tmp_path / "keys" / "k")
        text = (SOURCE / "allowed_signers").read_text()
        (root / "allowed_signers").write_text(text + readme_signers_line(Path(f"{key}.pub")))
    problems = no_key_problems(root)
    if case == "tracked":
        assert not problems, problems
    else:
        assert [problem.split(":")[0] for problem in problems] == list(NO_KEY), problems
