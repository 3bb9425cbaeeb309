#!/bin/sh
# build-made.sh BUILD PROGRAM PRESET registered|unregistered NAME [EMULATOR
# LINE]: the build in BUILD made PROGRAM, and its last build ended well
# (BUILD/build-made, which every build of it takes back first). A build that
# failed leaves PROGRAM as an earlier build made it, and its suite must not
# pass on that. With EMULATOR, the command of the row's emulator column at
# targets.tsv's LINE, PROGRAM runs under it once, on the input 5.
# "unregistered": this folder was configured before the build was made, so
# its tests were not registered: it fails, saying how to register them.
# Every line names the row, NAME, whose label picked these tests: a test
# preset that names another row's label runs that row's tests.
set -eu
build=$1 program=$2 preset=$3 tests=$4 name=$5 emulator=${6:-} line=${7:-}
said="the tests labelled $name (the row whose preset is $preset)"
if [ ! -e "$program" ]; then
    echo "$said: $program is missing: cmake --workflow --preset $preset makes it"
    exit 1
fi
if [ ! -e "$build/build-made" ]; then
    echo "$said: $program is not from a build of $preset that ended well (its last configure" \
        "or build failed, or built hello alone): cmake --workflow --preset $preset builds it again"
    exit 1
fi
if [ "$tests" = unregistered ]; then
    echo "$said: $program was made after this folder was configured: cmake --workflow --preset" \
        "$preset-test configures it again and runs the suite"
    exit 1
fi
if [ -n "$emulator" ]; then
    status=0
    out=$(echo 5 | "$emulator" "$program" 2>&1) || status=$?
    if [ "$status" -ne 0 ] || [ "$out" != "Error: It is positive
Hello, World 5         " ]; then
        echo "$line: the emulator column of $name names $emulator, which does not run" \
            "$program (status $status): is it for this processor? It printed: $out"
        exit 1
    fi
fi
echo "$said: $program is from a build of $preset that ended well"
