#!/bin/sh
# sandbox-configure.sh SOURCE CMAKE again|shadowed: the configure's check that
# sandbox.h builds, on a copy of the tree in SOURCE.
#   again     the check is made at every configure of the same build folder:
#             one that passed is made again, and stops, naming the
#             processor, on a sandbox.h that no longer builds; one that
#             stopped passes once sandbox.h builds again
#   shadowed  headers in the tree's folder named as system ones (stdint.h,
#             stddef.h, sys/prctl.h, linux/audit.h) stand in for none:
#             hello configures and builds as without them
set -eu
source=$1 cmake=$2 mode=$3
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/tree"
cp -R "$source/CMakeLists.txt" "$source/cmake" "$source/hello.cpp" "$source/platform.h" \
    "$source/sandbox.h" "$source/hello.1.in" "$source/targets.tsv" "$source/tests" "$copy/tree"
configure() {
    "$cmake" -S "$copy/tree" -B "$copy/build" -DBUILD_TESTING=OFF -DHELLO_HARDEN=OFF \
        -DHELLO_STATIC_PIE=OFF >"$copy/log" 2>&1
}
broken() { { echo '#error "no AUDIT_ARCH line yet"'; cat "$source/sandbox.h"; } >"$copy/tree/sandbox.h"; }
mended() { cp "$source/sandbox.h" "$copy/tree/sandbox.h"; }
stops() {
    if configure; then
        echo "the configure passed a sandbox.h that does not build ($1)" >&2
        exit 1
    fi
    grep -q 'sandbox.h does not build for the processor' "$copy/log" || { cat "$copy/log" >&2; exit 1; }
}
passes() {
    if ! configure; then
        echo "$1, the configure fails:" >&2
        cat "$copy/log" >&2
        exit 1
    fi
}
case $mode in
again)
    passes "on the tree as it is"
    broken
    stops "in a folder where it passed before"
    mended
    passes "once sandbox.h builds again in a folder where it stopped"
    echo "the configure checked sandbox.h again, each time, in the same folder"
    ;;
shadowed)
    mkdir -p "$copy/tree/sys" "$copy/tree/linux"
    for header in stdint.h stddef.h sys/prctl.h linux/audit.h; do
        echo "#error \"the tree's own $header was taken for the system's\"" >"$copy/tree/$header"
    done
    passes "with headers named as system ones in the tree's folder"
    "$cmake" --build "$copy/build" --target hello >"$copy/log" 2>&1 || { cat "$copy/log" >&2; exit 1; }
    echo "hello configures and builds beside headers named as system ones"
    ;;
*)
    echo "usage: sandbox-configure SOURCE CMAKE again|shadowed" >&2
    exit 2
    ;;
esac
