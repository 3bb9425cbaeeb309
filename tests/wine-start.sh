#!/bin/sh
# wine-start.sh WINE: starts a wine server that outlives this script, and the
# services of the wine prefix, before any test runs. The services outlive the
# first program wine runs and hold its standard streams open, so they are
# started here, like the server, with none of a test's streams attached.
set -eu
mkdir -p "$WINEPREFIX"
# A server left running by a run that was cut off is used as it is.
wineserver -p </dev/null >/dev/null 2>&1 || true
"$@" cmd /c exit </dev/null >/dev/null 2>&1
