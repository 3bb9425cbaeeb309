#!/bin/bash
# refused-paths.sh SOURCE CMAKE [--control]: a configure whose build folder's
# path holds what the README says the build cannot take stops at once,
# naming it: each character the README's sentence "Clone it to a path
# without ..." gives in backticks, and for its "control characters" a tab, a
# newline, a CR, \001 and DEL. A \ is held only to stop the configure: CMake
# itself reads it as a / in a build folder's path, and stops on it in a
# clone's path before the tree's own check, as it reads the presets.
# The configure's message lists the same characters as the README.
# With --control, the check is made on a tree whose configure takes every
# path, and passes only if the check fails there.
set -uf
source=$1 cmake=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ "${3:-}" = --control ]; then
    # A tree whose configure takes every path: the README and presets of
    # SOURCE, and a CMakeLists.txt that checks nothing.
    mkdir "$scratch/tree"
    cp "$source/README.md" "$source/CMakePresets.json" "$scratch/tree"
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(unchecked NONE)\n' \
        >"$scratch/tree/CMakeLists.txt"
    if "$0" "$scratch/tree" "$cmake" >"$scratch/control.log" 2>&1; then
        cat "$scratch/control.log" >&2
        echo "the check passed on a tree whose configure refuses no path" >&2
        exit 1
    fi
    echo "as it must, the check fails on a tree whose configure refuses no path:"
    grep -m 1 'the configure took a path holding' "$scratch/control.log"
    exit 0
fi

# The README's sentence, its line breaks taken out.
sentence=$(sed -n '/^Clone it to a path without /,/the configure stops on one/p' "$source/README.md" |
    tr '\n' ' ')
if [ -z "$sentence" ]; then
    echo "README.md no longer says: Clone it to a path without ..., the configure stops on one" >&2
    exit 1
fi
listed=()
while IFS= read -r held; do
    listed+=("$held")
done < <(printf '%s\n' "${sentence%%the configure stops on one*}" | grep -o '`[^`]*`' | tr -d '`')
case $sentence in
*"control characters"*) listed+=($'\t' $'\n' $'\r' $'\001' $'\177') ;;
esac
if [ "${#listed[@]}" -lt 5 ]; then
    echo "README.md's sentence lists ${#listed[@]} characters: $sentence" >&2
    exit 1
fi

status=0 message=
for held in "${listed[@]}"; do
    case $held in
    [[:cntrl:]]) named="a control character" ;;
    *) named="'$held'" ;;
    esac
    build="$scratch/a${held}b/build"
    mkdir -p "$build"
    if [ "$held" = '\' ]; then
        # CMake reads a \ of a build folder as /; a clone's own path with
        # one stops CMake at its presets.
        cp "$source/CMakeLists.txt" "$source/CMakePresets.json" "$scratch/a${held}b"
        configure=(--preset release)
        cd "$scratch/a${held}b" || exit 1
    else
        configure=(-S "$source" -B "$build")
    fi
    if "$cmake" "${configure[@]}" >"$scratch/log" 2>&1; then
        printf 'the configure took a path holding %q, which README.md says it refuses\n' "$held" >&2
        status=1
    elif [ "$held" != '\' ]; then
        said=$(tr '\n' ' ' <"$scratch/log" | tr -s ' ')
        if [[ $said != *"holds $named, which the build"* ]]; then
            printf 'the configure of a path holding %q did not say so:\n' "$held" >&2
            cat "$scratch/log" >&2
            status=1
        elif [ -z "$message" ]; then
            message=${said#*(nor any of }
            message=${message%%)*}
        fi
    fi
    cd "$scratch" || exit 1
    rm -rf "$scratch/a${held}b"
done
# The configure names the same characters as the README, in its own words.
if [ -n "$message" ]; then
    for held in "${listed[@]}"; do
        case $held in
        [[:cntrl:]]) [[ $message == *"a control character"* ]] || status=1 ;;
        *) [[ " ${message//,/ } " == *" $held "* ]] || {
            echo "the configure's list of what it refuses, '$message', lacks '$held'" >&2
            status=1
        } ;;
        esac
    done
    for word in ${message//,/ }; do
        case $word in
        a | control | character | or) ;;
        *) [[ " ${listed[*]} " == *" $word "* ]] || {
            echo "the configure refuses '$word', which README.md's sentence does not list" >&2
            status=1
        } ;;
        esac
    done
fi
[ "$status" -ne 0 ] || echo "the configure refused each path the README names, naming what it holds"
exit "$status"
