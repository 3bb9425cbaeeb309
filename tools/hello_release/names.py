"""The names of a release's files: built by one function, and matched by
the patterns that read them back."""

from typing import Optional

# A release file's name: an archive of a target, or the record.
NAME = rb"hello-[0-9]+\.[0-9]+\.[0-9]+(?:-[a-z0-9_]+(?:-[a-z0-9_]+)*\.(?:tar\.gz|zip)|\.buildinfo)"
# The record's name alone.
RECORD = r"hello-[0-9]+\.[0-9]+\.[0-9]+\.buildinfo"


def release_name(version: str, target: Optional[str] = None, ext: Optional[str] = None) -> str:
    """hello-VERSION, then -TARGET where one is given, then .EXT where one
    is given: an archive's folder (hello-VERSION-TARGET), an archive
    (hello-VERSION-TARGET.tar.gz or .zip), the record
    (hello-VERSION.buildinfo)."""
    return f"hello-{version}{f'-{target}' if target else ''}{f'.{ext}' if ext else ''}"


def record_name(version: str) -> str:
    """The build record's name, hello-VERSION.buildinfo."""
    return release_name(version, ext="buildinfo")
