"""The release tools of hello: making a release, checking one and
rebuilding one. Each concern is a module; tools/make-release,
tools/check-release and tools/rebuild-release are thin entry points into
making, checking and rebuilding."""
