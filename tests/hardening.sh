#!/bin/sh
# hardening.sh [--control] CHECK PROGRAM SYSTEM RUNTIME TRIPLE [LIKE]: checks
# one property of the hardened build in PROGRAM, built for SYSTEM (linux or
# windows) against RUNTIME (glibc, musl, msvcrt or ucrt) by the compiler of
# TRIPLE, whose binutils read it. The processor is read from the ELF header.
#
# Exits 0 when PROGRAM has the property, 3 when it lacks it, 77 (a skip)
# where the property has no meaning, and 2 when the check cannot be made.
# With --control, PROGRAM is a negative control built without the property,
# and the check must find it missing: exit 0 then, and 1 if it passes. LIKE
# is the binary the control was built like: where the check skips the
# control, the control's code must be LIKE's, since a property with no
# meaning for the processor is one whose flag changes nothing there; a
# control that differs shows the skip to be false (exit 1).
set -eu
control=false
if [ "$1" = --control ]; then
    control=true
    shift
fi
check=$1 program=$2 system=$3 runtime=$4 triple=$5 like=${6:-}

if $control; then
    status=0
    "$0" "$check" "$program" "$system" "$runtime" "$triple" || status=$?
    case $status in
    3) echo "as it must, the check fails on $program, built without the property"; exit 0 ;;
    0) echo "$program: the check passed on a binary built without the property" >&2; exit 1 ;;
    77)
        if [ -n "$like" ] && [ "$system" != windows ]; then
            code=$(mktemp -d)
            trap 'rm -rf "$code"' EXIT
            "$0" Code "$program" "$system" "$runtime" "$triple" >"$code/control"
            "$0" Code "$like" "$system" "$runtime" "$triple" >"$code/like"
            if ! cmp -s "$code/control" "$code/like"; then
                echo "$program: the check skips, but the control's code is not $like's: its" \
                    "flag changes the program here, so the property has a meaning there, and" \
                    "the skip is false" >&2
                exit 1
            fi
            echo "the control's code is $like's: its flag changes nothing here"
        fi
        exit 77
        ;;
    *) exit "$status" ;;
    esac
fi

processor=
# Every skip names the processor it is for, once that is known.
skip() { echo "skipped: ${processor:+$processor: }$*"; exit 77; }
fail() { echo "$program: $*" >&2; exit 3; }
broken() { echo "$program: $*" >&2; exit 2; }

[ "$system" != windows ] || skip "$system ($runtime): a Windows binary is PE, not ELF"
[ -f "$program" ] || broken "no such file (the hardening-controls target builds the controls)"

# What each check looks for, by processor: one row a processor, every
# column filled. A processor without a row is an error for every check, so
# that a new one is never passed unchecked; "skip:" gives the true reason a
# check has no meaning there.
#   canary: where a function takes its stack canary from: an extended
#           regular expression of the instruction that loads it from the
#           thread pointer, or the word global (the symbol
#           __stack_chk_guard, which nm must find)
#   probes: the name of a branch of the StackClashProbes case below, an awk
#           program of the processor's own probe instructions: a new ELF
#           machine needs a branch of its own there
#   pads:   the instructions main may begin with, as a landing pad
row() { processor=$1 canary=$2 probes=$3 pads=$4; }
machine=$(readelf -hW "$program" | sed -n 's/^ *Machine: *//p')
case $machine in
*X86-64*) row x86_64 '%fs:0x28' x86 endbr64 ;;
*80386*) row i686 '%gs:0x14' x86 endbr32 ;;
AArch64) row aarch64 global aarch64 'paciasp|bti' ;;
ARM) row arm global arm "skip:its A profile has no landing pads (branch protection is for the M profile)" ;;
*S/390*) row s390x 'ear[[:space:]]+%r[0-9]+,%a0' s390x "skip:it has no landing-pad instructions" ;;
PowerPC64) row powerpc64le '-28688\(r13\)' powerpc64 "skip:it has no landing-pad instructions" ;;
RISC-V) row riscv64 global \
    "skip:gcc 12 has no stack-clash protection for it: it takes the flag and does nothing" \
    "skip:gcc 12 has no landing pads for it" ;;
*) broken "the processor '$machine' has no row in the table at the top of tests/hardening.sh of what each check looks for" ;;
esac
# The line of the row taken, for a message about it.
row_line=$(grep -n "^[^#]*) row $processor " "$0" | head -1 | cut -d: -f1)
# The row is the binary's: its processor is the first word of the triple
# whose compiler built it (the table cannot tell a row copied for another
# processor of the same ELF machine otherwise).
case $triple in
none) ;;
"$processor"-*) ;;
*) broken "tests/hardening.sh:$row_line: the row for the machine '$machine' names the processor $processor, but this binary is built by $triple" ;;
esac
# A column's skip, with its processor named.
skip_column() {
    case $1 in skip:*) skip "${1#skip:}" ;; esac
}

# The processor's own binutils; the host's read and write both x86 forms.
binutil() {
    if command -v "$triple-$1" >/dev/null; then
        echo "$triple-$1"
    elif [ "$processor" = x86_64 ] || [ "$processor" = i686 ]; then
        echo "$1"
    else
        broken "$triple-$1 is missing (Debian: apt-get install binutils-$triple)"
    fi
}
objdump=$(binutil objdump)

# A stripped program is read through its original, which the build keeps in
# unstripped/ beside it, once stripping that original is shown to give
# exactly this program.
symbols=$program
if ! readelf -SW "$program" | grep -q '\.symtab'; then
    original=$(dirname "$program")/unstripped/$(basename "$program")
    [ -f "$original" ] || broken "it has no symbols, and no original beside it in unstripped/"
    stripped=$(mktemp)
    trap 'rm -f "$stripped"' EXIT
    "$(binutil strip)" --strip-all -o "$stripped" "$original"
    cmp -s "$stripped" "$program" || broken "it is not $original stripped"
    symbols=$original
fi

# The program's own code is main and its C++ functions; what the C library
# brings, which is C, is not looked at.
own_code() {
    "$objdump" -d --no-show-raw-insn "$symbols" |
        awk '/^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3); own = name == "main" || name ~ /^_Z/ }
             own'
}

case $check in
Code)
    # Not a check: the program's own code, as its control is compared by.
    own_code
    exit 0
    ;;
FullRelro)
    readelf -lW "$program" | grep -q GNU_RELRO || fail "no RELRO segment"
    # A static binary at a fixed address has no dynamic relocations, and so
    # nothing to bind late.
    if readelf -dW "$program" | grep -q 'no dynamic section'; then
        exit 0
    fi
    readelf -dW "$program" | grep -Eq '\((FLAGS|FLAGS_1)\).*[[:space:]]NOW' ||
        fail "relocations are not bound at start-up (no BIND_NOW)"
    ;;
NoExecutableStack)
    flags=$(readelf -lW "$program" | awk '$1 == "GNU_STACK" { print $7 }')
    [ "$flags" = RW ] || fail "stack segment flags are '$flags', not RW"
    ;;
StackCanary)
    if [ "$canary" = global ]; then
        nm "$symbols" 2>/dev/null | grep -q ' __stack_chk_guard$' || fail "there is no stack canary"
    else
        own_code | grep -Eq -e "$canary" || fail "no function sets a stack canary"
    fi
    own_code | grep -q '<__stack_chk_fail>' || fail "no function checks its stack canary"
    ;;
StackClashProbes)
    # Every frame of a page or more is grown a page at a time, and each page
    # is touched as soon as it is taken. Each processor has its own form.
    # hello's own frames are all small, so on hello this holds trivially;
    # the large-frame control program is where probes are looked for.
    skip_column "$probes"
    case $probes in
    x86)
        # gcc ors 0 into each page, clang stores 0.
        own_code | awk '
            probing { probing = 0; if (!/(or|mov)[lq]?[[:space:]]+\$0x0,\(%[er]sp\)/) { bad = 1; print } }
            match($0, /sub[lq]?[[:space:]]+\$0x[0-9a-f]+,%[er]sp/) {
                size = substr($0, RSTART, RLENGTH); sub(/.*\$0x/, "", size); sub(/,.*/, "", size)
                if (length(size) > 3) { probing = size == "1000"; if (!probing) { bad = 1; print } }
            }
            END { exit bad }' >&2 || fail "a frame of a page or more is taken without a probe"
        ;;
    aarch64)
        # Pages are taken in 4 KiB units (lsl #12); each is stored to.
        own_code | awk '
            probing { probing = 0; if (!/str[[:space:]]+xzr, \[sp/) { bad = 1; print } }
            /sub[[:space:]]+sp, sp, #0x[0-9a-f]+, lsl #12/ { probing = 1; last = $0 }
            END { if (probing) bad = 1; exit bad }' >&2 ||
            fail "a frame of a page or more is taken without a probe"
        ;;
    arm)
        # The pages below the stack pointer are probed in a loop (ending in
        # cmp ip, lr) before the stack pointer moves.
        own_code | awk '
            /^[0-9a-f]+ <.*>:$/ { probed = 0 }
            /cmp[[:space:]]+ip, lr/ { probed = 1 }
            match($0, /sub(\.w)?[[:space:]]+sp, sp, #[0-9]+/) {
                size = substr($0, RSTART, RLENGTH); sub(/.*#/, "", size)
                if (size + 0 >= 4096 && !probed) { bad = 1; print }
            }
            END { exit bad }' >&2 || fail "a frame of a page or more is taken without a probe"
        ;;
    s390x)
        # The stack pointer is %r15; each page taken is compared against,
        # which touches it.
        own_code | awk '
            probing { probing = 0; if (!/cg[[:space:]]+%r0,[0-9]+\(%r15\)/) { bad = 1; print } }
            match($0, /(lay|aghi|agfi)[[:space:]]+%r15,-[0-9]+/) {
                size = substr($0, RSTART, RLENGTH); sub(/.*,-/, "", size)
                if (size + 0 >= 4096) probing = 1
            }
            END { if (probing) bad = 1; exit bad }' >&2 ||
            fail "a frame of a page or more is taken without a probe"
        ;;
    powerpc64)
        # The stack pointer is r1, and each store that moves it (stdu)
        # touches the page it moves to: no move may be larger than a page,
        # nor by a register's amount (stdux), which is one too large for
        # the instruction.
        own_code | awk '
            /stdux[[:space:]]+r[0-9]+,r1,r[0-9]+/ { bad = 1; print }
            match($0, /stdu[[:space:]]+r[0-9]+,-[0-9]+\(r1\)/) {
                size = substr($0, RSTART, RLENGTH); sub(/.*,-/, "", size); sub(/\(.*/, "", size)
                if (size + 0 > 4096) { bad = 1; print }
            }
            END { exit bad }' >&2 || fail "a frame of a page or more is taken without a probe"
        ;;
    *)
        broken "tests/hardening.sh:$row_line: the row of $processor names the stack-clash probes '$probes', which is no branch of the StackClashProbes case below: add one there, a pattern of the processor's own probe instructions"
        ;;
    esac
    ;;
FortifiedCalls)
    [ "$runtime" = glibc ] || skip "_FORTIFY_SOURCE has no effect with $runtime"
    # clang folds a check it can prove, and every bounded call of hello's is
    # one: it calls the plain function, and no checked variant is left.
    if readelf -p .comment "$program" 2>/dev/null | grep -q 'clang version'; then
        skip "clang proves each of the program's bounded calls safe and calls the plain function"
    fi
    # The checked variants end in _chk; __stack_chk_fail is not one.
    own_code | grep -Eq '<_+[a-z0-9_]+_chk>' || fail "no call is fortified"
    ;;
LandingPads)
    skip_column "$pads"
    # On aarch64 paciasp signs the return address and is a landing pad too.
    first=$(own_code | awk '/<main>:/ { getline; print $2; exit }')
    echo "$first" | grep -Eqx "$pads" || fail "main does not begin with $pads but with '$first'"
    ;;
*)
    broken "no such check: $check"
    ;;
esac
