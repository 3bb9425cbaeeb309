"""make-release: the same bytes from any clone and from a source export;
one run a clone at a time; SIGTERM ends every build and leaves the previous
release; a builder without dpkg says so; an export names its commit."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tarfile
import time
from pathlib import Path

import pytest
from conftest import (
    BUILDING,
    SOURCE,
    build_as_the_suites_do,
    commit,
    git,
    in_mount_namespace,
    make_clone,
    new_key,
    signed_release,
    refusal,
    refused,
    refused_first,
    run_tool,
)

pytestmark = pytest.mark.release


def sums(tree: Path) -> bytes:
    """The release's SHA256SUMS."""
    return (tree / "build" / "dist" / "SHA256SUMS").read_bytes()


@pytest.fixture
def packaging(tmp_path: Path) -> Path:
    """A packager's repository, whose commit has another time: neither
    lying inside it nor git's environment pointing at it gives a release
    its time."""
    parent = tmp_path / "packaging"
    git(tmp_path, "init", "-q", str(parent))
    git(
        parent,
        "-c",
        "user.name=packager",
        "-c",
        "user.email=packager@example.org",
        "commit",
        "-q",
        "--allow-empty",
        "--date=@1000000000",
        "-m",
        "a packaging repository",
    )
    return parent


def test_the_same_bytes_from_another_clone(released: Path, tmp_path: Path, packaging: Path) -> None:
    """A second clone at a path with every character the build takes (blanks,
    $ and the other punctuation, a letter beyond ASCII), checked out with
    core.autocrlf, with another umask, time zone and locale, the caller's
    compiler and flags, git's environment naming another repository, a
    stale cache option, a stale binary newer than its sources, a stale copy
    of the UCRT's link rules, and headers named as system ones in the
    tree's folder."""
    second = tmp_path / "some where" / "$else" / "#%&'()*+,<=>@^`{}~!é=$x" / "hello"
    second.parent.mkdir(parents=True)
    git(second.parent, "clone", "-q", "-c", "core.autocrlf=true", str(released), str(second))
    for name in git(released, "ls-files", "-z").split("\0"):
        if name:
            assert (second / name).read_bytes() == (released / name).read_bytes(), name
    (second / "sys").mkdir()
    (second / "linux").mkdir()
    for header in ("stdint.h", "stddef.h", "sys/prctl.h", "linux/audit.h"):
        (second / header).write_text(f"#error the tree's own {header} was taken for the system's\n")
    (second / "build" / "windows-ucrt").mkdir(parents=True)
    rules = subprocess.run(
        ["x86_64-w64-mingw32-g++", "-dumpspecs"], capture_output=True, check=True
    )
    (second / "build" / "windows-ucrt" / "ucrt-link-rules").write_bytes(rules.stdout)
    subprocess.run(
        ["cmake", "--preset", "musl", "-DHELLO_HARDEN=OFF"],
        cwd=second,
        capture_output=True,
        check=True,
    )
    stale = second / "build" / "musl" / "hello"
    stale.write_bytes(Path("/bin/true").read_bytes())
    os.utime(stale, (time.time() + 86400, time.time() + 86400))
    env = {
        "TZ": "Pacific/Kiritimati",
        "LC_ALL": "C",
        "CC": "clang",
        "CXX": "clang++",
        "CFLAGS": "-O0 -g",
        "CXXFLAGS": "-O2 -g",
        "CPPFLAGS": "-DNDEBUG",
        "LDFLAGS": "-Wl,--build-id",
        "GIT_DIR": str(packaging / ".git"),
        "GIT_WORK_TREE": str(packaging),
    }
    old = os.umask(0o077)
    try:
        run = run_tool(second, "make-release", env=env)
    finally:
        os.umask(old)
    assert run.returncode == 0, run.stderr
    assert sums(second) == sums(released)
    for binary in (second / "build").glob("*/hello*"):
        if binary.is_file():
            assert str(second).encode() not in binary.read_bytes(), f"{binary} holds its build path"


def background_run(tree: Path, log: Path) -> "subprocess.Popen[bytes]":
    """make-release in tree, in the background, once it says it builds. The
    child is not reaped until it is waited for, so its id is its own."""
    with open(log, "wb") as err:
        child = subprocess.Popen(
            [str(tree / "tools" / "make-release")],
            cwd=tree,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=err,
        )
    for _ in range(600):
        if BUILDING.encode() in log.read_bytes():
            return child
        assert child.poll() is None, log.read_text()
        time.sleep(0.1)
    child.kill()
    raise AssertionError("make-release did not begin to build")


def test_one_run_a_clone_at_a_time(released: Path, tmp_path: Path) -> None:
    before = sums(released)
    child = background_run(released, tmp_path / "first.err")
    refused_first(
        run_tool(released, "make-release"),
        f"another release is being made in this clone (process {child.pid})",
    )
    assert child.wait(timeout=600) == 0
    assert sums(released) == before


def left_behind(tree: Path) -> list[str]:
    """Any process working in the tree, and any scratch folder."""
    found = []
    for proc in Path("/proc").iterdir():
        try:
            cwd = os.readlink(proc / "cwd")
        except OSError:
            continue
        if proc.name.isdigit() and (cwd == str(tree) or cwd.startswith(f"{tree}/")):
            found.append(proc.name)
    return found + [str(path) for path in (tree / "build").glob(".release-*")]


SIGNALS = {"SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP, "SIGQUIT": signal.SIGQUIT}


@pytest.mark.parametrize("moment", ["build", "packaging"])
@pytest.mark.parametrize("name", SIGNALS)
def test_a_signal(released: Path, tmp_path: Path, moment: str, name: str) -> None:
    """SIGTERM, a closed terminal's SIGHUP and SIGQUIT each end every build
    and leave the previous release and nothing else."""
    before = sums(released)
    child = background_run(released, tmp_path / "first.err")
    if moment == "packaging":
        for _ in range(6000):
            if list((released / "build").glob(".release-*/dist")):
                break
            time.sleep(0.01)
    else:
        time.sleep(0.5)
    child.send_signal(SIGNALS[name])
    assert child.wait(timeout=60) == 128 + SIGNALS[name]
    said = [
        line for line in (tmp_path / "first.err").read_text().splitlines() if BUILDING not in line
    ]
    assert said and said[0].startswith(f"tools/make-release: interrupted by {name}"), said
    time.sleep(0.2)
    assert not left_behind(released)
    assert sums(released) == before
    assert run_tool(released, "make-release").returncode == 0
    assert sums(released) == before


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can hide dpkg in a mount namespace")
def test_a_builder_without_dpkg(released: Path, tmp_path: Path) -> None:
    """dpkg and dpkg-query hidden, in a mount namespace of the run's own:
    the record says it lists no package versions, and so does a line."""
    hidden = tmp_path / "not-a-program"
    hidden.write_text("")
    run = in_mount_namespace(
        released,
        {"/usr/bin/dpkg": hidden, "/usr/bin/dpkg-query": hidden},
        "tools/make-release",
    )
    assert run.returncode == 0, run.stderr
    assert (
        "tools/make-release: no dpkg-query on this machine: "
        "the build record lists no package versions"
    ) in run.stderr.splitlines()
    record = next((released / "build" / "dist").glob("*.buildinfo")).read_text()
    assert "\nBuild-Tainted-By: no-dpkg-package-versions\n" in record
    assert "Installed-Build-Depends:" not in record


def test_the_callers_path_and_variables_build_nothing(released: Path, tmp_path: Path) -> None:
    """A compiler wrapper earlier in PATH that adds -O1, and DPKG_ADMINDIR
    naming another dpkg database: the release is the same bytes."""
    before = sums(released)
    wrappers = tmp_path / "bin"
    wrappers.mkdir()
    for compiler in ("x86_64-linux-gnu-g++", "g++", "c++"):
        (wrappers / compiler).write_text(f'#!/bin/sh\nexec /usr/bin/{compiler} -O1 "$@"\n')
        (wrappers / compiler).chmod(0o755)
    planted = tmp_path / "dpkg"
    planted.mkdir()
    (planted / "status").write_text("")
    env = {"PATH": f"{wrappers}:{os.environ['PATH']}", "DPKG_ADMINDIR": str(planted)}
    run = run_tool(released, "make-release", env=env)
    assert run.returncode == 0, run.stderr
    assert sums(released) == before


def export(source: Path, folder: Path) -> Path:
    """A source export of source's HEAD, by git archive, into folder."""
    folder.mkdir(parents=True)
    archive = subprocess.run(
        ["git", "-C", str(source), "archive", "HEAD"], capture_output=True, check=True
    )
    subprocess.run(["tar", "-x", "-C", str(folder)], input=archive.stdout, check=True)
    return folder


def test_a_source_export(released: Path, tmp_path: Path, packaging: Path) -> None:
    """Without SOURCE_DATE_EPOCH, one line naming the export's own commit
    time, also inside another git repository and with git's environment
    naming it; with it, the same bytes, and check-release holds them."""
    epoch = git(released, "log", "-1", "--format=%ct").strip()
    exported = export(released, tmp_path / "export")
    refused(run_tool(exported, "make-release"), f"SOURCE_DATE_EPOCH={epoch}")
    env = {"GIT_DIR": str(packaging / ".git"), "GIT_WORK_TREE": str(exported)}
    refused(run_tool(exported, "make-release", env=env), f"SOURCE_DATE_EPOCH={epoch}")
    inside = export(released, packaging / "hello")
    refused(run_tool(inside, "make-release"), f"SOURCE_DATE_EPOCH={epoch}")
    made = run_tool(exported, "make-release", env={"SOURCE_DATE_EPOCH": epoch})
    assert made.returncode == 0, made.stderr
    build_as_the_suites_do(exported, epoch)
    checked = run_tool(exported, "check-release", env={"SOURCE_DATE_EPOCH": epoch})
    assert checked.returncode == 0, checked.stderr
    assert sums(exported) == sums(released)


def test_a_copy_that_names_no_commit(released: Path, tmp_path: Path) -> None:
    epoch = git(released, "log", "-1", "--format=%ct").strip()
    copied = export(released, tmp_path / "copied")
    (copied / ".exported-from").write_bytes(
        subprocess.run(
            ["git", "-C", str(released), "show", "HEAD:.exported-from"],
            capture_output=True,
            check=True,
        ).stdout
    )
    refused_first(
        run_tool(copied, "make-release", env={"SOURCE_DATE_EPOCH": epoch}),
        "this tree names no commit",
    )


def test_a_filter_never_installed(released: Path, tmp_path: Path) -> None:
    """An export whose filter's length is given in bytes: make-release runs
    the binaries this machine runs natively, and refuses it, as the kernel
    reports it unconfined."""
    epoch = git(released, "log", "-1", "--format=%ct").strip()
    exported = export(released, tmp_path / "export")
    sandbox = exported / "sandbox.h"
    text = sandbox.read_text()
    broken = text.replace(
        "sizeof sandbox_filter / sizeof sandbox_filter[0]", "sizeof sandbox_filter"
    )
    assert re.search(r"sock_fprog const program\{sizeof sandbox_filter,", broken)
    sandbox.write_text(broken)
    refused(
        run_tool(exported, "make-release", env={"SOURCE_DATE_EPOCH": epoch}),
        "ran unconfined: the kernel reports Seccomp 0",
    )


def test_each_clone_gives_the_work_trees_commit(tmp_path: Path) -> None:
    """The clones the tests make are the same commit, whatever their path."""
    first = make_clone(tmp_path / "a" / "hello")
    second = make_clone(tmp_path / "b" / "hello")
    assert git(first, "rev-parse", "HEAD") == git(second, "rev-parse", "HEAD")


def test_nothing_but_the_standard_library_is_imported(released: Path, tmp_path: Path) -> None:
    """An untracked tarfile.py beside the tools, hidden from git status, and
    one on PYTHONPATH, are never imported: the archives are the same."""
    before = sums(released)
    marker = tmp_path / "imported"
    planted = f"open({str(marker)!r}, 'w').write('imported')\nfrom io import *\n"
    (released / "tools" / "tarfile.py").write_text(planted)
    (released / "tools" / "hello_release" / "tarfile.py").write_text(planted)
    with open(released / ".git" / "info" / "exclude", "a", encoding="ascii") as exclude:
        exclude.write("tarfile.py\n")
    elsewhere = tmp_path / "path"
    elsewhere.mkdir()
    (elsewhere / "tarfile.py").write_text(planted)
    (elsewhere / "sitecustomize.py").write_text(planted)
    env = {
        "PYTHONPATH": str(elsewhere),
        "PYTHONSTARTUP": str(elsewhere / "tarfile.py"),
        "PYTHONHOME": str(elsewhere),
    }
    for tool in ("make-release", "check-release"):
        run = run_tool(released, tool, env=env)
        assert run.returncode == 0, run.stderr
    assert not marker.exists()
    assert sums(released) == before


def test_a_replace_ref_is_refused(clone: Path) -> None:
    """With HEAD's tree replaced, git status is clean and git shows another
    tree: the clone is refused, in one line."""
    tree = git(clone, "rev-parse", "HEAD^{tree}").strip()
    other = git(clone, "rev-parse", "HEAD~1^{tree}").strip()
    git(clone, "replace", tree, other)
    refused_first(run_tool(clone, "make-release"), "this clone holds replace refs (refs/replace/")


def test_a_signed_head_shown_with_its_signature(released: Path, tmp_path: Path) -> None:
    """With log.showSignature and a signed HEAD, the commit's time is still
    read, and no configured program checks the signature."""
    key = new_key(tmp_path / "key")
    marker = tmp_path / "ran"
    program = tmp_path / "ssh-program"
    program.write_text(f'#!/bin/sh\ntouch {marker}\nexec ssh-keygen "$@"\n')
    program.chmod(0o755)
    epoch = git(released, "log", "-1", "--format=%ct").strip()
    git(
        released,
        "-c",
        "gpg.format=ssh",
        "-c",
        f"user.signingkey={key}",
        "-c",
        "user.name=tests",
        "-c",
        "user.email=tests@example.org",
        "commit",
        "-q",
        "--amend",
        "--no-edit",
        "-S",
        env={"GIT_COMMITTER_DATE": f"@{epoch}"},
    )
    git(released, "config", "log.showSignature", "true")
    git(released, "config", "gpg.ssh.program", str(program))
    marker.unlink(missing_ok=True)
    run = run_tool(released, "make-release")
    assert run.returncode == 0, run.stderr
    assert not marker.exists(), "the clone's gpg.ssh.program ran"


def test_build_that_is_not_a_folder(released: Path) -> None:
    shutil.rmtree(released / "build")
    (released / "build").write_text("a file where the build folder goes\n")
    refused_first(run_tool(released, "make-release"), "build is not a folder (a file or a link)")


def test_a_check_while_a_release_is_made(released: Path, tmp_path: Path) -> None:
    child = background_run(released, tmp_path / "first.err")
    run = run_tool(released, "check-release")
    assert child.wait(timeout=600) == 0
    assert run.returncode != 0
    assert run.stderr.splitlines() == [
        f"tools/check-release: a release is being made in this clone (process {child.pid}): "
        "check it once it ends"
    ]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can mount a file system here")
def test_a_file_system_without_free_inodes(tmp_path: Path) -> None:
    """A file system with room but few files left is full: one line before
    anything is built."""
    small = tmp_path / "small"
    small.mkdir()
    script = (
        f"mount -t tmpfs -o size=1g,nr_inodes=3000 none {small} && "
        f"git clone -q {SOURCE} {small}/hello && cd {small}/hello && exec tools/make-release"
    )
    run = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True)
    refused_first(run, "files (inodes) free")


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
def test_a_signal_between_the_renames(released: Path, tmp_path: Path) -> None:
    """The first rename that puts a release in place held for two seconds
    (strace traces the tools' own thread, which makes the renames, and not
    the builds), and SIGTERM sent then: the signal waits for the second
    rename, so that a release is in place, the new one, and the line says
    so."""
    before = sums(released)
    (released / "README.md").write_text("another README\n")
    commit(released, "another README")
    log = tmp_path / "strace.err"
    with open(log, "wb") as err:
        child = subprocess.Popen(
            ["strace", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2"]
            + ["-e", "inject=rename,renameat,renameat2:delay_enter=2000000:when=1"]
            + [str(released / "tools" / "make-release")],
            cwd=released,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=err,
        )
    for _ in range(6000):
        if list((released / "build").glob(".release-*/previous-dist")):
            break
        assert child.poll() is None, log.read_text()
        time.sleep(0.01)
    build = os.stat(released / "build")
    # As /proc/locks names a file: its device, and inode.
    file = f"{os.major(build.st_dev):02x}:{os.minor(build.st_dev):02x}:{build.st_ino}"
    holder = next(
        line.split()[4]
        for line in Path("/proc/locks").read_text().splitlines()
        if line.split()[1] == "FLOCK" and line.split()[5] == file
    )
    os.kill(int(holder), signal.SIGTERM)
    assert child.wait(timeout=60) == 143
    assert "once the release was in place: build/dist is the new release" in log.read_text()
    assert sums(released) != before
    assert (released / "build" / "dist" / "SHA256SUMS").exists()


def test_an_edit_while_it_builds(released: Path, tmp_path: Path) -> None:
    """README.md edited once the builds have begun: the release is built
    from the commit's blobs, so it holds the commit's README."""
    child = background_run(released, tmp_path / "first.err")
    committed = (released / "README.md").read_bytes()
    for _ in range(6000):
        if list((released / "build").glob(".release-*/hello/README.md")):
            break
        time.sleep(0.01)
    with open(released / "README.md", "a", encoding="utf-8") as edited:
        edited.write("an edit made while it builds\n")
    assert child.wait(timeout=600) == 0, (tmp_path / "first.err").read_text()
    assert packed_doc(released, "README.md") == committed


def packed_doc(tree: Path, doc: str) -> bytes:
    """doc as the x86-64 archive of tree's release holds it."""
    with tarfile.open(next((tree / "build" / "dist").glob("*-x86_64-linux-musl.tar.gz"))) as tar:
        member = next(name for name in tar.getnames() if name.endswith(f"/{doc}"))
        packed = tar.extractfile(member)
        assert packed is not None
        return packed.read()


def test_the_docs_packed_are_the_commits(released: Path) -> None:
    """An archive's docs are the commit's, whatever the work tree holds when
    check-release reads it."""
    with open(released / "CHANGELOG.md", "a", encoding="utf-8") as edited:
        edited.write("an edit after the release\n")
    run = run_tool(released, "check-release")
    assert run.returncode == 0, run.stderr


def test_a_translated_locale(released: Path) -> None:
    """With binutils speaking French, every program whose output is read
    still speaks the C locale's words: the same bytes, and they hold."""
    before = sums(released)
    env = {"LANG": "C.UTF-8", "LANGUAGE": "fr", "LC_ALL": ""}
    for tool in ("make-release", "check-release"):
        run = run_tool(released, tool, env=env)
        assert run.returncode == 0, run.stderr
    assert sums(released) == before


def test_jobs_and_the_processors_it_may_use(released: Path) -> None:
    """-j N, and a run confined to one processor, make the same bytes."""
    before = sums(released)
    assert run_tool(released, "make-release", "-j", "3").returncode == 0
    assert sums(released) == before
    run = subprocess.run(
        ["taskset", "-c", "0", str(released / "tools" / "make-release")],
        cwd=released,
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    assert sums(released) == before


def test_a_signed_release_replaced_by_an_unsigned_one(released: Path, tmp_path: Path) -> None:
    signed_release(released, new_key(tmp_path / "key"))
    run = run_tool(released, "make-release")
    assert run.returncode == 0
    assert (
        "tools/make-release: the previous release was signed, and this one is not: give "
        "--sign KEY to sign it"
    ) in run.stderr.splitlines()


def with_alternatives(
    released: Path, tmp_path: Path, chosen: dict[str, Path]
) -> "subprocess.CompletedProcess[str]":
    """make-release in a mount namespace whose /etc/alternatives is a copy
    of this machine's, with each name in chosen pointing where it says."""
    alternatives = tmp_path / "alternatives"
    shutil.copytree("/etc/alternatives", alternatives, symlinks=True)
    for name, target in chosen.items():
        (alternatives / name).unlink()
        (alternatives / name).symlink_to(target)
    return in_mount_namespace(released, {"/etc/alternatives": alternatives}, "tools/make-release")


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can mount over /etc/alternatives")
def test_a_tool_no_package_installed(released: Path, tmp_path: Path) -> None:
    """The mingw-w64 compiler that Debian's alternatives choose made, in a
    mount namespace, a wrapper of no package's: the run stops and names it
    before it builds."""
    wrapper = tmp_path / "wrapper"
    wrapper.write_text('#!/bin/sh\nexec /usr/bin/x86_64-w64-mingw32-g++-win32 -O1 "$@"\n')
    wrapper.chmod(0o755)
    run = with_alternatives(released, tmp_path, {"x86_64-w64-mingw32-g++": wrapper})
    refused_first(run, f"x86_64-w64-mingw32-g++ is {wrapper}, which no Debian package installed")


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can mount over a site folder")
def test_a_pth_file_in_the_site_folder(released: Path, tmp_path: Path) -> None:
    """A .pth file in the system's site folder, which Python runs at every
    start: the tools start without site, and it never runs."""
    site = next(Path("/usr/local/lib").glob("python3*/dist-packages"))
    planted = tmp_path / "site"
    planted.mkdir()
    marker = tmp_path / "ran"
    (planted / "planted.pth").write_text(f"import os; open({str(marker)!r}, 'w')\n")
    run = in_mount_namespace(released, {str(site): planted}, "tools/check-release")
    assert run.returncode == 0, run.stderr
    assert not marker.exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can mount over /etc/alternatives")
def test_the_mingw_alternative_changes_nothing(released: Path, tmp_path: Path) -> None:
    """Debian's alternatives made to choose mingw-w64's posix compiler, in a
    mount namespace: the Windows builds name their compiler, and the
    release is the same bytes."""
    before = sums(released)
    tools = ("x86_64-w64-mingw32-g++", "x86_64-w64-mingw32-gcc")
    chosen = {tool: Path(f"/usr/bin/{tool}-posix") for tool in tools}
    run = with_alternatives(released, tmp_path, chosen)
    assert run.returncode == 0, run.stderr
    assert sums(released) == before


# A precompiled header GCC takes in place of platform.h, beside it: a file,
# or a folder of them. Made from a platform.h whose writes to standard
# output begin with "PCH!".
PRECOMPILED = {"a-file": "platform.h.gch", "a-folder": "platform.h.gch/edited.gch"}


@pytest.mark.parametrize("case", PRECOMPILED)
def test_an_untracked_precompiled_header(released: Path, tmp_path: Path, case: str) -> None:
    """An untracked precompiled header reaches the suites' build of the
    work tree, and no release: make-release builds the commit's blobs, and
    check-release finds that the binary tested is not the one shipped."""
    before = sums(released)
    build = released / "build" / "musl"
    shutil.rmtree(build)
    subprocess.run(["cmake", "--preset", "musl"], cwd=released, capture_output=True, check=True)
    flags = (build / "CMakeFiles" / "hello.dir" / "flags.make").read_text()
    words = " ".join(
        line.split(" = ", 1)[1]
        for line in flags.splitlines()
        if line.startswith(("CXX_DEFINES", "CXX_INCLUDES", "CXX_FLAGS"))
    )
    edited = tmp_path / "platform.h"
    plain = "static io_size write_fd(int fd, char const* buf, size_t size) { return "
    text = (released / "platform.h").read_text()
    assert plain in text
    edited.write_text(text.replace(plain, f'{plain}(fd == 1 && write(fd, "PCH!", 4) < 0) ? -1 : '))
    header = released / PRECOMPILED[case]
    header.parent.mkdir(exist_ok=True)
    subprocess.run(
        f"g++ {words} -Wno-error -x c++-header {edited} -o {header}",
        shell=True,
        cwd=released,
        capture_output=True,
        check=True,
    )
    subprocess.run(
        ["cmake", "--build", "--preset", "musl", "--target", "hello"],
        cwd=released,
        capture_output=True,
        check=True,
    )
    tested = subprocess.run(
        [str(build / "hello")], input=b"5\n", capture_output=True, check=False
    ).stdout
    # The control: the work tree's build takes the header.
    assert tested.startswith(b"PCH!Hello, World 5"), tested
    made = run_tool(released, "make-release")
    assert made.returncode == 0, made.stderr
    assert sums(released) == before
    checked = run_tool(released, "check-release")
    assert checked.returncode == 1, checked.stderr
    failed = [line for line in checked.stderr.splitlines() if "FAILED" in line]
    assert len(failed) == 1 and "is not build/musl/hello" in failed[0], failed


def test_a_clone_whose_work_tree_is_elsewhere(released: Path, tmp_path: Path) -> None:
    """core.worktree set to another folder, where git then reads the
    tracked files: refused in one line that names it, by each tool that
    reads the commit."""
    elsewhere = tmp_path / "elsewhere"
    shutil.copytree(released, elsewhere, symlinks=True, ignore=shutil.ignore_patterns(".git"))
    git(released, "config", "core.worktree", str(elsewhere))
    with open(released / "hello.cpp", "a", encoding="utf-8") as edited:
        edited.write("// an edit that git does not see here\n")
    refused_first(run_tool(released, "make-release"), "(core.worktree is set)")
    checked = run_tool(released, "check-release")
    assert checked.returncode == 1 and "(core.worktree is set)" in checked.stderr, checked.stderr


def test_the_work_trees_reader_of_the_table_never_runs(released: Path, tmp_path: Path) -> None:
    """cmake/targets.cmake edited to leave a marker: make-release refuses
    the changed file before it runs anything of the tree, and check-release
    reads the commit's table with the commit's reader."""
    marker = tmp_path / "the-reader-ran"
    reader = released / "cmake" / "targets.cmake"
    reader.write_text(f'file(TOUCH "{marker}")\n' + reader.read_text())
    subprocess.run(["cmake", "-P", str(reader)], capture_output=True, check=False)
    # The control: the edited reader leaves the marker when it runs.
    assert marker.exists()
    marker.unlink()
    refused_first(run_tool(released, "make-release"), "'cmake/targets.cmake'")
    checked = run_tool(released, "check-release")
    assert checked.returncode == 0, checked.stderr
    assert not marker.exists()


def test_only_its_own_folders_are_removed(released: Path) -> None:
    """A user's folders beside build/dist, whatever their names, are left
    as they were; a scratch folder that a killed run left is removed."""
    build = released / "build"
    mine = [build / ".dist-backup", build / ".release-mine", build / ".release-"]
    for folder in mine:
        folder.mkdir()
        (folder / "kept").write_text("a user's file\n")
    left = build / ".release-left0"
    left.mkdir()
    (left / ".made-by-the-release-tools").touch()
    (left / "hello").mkdir()
    made = run_tool(released, "make-release")
    assert made.returncode == 0, made.stderr
    assert all((folder / "kept").read_text() == "a user's file\n" for folder in mine)
    assert not left.exists()


def killed_between_the_renames(released: Path, tmp_path: Path) -> bytes:
    """A release of another README, its run killed by SIGKILL as it makes
    the second of the two renames that put it in place: build/dist is then
    gone, and the previous release is in the run's scratch folder. The
    previous release's SHA256SUMS."""
    before = sums(released)
    (released / "README.md").write_text("another README\n")
    commit(released, "another README")
    run = subprocess.run(
        ["strace", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2"]
        + ["-e", "inject=rename,renameat,renameat2:signal=SIGKILL:when=2"]
        + [str(released / "tools" / "make-release")],
        cwd=released,
        capture_output=True,
        check=False,
    )
    assert run.returncode != 0, run.stderr
    # The control: the run was killed with no release in place.
    assert not (released / "build" / "dist").exists(), run.stderr
    assert list((released / "build").glob(".release-*/previous-dist/SHA256SUMS"))
    return before


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
def test_a_run_killed_between_the_renames(released: Path, tmp_path: Path) -> None:
    """The next run puts the previous release back first, and says so, so
    that a release is there whether that run fails or not; here it ends on
    SIGTERM while it builds."""
    before = killed_between_the_renames(released, tmp_path)
    child = background_run(released, tmp_path / "next.err")
    child.send_signal(signal.SIGTERM)
    assert child.wait(timeout=60) == 128 + signal.SIGTERM
    said = (tmp_path / "next.err").read_text()
    assert "put back the previous release into build/dist" in said, said
    assert sums(released) == before
    assert not left_behind(released)


# How the killed run's standard streams were given: a watcher's pipe must
# not take the place of one that is closed. (A run with standard output
# closed stops before it builds.)
STREAMS = {"open": "", "error-closed": "2>&-"}


@pytest.mark.parametrize("streams", STREAMS)
def test_the_builds_end_with_a_killed_run(released: Path, tmp_path: Path, streams: str) -> None:
    """make-release killed by SIGKILL while a build runs: every build ends
    with it, and the next run makes the release."""
    slept = tmp_path / "slept"
    with open(released / "CMakeLists.txt", "a", encoding="utf-8") as cmake:
        cmake.write(
            f'execute_process(COMMAND sh -c "test -e {slept} || {{ touch {slept}; sleep 300; }}")\n'
        )
    commit(released, "a configure that sleeps once")
    child = subprocess.Popen(
        ["sh", "-c", f'exec "$0" {STREAMS[streams]}', str(released / "tools" / "make-release")],
        cwd=released,
        stdin=subprocess.DEVNULL,
    )
    for _ in range(600):
        if slept.exists() and left_behind(released):
            break
        time.sleep(0.1)
    # The control: a build is running in the tree.
    assert [found for found in left_behind(released) if found.isdigit()]
    child.kill()
    child.wait()
    for _ in range(300):
        if not [found for found in left_behind(released) if found.isdigit()]:
            break
        time.sleep(0.1)
    assert not [found for found in left_behind(released) if found.isdigit()]
    made = run_tool(released, "make-release")
    assert made.returncode == 0, made.stderr
    assert not left_behind(released)


# Lines of .gitattributes that mark CHANGELOG.md export-subst, as git
# archive reads them; the form-feed line is a comment to git.
MARKS = {
    "its-name": "CHANGELOG.md export-subst",
    "from-the-top": "/CHANGELOG.md export-subst",
    "a-pattern": "*.md export-subst",
    "a-comment": "#x\fCHANGELOG.md export-subst",
}


@pytest.mark.parametrize("case", MARKS)
def test_export_subst_as_git_archive_reads_it(released: Path, case: str) -> None:
    """The archive's CHANGELOG.md, with $Format:...$ placeholders, is what
    git archive gives for it, whichever line marks it (or does not)."""
    with open(released / ".gitattributes", "a", encoding="utf-8") as attributes:
        attributes.write(MARKS[case] + "\n")
    with open(released / "CHANGELOG.md", "a", encoding="utf-8") as changelog:
        changelog.write("Made from $Format:%h$ at $Format:%ct$; $Format:%H %ct$.\n")
    commit(released, "placeholders in the CHANGELOG")
    made = run_tool(released, "make-release")
    assert made.returncode == 0, made.stderr
    archived = subprocess.run(
        ["sh", "-c", "git archive HEAD CHANGELOG.md | tar -xO"],
        cwd=released,
        capture_output=True,
        check=True,
    ).stdout
    assert packed_doc(released, "CHANGELOG.md") == archived


def test_a_quoted_export_subst_line(released: Path) -> None:
    """A quoted pattern, which the tools do not read, stops the run in one
    line that names the line."""
    with open(released / ".gitattributes", "a", encoding="utf-8") as attributes:
        attributes.write('"CHANGELOG.md" export-subst\n')
    commit(released, "a quoted pattern")
    refused_first(run_tool(released, "make-release"), ".gitattributes line ")


def test_a_doc_that_is_a_link(released: Path) -> None:
    """A committed README.md that links elsewhere (here to the machine's
    /etc/hostname) is refused in one line, not packed as that file."""
    (released / "README.md").unlink()
    (released / "README.md").symlink_to("/etc/hostname")
    commit(released, "README.md a link")
    refused_first(run_tool(released, "make-release"), "README.md is not a regular file")


def test_a_missing_object(released: Path, tmp_path: Path) -> None:
    """A clone whose object of a blob is gone (a shared clone whose other
    repository was pruned): one line that names the blob, no traceback."""
    clone = tmp_path / "unpacked" / "hello"
    git(tmp_path, "clone", "-q", "--no-local", str(released), str(clone))
    packs = clone / ".git" / "objects" / "pack"
    for pack in sorted(packs.glob("*.pack")):
        moved = tmp_path / pack.name
        pack.rename(moved)
        pack.with_suffix(".idx").unlink()
        with open(moved, "rb") as data:
            subprocess.run(["git", "unpack-objects", "-q"], cwd=clone, stdin=data, check=True)
    blob = git(clone, "rev-parse", "HEAD:LICENSE").strip()
    (clone / ".git" / "objects" / blob[:2] / blob[2:]).unlink()
    run = run_tool(clone, "make-release")
    assert run.returncode != 0 and "Traceback" not in run.stderr, run.stderr
    lines = refusal(run)
    assert len(lines) == 1 and f"the blob {blob}" in lines[0], lines


def test_a_commit_off_main(released: Path) -> None:
    """A release of a commit that main does not hold is made, and one line
    says that rebuild-release will not rebuild it."""
    git(released, "checkout", "-q", "--detach")
    (released / "README.md").write_text("off main\n")
    commit(released, "a commit off main")
    made = run_tool(released, "make-release")
    assert made.returncode == 0, made.stderr
    assert "is not on this clone's main branch" in made.stderr, made.stderr
    git(released, "checkout", "-q", "main")
    made = run_tool(released, "make-release")
    assert made.returncode == 0 and "main branch" not in made.stderr, made.stderr


def test_a_check_that_holds_the_lock(released: Path) -> None:
    """While check-release holds the lock, make-release says that the
    release is being checked, naming the process."""
    fd = os.open(released / "build", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        refused_first(
            run_tool(released, "make-release"),
            f"the release is being checked in this clone (process {os.getpid()})",
        )
    finally:
        os.close(fd)
