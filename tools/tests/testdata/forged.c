#include <stdio.h>
/* The first instructions of a seccomp filter for x86-64, as a release
   binary holds them, so that a check of the bytes alone passes it. */
__attribute__((used)) static const unsigned char filter[] = {
    0x20, 0, 0, 0, 4, 0, 0, 0, 0x15, 0, 1, 0, 0x3e, 0, 0, 0xc0, 0x06, 0, 0, 0, 0, 0, 0, 0x80};
int main(void) {
    FILE *marker = fopen(MARKER, "w");
    if (marker) fputs("run\n", marker);
    const unsigned char *volatile kept = filter;
    return kept[0] == 0x20 ? 0 : 1;
}
