# Builds for x86-64 Linux against musl, as a static PIE, with the host's g++
# and Debian's musl-dev. Only C headers are usable: the C++ library's are
# configured for glibc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)
set(MUSL_INCLUDE_DIR /usr/include/x86_64-linux-musl CACHE PATH "musl's headers")
set(MUSL_LIB_DIR /usr/lib/x86_64-linux-musl CACHE PATH "musl's libc.a and start files")
if(NOT EXISTS "${MUSL_LIB_DIR}/rcrt1.o" OR NOT EXISTS "${MUSL_INCLUDE_DIR}/stdio.h")
  message(FATAL_ERROR "musl is not in ${MUSL_INCLUDE_DIR} and ${MUSL_LIB_DIR} "
                      "(Debian: apt-get install musl-dev musl-tools)")
endif()

# gcc's own headers (stddef.h, the intrinsics) are still wanted after musl's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${MUSL_INCLUDE_DIR} -isystem ${gcc_include_dir} -fPIE -fno-exceptions -fno-rtti")

# The musl-gcc wrapper links a dynamic binary when asked for -static-pie, so
# the start files and libraries are named here: rcrt1.o relocates the
# program itself at start-up.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static-pie -nostdlib \
${MUSL_LIB_DIR}/rcrt1.o ${MUSL_LIB_DIR}/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
${MUSL_LIB_DIR}/libc.a -lgcc ${MUSL_LIB_DIR}/crtn.o")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
