# Builds for 32-bit ARM (hard float) Linux against musl, as a static PIE, with Debian's
# cross compiler (arm-linux-gnueabihf-g++) and musl-dev:armhf.
set(HELLO_PROCESSOR arm)
set(HELLO_TRIPLE arm-linux-gnueabihf)
set(HELLO_DEBIAN_ARCH armhf)
set(HELLO_MUSL_ARCH arm-linux-musleabihf)
# This gcc takes -static-pie but links a dynamic binary with it; the same
# static PIE comes from its parts.
set(HELLO_PIE_LINK "-static -Wl,-pie,--no-dynamic-linker")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
