"""The tree a release is made of, and its commit: whether it is a git clone
of its own or a source export, its commit and that commit's time, its
version, its path, and whether every tracked file is the commit's."""

import contextlib
import fnmatch
import os
import re
import shutil
import subprocess
import threading
from pathlib import Path, PurePosixPath
from typing import IO, Callable, Iterator, Optional

from .command import say, stop

# The times the archives can hold: zip's first day, 1980-01-01, and gzip's
# last second, in its 32 bits (2106-02-07).
EPOCHS = range(315532800, 2**32)

# What make, the shell and CMake's lists read in a path, whatever the
# quoting: a character, or a $ that begins a reference.
UNSAFE_IN_PATH = re.compile(r'["\\;:\[\]|?\x00-\x1f\x7f]|\$[({]')

# Where git archive writes the commit and time of a source export
# (.gitattributes: export-subst).
EXPORTED_FROM = ".exported-from"


# What every git call of the tools is given: no replace refs, no signature
# checked, no fsmonitor and no hooks.
GIT_OPTIONS = (
    "--no-replace-objects",
    "-c",
    "log.showSignature=false",
    "-c",
    "core.fsmonitor=false",
    "-c",
    "core.hooksPath=/dev/null",
)


def git_environment(root: Path) -> dict[str, str]:
    """The environment of a git call in root: the caller's, less git's own
    settings, with no folder above root searched."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}
    env.update(
        GIT_CEILING_DIRECTORIES=str(root.parent),
        GIT_NO_REPLACE_OBJECTS="1",
        # Newer git reads no object from a promisor remote with this set; a
        # partial clone is refused anyway (Tree.check_whole).
        GIT_NO_LAZY_FETCH="1",
        # A grafts file changes a commit's parents, and so what main holds.
        GIT_GRAFT_FILE=os.devnull,
        LC_ALL="C",
        LANGUAGE="",
    )
    return env


class Tree:
    """The tree at root, which the release tools read and build."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self._own_clone: Optional[bool] = None

    def git(self, *words: str) -> tuple[int, bytes, str]:
        """(status, output, error) of git in this tree. git's own settings
        from the environment (GIT_DIR, GIT_WORK_TREE and the rest) are not
        passed on, and no folder above the tree is searched: only the tree
        itself says whether it is a clone. Replace refs are not followed,
        no signature is checked, and no fsmonitor or hook is run, so that
        the clone's configuration runs nothing and the objects read are the
        commit's own."""
        run = subprocess.run(
            ["git", *GIT_OPTIONS, *words],
            cwd=self.root,
            env=git_environment(self.root),
            capture_output=True,
            check=False,
        )
        return run.returncode, run.stdout, run.stderr.decode(errors="replace")

    def check_no_replace_refs(self) -> None:
        """Stops where the clone holds replace refs, which make git show
        other objects than a commit's."""
        if not self.own_clone():
            return
        status, out, _ = self.git("for-each-ref", "--format=%(refname)", "refs/replace/")
        if status != 0 or out.strip():
            named = out.decode(errors="replace").split()[:3]
            stop(
                f"this clone holds replace refs ({', '.join(named) or 'unreadable'}), which make "
                "git show other objects than the commit's: remove them (git replace -d)"
            )

    def own_clone(self) -> bool:
        """Whether this tree is a git clone of its own. An export (also one
        unpacked inside another repository) is not, and that repository's
        commits are not its; a clone that git refuses to read stops the
        run."""
        if self._own_clone is None:
            self._own_clone = self._is_own_clone()
        return self._own_clone

    def _is_own_clone(self) -> bool:
        # A clone has .git at its top; a source export has none, even one
        # unpacked inside another repository, whose commits are not its.
        if not os.path.lexists(self.root / ".git"):
            return False
        if not shutil.which("git"):
            stop("this tree is a git clone, and git is missing: apt-get install git", 2)
        status, top, error = self.git("rev-parse", "--show-toplevel")
        if status == 0:
            shown_top = os.fsdecode(top.strip())
            if Path(shown_top).resolve() != self.root:
                stop(
                    f"git reads this clone's files from {shown_top!r}, not from this folder "
                    "(core.worktree is set): its tracked files cannot be checked here"
                )
            return True
        reason = next(
            (line[len("fatal: ") :] for line in error.splitlines() if line.startswith("fatal: ")),
            error.strip() or f"status {status}",
        )
        fix = (
            f" (to trust it: git config --global --add safe.directory {self.root})"
            if "safe.directory" in error
            else ""
        )
        stop(f"git refuses to read this clone: {reason}{fix}")

    def exported_from(self) -> Optional[tuple[str, str]]:
        """(commit, time) of the commit that git archive made this tree from,
        as it writes them into .exported-from; None in a clone, or in a tree
        that git archive did not make."""
        path = self.root / EXPORTED_FROM
        if path.is_symlink() or not path.is_file():
            return None
        found = re.search(r"^([0-9a-f]{40}) ([0-9]+)$", path.read_text(errors="replace"), re.M)
        return (found.group(1), found.group(2)) if found else None

    def source_time(self) -> int:
        """The time every stamp of the release takes: SOURCE_DATE_EPOCH where
        the caller sets it (a packager's, or a build from a source export),
        else the last commit's. A clone's own time is asked of git only
        where the tree is a clone of its own."""
        given = given_epoch()
        committed = None
        if self.own_clone():
            status, out, _ = self.git("log", "-1", "--format=%ct")
            committed = int(out) if status == 0 and out.strip().isdigit() else None
        if given is not None:
            if committed is not None and committed != given:
                say(
                    f"the time stamp is SOURCE_DATE_EPOCH's, {given}, not the commit's, "
                    f"{committed}: the archives differ from the commit's own release"
                )
            return given
        if committed is None:
            export = self.exported_from()
            if export:
                hint = (
                    f"SOURCE_DATE_EPOCH={export[1]}, the time of {export[0][:12]}, the commit "
                    "it was exported from"
                )
            else:
                hint = (
                    "SOURCE_DATE_EPOCH to the time of the commit it was made from (in a clone: "
                    "git log -1 --format=%ct COMMIT)"
                )
            stop(f"this tree is not the top of a git clone: set {hint}")
        if committed not in EPOCHS:
            stop(
                f"the commit's time, {committed}, is outside the times a release's archives can "
                f"hold: {EPOCHS.start} to {EPOCHS.stop - 1}"
            )
        return committed

    def check_whole(self) -> None:
        """Stops on a partial clone: there git fetches each object it lacks
        as it reads, and so runs the remote's commands of the clone's
        configuration (remote.NAME.uploadpack) for objects a download
        names."""
        if not self.own_clone():
            return
        status, out, _ = self.git(
            "config", "--get-regexp", r"^(extensions\.partialclone|remote\..*\.promisor)$"
        )
        if status == 0 and out.strip():
            named = out.decode(errors="replace").split()[0]
            stop(
                f"this clone is a partial clone ({named} is set): git would fetch what it lacks "
                "as it reads, running the remote's commands; use a full clone (git clone "
                "without --filter)"
            )

    def main_problem(self, commit: str) -> Optional[str]:
        """Why commit is not a commit that this clone's own main branch
        holds, or None."""
        status, kind, _ = self.git("cat-file", "-t", commit)
        if status != 0:
            _, shallow, _ = self.git("rev-parse", "--is-shallow-repository")
            fix = (
                "git fetch --unshallow origin main"
                if shallow.strip() == b"true"
                else "git pull origin main"
            )
            return (
                f"this clone does not have the commit {commit}: bring the project's main branch "
                f"up to date ({fix}), then run the tool again"
            )
        if kind.strip() != b"commit":
            return f"{commit} is a {kind.decode(errors='replace').strip()} here, not a commit"
        status, _, _ = self.git("rev-parse", "--verify", "--quiet", "refs/heads/main^{commit}")
        if status != 0:
            return "this clone has no main branch, which holds the project's own commits"
        status, _, _ = self.git("merge-base", "--is-ancestor", commit, "refs/heads/main")
        if status != 0:
            return (
                f"the commit {commit} is not on this clone's main branch (bring main up to "
                "date: git pull origin main)"
            )
        return None

    def tracked(self, commit: str) -> list[tuple[str, str, str, str]]:
        """(mode, kind, object, path) of every entry of commit's tree, as
        git ls-tree lists them; stops where git cannot list them."""
        status, out, error = self.git("ls-tree", "-r", "-z", "--full-tree", commit)
        if status != 0:
            stop(f"git cannot list the files of {commit}: {' '.join(error.split())}")
        listed = []
        for entry in out.split(b"\0"):
            if entry:
                header, _, name = entry.partition(b"\t")
                mode, kind, blob = header.decode().split(" ")
                listed.append((mode, kind, blob, os.fsdecode(name)))
        return listed

    def check_committed(self) -> None:
        """In a clone, stops unless every tracked file is its commit's, byte
        for byte: what was built and tested here is what the release of the
        commit holds. The files themselves are hashed, by git hash-object
        without filters, so that no edit git is told to pass over
        (assume-unchanged, skip-worktree, a checkout changed by
        .git/info/attributes) goes unseen."""
        if not self.own_clone():
            return
        tracked = [
            (mode, blob, name) for mode, kind, blob, name in self.tracked("HEAD") if kind == "blob"
        ]
        files = [(blob, name) for mode, blob, name in tracked if mode != "120000"]
        changed = [
            name
            for mode, blob, name in tracked
            if mode == "120000" and not self._same_link(name, blob)
        ]
        changed += self._files_changed(files)
        if changed:
            shown = ", ".join(repr(name) for name in sorted(changed))
            stop(
                f"tracked files differ from the commit: {shown} (commit or restore them: a "
                "release is its commit's bytes)"
            )

    def export(self, commit: str, into: Path) -> None:
        """Writes the files of commit from its blobs into the new folder
        into, as git archive would: links as links, modes 644 and 755, and
        each $Format:...$ filled in only in the files that the commit's own
        .gitattributes marks export-subst. Nothing of the clone's (hook,
        fsmonitor, filter, attribute, worktree) runs or applies. Each blob
        is streamed to its file, so that a large one is never held whole."""
        entries = [entry for entry in self.tracked(commit) if entry[1] == "blob"]
        links = {path for mode, _, _, path in entries if mode == "120000"}
        for _, _, _, path in entries:
            inside = next((str(up) for up in PurePosixPath(path).parents if str(up) in links), None)
            if inside is not None:
                stop(
                    f"the commit's {path!r} lies under the link {inside!r}: writing it would "
                    "write outside the folder the commit's files go to"
                )
        attributes = [
            (blob, path)
            for _, _, blob, path in entries
            if path.rsplit("/", 1)[-1] == ".gitattributes"
        ]
        texts: dict[str, bytes] = {}

        def keep(blob: str, data: "bytes | Iterator[bytes]") -> None:
            texts[blob] = data if isinstance(data, bytes) else b"".join(data)

        self.read_blobs([blob for blob, _ in attributes], keep)
        marked = export_subst({path: texts[blob] for blob, path in attributes})
        pending = [(mode, path) for mode, _, _, path in entries]

        def write(_: str, data: "bytes | Iterator[bytes]") -> None:
            mode, path = pending.pop(0)
            target = into / path
            target.parent.mkdir(parents=True, exist_ok=True)
            if mode == "120000" or marked(path):
                whole = data if isinstance(data, bytes) else b"".join(data)
                if mode == "120000":
                    target.symlink_to(os.fsdecode(whole))
                    return
                target.write_bytes(self.substituted(commit, whole))
            else:
                with open(target, "wb") as out:
                    for chunk in [data] if isinstance(data, bytes) else data:
                        out.write(chunk)
            target.chmod(0o755 if mode == "100755" else 0o644)

        self.read_blobs([blob for _, _, blob, _ in entries], write, streamed=True)

    def substituted(self, commit: str, data: bytes) -> bytes:
        """data with each $Format:PLACEHOLDERS$ replaced as git archive
        replaces it: by git log's --format of the commit."""

        def expanded(found: "re.Match[bytes]") -> bytes:
            status, out, error = self.git(
                "log",
                "-1",
                "--no-show-signature",
                f"--format=tformat:{os.fsdecode(found.group(1))}",
                commit,
            )
            if status != 0:
                stop(f"git cannot fill in $Format:...$ for {commit}: {' '.join(error.split())}")
            return out[:-1] if out.endswith(b"\n") else out

        return re.sub(rb"\$Format:([^$\n]*)\$", expanded, data)

    def read_blobs(
        self,
        wanted: list[str],
        take: "Callable[[str, bytes | Iterator[bytes]], None]",
        streamed: bool = False,
    ) -> None:
        """Gives take each blob named, in order, read by one git cat-file:
        its bytes, or with streamed an iterator of its chunks, which must be
        read before the next. Stops where one is missing or not a blob."""
        child = subprocess.Popen(
            ["git", *GIT_OPTIONS, "cat-file", "--batch"],
            cwd=self.root,
            env=git_environment(self.root),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        assert child.stdin is not None and child.stdout is not None and child.stderr is not None

        def feed(stream: IO[bytes]) -> None:
            with contextlib.suppress(BrokenPipeError), stream:
                stream.write("".join(f"{blob}\n" for blob in wanted).encode())

        feeder = threading.Thread(target=feed, args=(child.stdin,), daemon=True)
        feeder.start()
        out = child.stdout
        try:
            for blob in wanted:
                header = out.readline().decode(errors="replace").split()
                if len(header) != 3 or header[0] != blob or header[1] != "blob":
                    said = " ".join(header) or child.stderr.read(4000).decode(errors="replace")
                    stop(f"git cannot read the blob {blob} of the commit: {said.strip()}")
                left = int(header[2])

                def chunks() -> Iterator[bytes]:
                    nonlocal left
                    while left:
                        chunk = out.read(min(left, 1 << 20))
                        if not chunk:
                            stop(f"git cannot read the blob {blob} of the commit: it was cut short")
                        left -= len(chunk)
                        yield chunk

                take(blob, chunks() if streamed else b"".join(chunks()))
                for _ in chunks():
                    pass
                out.read(1)
        finally:
            child.kill()
            child.wait()
            feeder.join()

    def _files_changed(self, files: list[tuple[str, str]]) -> list[str]:
        """The names of files whose bytes are not their blob's: missing,
        not regular files, or hashed otherwise by git hash-object."""
        present = [
            (blob, name)
            for blob, name in files
            if not (self.root / name).is_symlink() and (self.root / name).is_file()
        ]
        changed = [name for blob, name in files if (blob, name) not in present]
        # One call for every name a line can hold; a name with a line feed
        # is given alone.
        batch = [(blob, name) for blob, name in present if "\n" not in name]
        alone = [(blob, name) for blob, name in present if "\n" in name]
        calls = [(["--stdin-paths"], batch)] if batch else []
        calls += [(["--", name], [(blob, name)]) for blob, name in alone]
        for words, named in calls:
            paths = "".join(f"{name}\n" for _, name in named) if words[0] == "--stdin-paths" else ""
            run = subprocess.run(
                ["git", *GIT_OPTIONS, "hash-object", "--no-filters", *words],
                cwd=self.root,
                env=git_environment(self.root),
                input=os.fsencode(paths),
                capture_output=True,
                check=False,
            )
            hashes = run.stdout.decode().split()
            if run.returncode != 0 or len(hashes) != len(named):
                stop(
                    f"git hash-object cannot read the tracked files: {run.stderr.decode().strip()}"
                )
            changed += [name for (blob, name), found in zip(named, hashes) if found != blob]
        return changed

    def _same_link(self, name: str, blob: str) -> bool:
        """Whether the tracked link name points where its blob points."""
        try:
            target = os.readlink(self.root / name)
        except OSError:
            return False
        status, out, _ = self.git("cat-file", "blob", blob)
        return status == 0 and out == os.fsencode(target)

    def check_path(self) -> None:
        """Stops, and names the character, on a path the build cannot take."""
        found = UNSAFE_IN_PATH.search(str(self.root))
        if found:
            held = found.group()
            shown = repr(held) if held.isprintable() is False else f"'{held}'"
            stop(
                f"the path {str(self.root)!r} holds {shown}, which the build cannot take in a "
                'path (nor any of " ; : \\ [ ] | ?, a control character, $( or ${): clone it '
                "elsewhere"
            )

    def committed(self, name: str) -> bytes:
        """A file's bytes as the commit holds them: in a clone, its blob,
        whatever the work tree holds now; in an export, the file."""
        if self.own_clone():
            status, out, error = self.git("cat-file", "blob", f"HEAD:{name}")
            if status != 0:
                stop(f"git cannot read {name} of the commit: {' '.join(error.split())}")
            return out
        try:
            return (self.root / name).read_bytes()
        except OSError as error:
            stop(f"{name} cannot be read: {error.strerror}")

    def version(self) -> str:
        """The project() VERSION of the tree's CMakeLists.txt."""
        path = self.root / "CMakeLists.txt"
        found = version_in(path.read_bytes()) if path.is_file() else None
        if found is None:
            stop("no VERSION in the project() of CMakeLists.txt")
        return found

    def commit(self) -> Optional[str]:
        """The full hash of this tree's commit: the clone's HEAD, or in a
        source export the commit .exported-from names; None where neither
        names one."""
        if self.own_clone():
            status, out, _ = self.git("rev-parse", "--verify", "HEAD^{commit}")
            named = status == 0 and re.fullmatch(rb"[0-9a-f]{40}\n", out)
            return out.decode().strip() if named else None
        export = self.exported_from()
        return export[0] if export else None

    def source_commit(self) -> str:
        """The commit the release is made from, which its record names;
        stops where the tree names none."""
        commit = self.commit()
        if commit is None:
            stop(
                "this tree names no commit: it is neither a git clone nor made by git archive "
                f"({EXPORTED_FROM}), and a release must say which commit it is"
            )
        return commit


def version_in(cmakelists: bytes) -> Optional[str]:
    """The project() VERSION that a CMakeLists.txt's bytes give, or None."""
    found = re.search(rb"project\(\s*hello\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)\s", cmakelists)
    return found.group(1).decode() if found else None


def export_subst(attributes: dict[str, bytes]) -> Callable[[str], bool]:
    """Whether a path is marked export-subst by the commit's top
    .gitattributes (attributes: {path: bytes} of every .gitattributes of
    the commit), each by a line that names one file or one pattern with no
    quoting, and that attribute alone. Read by hand: git 2.39's check-attr
    cannot read a commit's attributes (its --source is 2.40's), and the
    clone's own attributes must not apply. Any other form of an
    export-subst line stops the run, so that no file is filled in
    otherwise than git archive fills it."""
    patterns: list[str] = []
    for where, data in sorted(attributes.items()):
        for number, line in enumerate(data.decode(errors="replace").split("\n"), 1):
            words = line.split()
            if "export-subst" not in line or line.lstrip().startswith("#"):
                continue
            if where != ".gitattributes" or words[1:] != ["export-subst"] or '"' in words[0]:
                stop(
                    f"the commit's {where} line {number} marks export-subst in a form the "
                    f"release tools do not read: {line.strip()[:120]!r} (name one file or "
                    "pattern a line, unquoted, in the top .gitattributes)"
                )
            patterns.append(words[0])

    def marked(path: str) -> bool:
        for pattern in patterns:
            # As in git: a pattern with no slash matches the name at every
            # depth; one with a slash, the path from the top.
            if "/" in pattern.rstrip("/"):
                if fnmatch.fnmatchcase(path, pattern.lstrip("/")):
                    return True
            elif fnmatch.fnmatchcase(path.rsplit("/", 1)[-1], pattern):
                return True
        return False

    return marked


def given_epoch() -> Optional[int]:
    """SOURCE_DATE_EPOCH, where the caller sets it, as the Reproducible
    Builds project defines the variable (ASCII digits, seconds since 1970),
    and within what the archives can hold; None where it is not set."""
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not given:
        return None
    if not re.fullmatch(r"[0-9]+", given, re.ASCII):
        stop(f"SOURCE_DATE_EPOCH is not a number of seconds in ASCII digits: {given!r}")
    if int(given) not in EPOCHS:
        stop(
            f"SOURCE_DATE_EPOCH={given} is outside the times a release's archives can hold: "
            f"{EPOCHS.start} (1980-01-01, zip's first day) to {EPOCHS.stop - 1} "
            "(2106-02-07, gzip's last second)"
        )
    return int(given)
