#!/bin/sh
# unknown-processor.sh HARDENING PROGRAM CHECK...: each CHECK of HARDENING
# rejects a copy of PROGRAM whose ELF header names a processor the table
# lacks: status 2, with the processor named. The machine value, 0xfeed, is
# one that no processor has, so that no row added for a real one can ever
# make this pass.
set -eu
hardening=$1 program=$2
shift 2
copy=$(mktemp)
trap 'rm -f "$copy" "$copy.err"' EXIT
cp "$program" "$copy"
# e_machine, at byte 18, in the header's own byte order.
if [ "$(od -An -tu1 -j5 -N1 "$copy" | tr -d ' ')" = 1 ]; then
    printf '\355\376' | dd of="$copy" bs=1 seek=18 conv=notrunc 2>/dev/null
else
    printf '\376\355' | dd of="$copy" bs=1 seek=18 conv=notrunc 2>/dev/null
fi
status=0
for check in "$@"; do
    code=0
    "$hardening" "$check" "$copy" linux glibc none 2>"$copy.err" >/dev/null || code=$?
    if [ "$code" -ne 2 ] || ! grep -q 0xfeed "$copy.err"; then
        echo "$check: status $code on a binary of machine 0xfeed, not 2 naming it: $(cat "$copy.err")" >&2
        status=1
    fi
done
[ "$status" -ne 0 ] || echo "every check rejects the binary of machine 0xfeed, naming it"
exit "$status"
