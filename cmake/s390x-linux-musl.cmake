# Builds for big-endian s390x Linux against musl, as a static PIE, with Debian's
# cross compiler (s390x-linux-gnu-g++) and musl-dev:s390x.
set(HELLO_PROCESSOR s390x)
set(HELLO_TRIPLE s390x-linux-gnu)
set(HELLO_DEBIAN_ARCH s390x)
set(HELLO_MUSL_ARCH s390x-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
