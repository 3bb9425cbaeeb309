"""The maintainers' signature of SHA256SUMS: made with OpenSSH's
ssh-keygen, and verified with an allowed-signers file."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Optional

from .command import stop
from .untrusted import MOST_BYTES, Unreadable, read_bounded, shown


# One signature as ssh-keygen -Y sign writes it, and nothing after it.
ARMOUR = re.compile(
    rb"-----BEGIN SSH SIGNATURE-----\n(?:[A-Za-z0-9+/=]{1,76}\n){1,64}-----END SSH SIGNATURE-----\n"
)


# The namespace of the project's own signatures: nothing else signed with
# the same key, in ssh-keygen's generic "file" or another, verifies as a
# release.
NAMESPACE = "hello-release"

# The tree's file of the maintainers' keys.
MAINTAINERS = "allowed_signers"

# The line ssh-keygen gave of the last signature it verified, which names
# the key's fingerprint.
VERIFIED: list[str] = []


def has_terminal() -> bool:
    """Whether a passphrase can be asked for: ssh-keygen asks on /dev/tty."""
    try:
        os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
        return True
    except OSError:
        return False


def signing_key(root: Path, given: str) -> str:
    """The maintainer's OpenSSH private key, checked before anything is
    built: a regular file of its own (not a link), outside the tree,
    readable, and either without a passphrase or with a terminal to ask it
    on. Stops the run in one line otherwise."""
    if not shutil.which("ssh-keygen"):
        stop("missing: apt-get install openssh-client", 2)
    named = repr(given)
    path = Path(given).absolute()
    try:
        kind = os.lstat(path).st_mode
    except OSError as error:
        stop(f"the signing key {named} cannot be read: {error.strerror}")
    if not stat.S_ISREG(kind):
        stop(f"the signing key {named} is not a regular file (a link, a folder or another kind)")
    if path.resolve().is_relative_to(root):
        stop(
            f"the signing key {named} is inside the tree: a key is the maintainer's, and "
            "never in the tree"
        )
    try:
        os.close(os.open(path, os.O_RDONLY))
    except OSError as error:
        stop(f"the signing key {named} cannot be read: {error.strerror}")
    check = subprocess.run(
        ["ssh-keygen", "-y", "-P", "", "-f", str(path)],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        errors="replace",
        check=False,
    )
    if check.returncode == 0:
        check_maintainers(root, named, check.stdout)
        return str(path)
    if "passphrase" in check.stderr:
        public = Path(f"{path}.pub")
        if not public.is_file():
            stop(
                f"the signing key {named} is protected by a passphrase, and its public half, "
                f"{shown(str(public))}, is not beside it to check against {MAINTAINERS}"
            )
        check_maintainers(root, named, public.read_text(errors="replace"))
        if has_terminal():
            return str(path)
        stop(
            f"the signing key {named} is protected by a passphrase, and there is no terminal "
            "to ask it on: sign at a terminal"
        )
    reason = check.stderr.strip().splitlines()[-1:] or [f"status {check.returncode}"]
    stop(f"the signing key {named} is not a private key ssh-keygen reads: {reason[0]}")


def maintainer_keys(root: Path) -> set[tuple[str, str]]:
    """The (type, key) of each line of the tree's allowed_signers that lets
    the identity release sign in the project's namespace."""
    keys: set[tuple[str, str]] = set()
    path = root / MAINTAINERS
    if path.is_symlink() or not path.is_file():
        return keys
    for line in path.read_text(errors="replace").splitlines()[:1000]:
        words = line.split()
        types = [n for n, word in enumerate(words) if re.match(r"(ssh|ecdsa|sk)-", word)]
        if not words or words[0].startswith("#") or not types or types[0] + 1 >= len(words):
            continue
        at = types[0]
        namespaces = re.search(r'namespaces="([^"]*)"', " ".join(words[1:at]))
        if "release" in words[0].split(",") and (
            namespaces and NAMESPACE in namespaces.group(1).split(",")
        ):
            keys.add((words[at], words[at + 1]))
    return keys


def check_maintainers(root: Path, named: str, public: str) -> None:
    """Stops unless the key's public half is one of the maintainers', in the
    tree's allowed_signers."""
    words = public.split()
    if len(words) < 2 or (words[0], words[1]) not in maintainer_keys(root):
        stop(
            f"the signing key {named} is not one of the maintainers': its public half is not in "
            f"{MAINTAINERS} for release, in the namespace {NAMESPACE} (add its line there and "
            "commit, then sign)"
        )


def sign(sums: Path, key: str, signers: Path) -> None:
    """SHA256SUMS.sig beside sums: OpenSSH's signature of it, in the
    project's namespace, verified with the tracked signers before the
    release is put in place. ssh-keygen decides, as check-release's does:
    it alone reads a line's options (cert-authority, valid-before)."""
    run = subprocess.run(
        ["ssh-keygen", "-Y", "sign", "-f", key, "-n", NAMESPACE, str(sums)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        errors="replace",
        check=False,
    )
    if run.returncode != 0:
        reason = run.stderr.strip().splitlines()[-1:] or [f"status {run.returncode}"]
        stop(f"ssh-keygen could not sign SHA256SUMS: {reason[0]}")
    signature = sums.with_name("SHA256SUMS.sig")
    problem = not_verified(str(signers), sums.read_bytes(), signature.read_bytes(), None)
    if problem:
        signature.unlink()
        stop(
            f"the signing key {key!r} makes signatures that {MAINTAINERS} does not verify "
            f"today: ssh-keygen reports {shown(problem)} (the key of a cert-authority line, or of "
            "a line outside its valid-after and valid-before days, verifies none); the "
            "previous release is left as it was"
        )


# --allowed-signers FILE, as --help describes it.
SIGNERS_HELP = "verify SHA256SUMS.sig with the keys of this file, as ssh-keygen reads it"


def allowed_signers(given: Optional[str]) -> Optional[str]:
    """The --allowed-signers FILE given, checked as a regular file; None
    where none is. Stops in one line on a file it cannot read."""
    if given is None:
        return None
    try:
        read_bounded(given, 1 << 20)
    except Unreadable as why:
        stop(f"the allowed signers file {shown(given)} {why}", 2)
    if not shutil.which("ssh-keygen"):
        stop("missing: apt-get install openssh-client", 2)
    return given


def verify_time(epoch: int) -> str:
    """The time ssh-keygen -Y verify -O verify-time takes, in UTC."""
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(epoch))


def not_verified(signers: str, data: bytes, signature: bytes, at: Optional[int]) -> Optional[str]:
    """ssh-keygen's reason why signature is not one of data for the
    identity release in the project's namespace, by a key signers allows
    (at the time at, or now where it is None); None where it is."""
    # The bytes verified are those read, from a copy of its own.
    with tempfile.NamedTemporaryFile(prefix="SHA256SUMS-", suffix=".sig") as copy:
        copy.write(signature)
        copy.flush()
        run = subprocess.run(
            ["ssh-keygen", "-Y", "verify", "-f", signers, "-I", "release", "-n", NAMESPACE]
            + ([] if at is None else ["-O", f"verify-time={verify_time(at)}"])
            + ["-s", copy.name],
            input=data,
            capture_output=True,
            check=False,
        )
    if run.returncode == 0:
        good = [line for line in run.stdout.decode(errors="replace").splitlines() if line]
        VERIFIED.extend(good[:1] or ["Good signature"])
        return None
    said = [
        line
        for line in (run.stderr + run.stdout).decode(errors="replace").splitlines()
        if line.strip()
    ]
    return next(
        (line for line in said if line != "Could not verify signature."),
        said[0] if said else f"ssh-keygen -Y verify: status {run.returncode}",
    )


def signature_problem(
    folder: Path, signers: str, sums: Optional[bytes], at: Optional[int] = None
) -> Optional[str]:
    """Why SHA256SUMS.sig in folder does not verify sums (SHA256SUMS's
    bytes, None where they cannot be read) for the identity release in the
    namespace hello-release (NAMESPACE), with the keys signers allows, at
    the time at (now where it is None); None where it does."""
    signature = folder / "SHA256SUMS.sig"
    if not os.path.lexists(signature):
        return "SHA256SUMS.sig is missing: the release is not signed"
    try:
        data = read_bounded(signature, MOST_BYTES["SHA256SUMS.sig"])
    except Unreadable as why:
        return f"SHA256SUMS.sig {why}"
    if not ARMOUR.fullmatch(data):
        return (
            "SHA256SUMS.sig is not one armoured SSH signature and nothing else (its BEGIN "
            "line, lines of base64, its END line)"
        )
    if sums is None:
        return "SHA256SUMS.sig is not checked: SHA256SUMS cannot be read"
    reason = not_verified(signers, sums, data, at)
    if reason is None:
        return None
    when = "" if at is None else f", at the release's own time ({verify_time(at)})"
    return (
        f"SHA256SUMS.sig does not verify SHA256SUMS as signed by a key of "
        f"{shown(signers)} for release, in the namespace {NAMESPACE}{when}: {shown(reason)}"
    )
