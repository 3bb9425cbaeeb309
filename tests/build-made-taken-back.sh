#!/bin/sh
# build-made-taken-back.sh SOURCE CMAKE: a build of targets.tsv records that it ended
# well, and every configure and build takes that back first, so that its
# suite (whose NAME:Build.Made runs tests/build-made.sh) never runs on what an
# earlier build left. On a copy of the tree in SOURCE, as the row sanitize,
# whose build needs nothing but the host's compiler.
set -eu
source=$1 cmake=$2
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/tree"
cp -R "$source/CMakeLists.txt" "$source/cmake" "$source/hello.cpp" "$source/platform.h" \
    "$source/sandbox.h" "$source/hello.1.in" "$source/targets.tsv" "$source/tests" "$copy/tree"
build=$copy/build
made() { "$source/tests/build-made.sh" "$build" "$build/hello" sanitize registered sanitize >"$copy/made" 2>&1; }
expect() {
    if [ "$1" = made ]; then
        made || { echo "after $2, the build has no record that it ended well: $(cat "$copy/made")" >&2; exit 1; }
    else
        if made; then
            echo "after $2, the build still records that it ended well" >&2
            exit 1
        fi
        grep -q 'cmake --workflow --preset sanitize builds it again' "$copy/made" || { cat "$copy/made" >&2; exit 1; }
    fi
    echo "after $2: $(cat "$copy/made")"
}
"$cmake" -S "$copy/tree" -B "$build" -DHELLO_PRESET=sanitize -DBUILD_TESTING=OFF \
    -DHELLO_HARDEN=OFF >/dev/null
"$cmake" --build "$build" >/dev/null
expect made "a whole build"
"$cmake" -S "$copy/tree" -B "$build" >/dev/null
expect gone "a configure"
"$cmake" --build "$build" >/dev/null
expect made "a whole build again"
echo '#error broken on purpose' >>"$copy/tree/hello.cpp"
if "$cmake" --build "$build" >/dev/null 2>&1; then
    echo "a build of a broken hello.cpp passed" >&2
    exit 1
fi
expect gone "a build that failed"
cp "$source/hello.cpp" "$copy/tree/hello.cpp"
"$cmake" --build "$build" >/dev/null
expect made "a whole build once hello.cpp builds"
"$cmake" --build "$build" --target hello >/dev/null
expect gone "a build of hello alone"
