# Builds for 64-bit ARM Linux against musl, as a static PIE, with Debian's
# cross compiler (aarch64-linux-gnu-g++) and musl-dev:arm64.
set(HELLO_PROCESSOR aarch64)
set(HELLO_TRIPLE aarch64-linux-gnu)
set(HELLO_DEBIAN_ARCH arm64)
set(HELLO_MUSL_ARCH aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
