# Builds for 32-bit x86 Linux against musl, as a static PIE, with Debian's
# cross compiler (i686-linux-gnu-g++) and musl-dev:i386.
set(HELLO_PROCESSOR i686)
set(HELLO_TRIPLE i686-linux-gnu)
set(HELLO_DEBIAN_ARCH i386)
set(HELLO_MUSL_ARCH i386-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
