// A program whose frame is far larger than a page: stack-clash protection
// must probe it a page at a time. The checks of the hardened build look for
// those probes here, since hello itself keeps its frames small.

#include <string.h>

int main(int argc, char** argv)
{
    char block[256 * 1024];
    strncpy(block, argv[0], sizeof block - 1);
    return block[static_cast<size_t>(argc) * 4099 % sizeof block];
}
