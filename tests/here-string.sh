#!/bin/bash
# here-string.sh PROGRAM: what the manual page says of bash's here-strings and
# here-documents, at the edge where bash changes how it feeds one. One of up
# to 64 KiB, counting the newline that ends it, comes through a pipe, which
# cannot give back what the program read past the number; a longer one
# through a temporary file, whose rest the next reader gets whole.
set -eu
program=$1
fails=0
# text BYTES: a number and then blanks, BYTES long with the newline that
# bash ends a here-string or here-document with.
text() { echo "5$(printf '%*s' $(($1 - 2)) '')"; }
# string_rest BYTES, document_rest BYTES: what the next reader gets of it.
string_rest() {
    local line
    line=$(text "$1")
    { "$program" >/dev/null 2>&1; cat; } <<<"$line" | wc -c
}
document_rest() {
    local line
    line=$(text "$1")
    { "$program" >/dev/null 2>&1; cat; } <<END | wc -c
$line
END
}
# expect WHAT BYTES GOT WANTED
expect() {
    [ "$3" -eq "$4" ] || { echo "a $1 of $2 bytes left $3 bytes, not $4" >&2; fails=1; }
}
for kind in string document; do
    expect "here-$kind" 65536 "$("${kind}_rest" 65536)" 0
    expect "here-$kind" 65537 "$("${kind}_rest" 65537)" 65536
done
[ "$fails" -ne 0 ] ||
    echo "bash $BASH_VERSION: a here-string or here-document of 64 KiB loses its rest; a longer one keeps it"
exit "$fails"
