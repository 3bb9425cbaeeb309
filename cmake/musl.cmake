# Builds for Linux against musl, as a static PIE, with gcc and Debian's
# musl-dev for the processor. Only C headers are usable: the C++ library's
# are configured for glibc.
#
# On its own this file builds for x86-64 with the host's g++. A toolchain
# file for another processor sets these first and includes it:
#   HELLO_PROCESSOR    CMAKE_SYSTEM_PROCESSOR's value
#   HELLO_TRIPLE       Debian's cross compiler, HELLO_TRIPLE-g++
#   HELLO_DEBIAN_ARCH  Debian's name of the processor, for musl-dev:ARCH
#   HELLO_MUSL_ARCH    the folder musl-dev:ARCH fills (aarch64-linux-musl)
#   HELLO_PIE_LINK     how this gcc links a static PIE, if not -static-pie
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED HELLO_PROCESSOR)
  set(HELLO_PROCESSOR x86_64)
  set(HELLO_MUSL_ARCH x86_64-linux-musl)
endif()
if(NOT DEFINED HELLO_PIE_LINK)
  set(HELLO_PIE_LINK -static-pie)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${HELLO_PROCESSOR})

if(DEFINED HELLO_TRIPLE)
  find_program(CMAKE_CXX_COMPILER NAMES ${HELLO_TRIPLE}-g++)
  set(compiler_package g++-${HELLO_TRIPLE})
  set(musl_packages "dpkg --add-architecture ${HELLO_DEBIAN_ARCH}; apt-get update; "
                    "apt-get install musl-dev:${HELLO_DEBIAN_ARCH}")
else()
  find_program(CMAKE_CXX_COMPILER NAMES g++)
  set(compiler_package g++)
  set(musl_packages "apt-get install musl-tools musl-dev")
endif()
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "No C++ compiler for ${HELLO_PROCESSOR} (Debian: apt-get install "
                      "${compiler_package})")
endif()
set(MUSL_INCLUDE_DIR /usr/include/${HELLO_MUSL_ARCH} CACHE PATH "musl's headers")
set(MUSL_LIB_DIR /usr/lib/${HELLO_MUSL_ARCH} CACHE PATH "musl's libc.a and start files")
if(NOT EXISTS "${MUSL_LIB_DIR}/rcrt1.o" OR NOT EXISTS "${MUSL_INCLUDE_DIR}/stdio.h")
  message(FATAL_ERROR "No static PIE against musl can be made for ${HELLO_PROCESSOR}: musl is not "
                      "in ${MUSL_INCLUDE_DIR} and ${MUSL_LIB_DIR} (Debian: ${musl_packages})")
endif()

# The seccomp filter is written from Linux's own headers, which musl does not
# ship. Those of the processor (Debian's linux-libc-dev, or its -cross
# package beside the cross compiler) are given through a folder that holds
# them alone, so that no header of glibc's can stand in for a missing one
# of musl's.
if(DEFINED HELLO_TRIPLE)
  set(kernel_include_dir /usr/${HELLO_TRIPLE}/include)
  set(kernel_asm_dir ${kernel_include_dir}/asm)
  set(kernel_package linux-libc-dev-${HELLO_DEBIAN_ARCH}-cross)
else()
  set(kernel_include_dir /usr/include)
  set(kernel_asm_dir /usr/include/x86_64-linux-gnu/asm)
  set(kernel_package linux-libc-dev)
endif()
if(NOT EXISTS "${kernel_include_dir}/linux/seccomp.h" OR NOT EXISTS "${kernel_asm_dir}/unistd.h")
  message(FATAL_ERROR "Linux's headers for ${HELLO_PROCESSOR} are not in ${kernel_include_dir} "
                      "(Debian: apt-get install ${kernel_package})")
endif()
set(linux_headers ${CMAKE_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${linux_headers})
file(CREATE_LINK ${kernel_include_dir}/linux ${linux_headers}/linux SYMBOLIC)
file(CREATE_LINK ${kernel_include_dir}/asm-generic ${linux_headers}/asm-generic SYMBOLIC)
file(CREATE_LINK ${kernel_asm_dir} ${linux_headers}/asm SYMBOLIC)

# gcc's own headers (stddef.h, the intrinsics) are still wanted after musl's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
# Each path is quoted: the build folder's may hold a blank.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem \"${MUSL_INCLUDE_DIR}\" -isystem \"${gcc_include_dir}\" \
-idirafter \"${linux_headers}\" -fPIE -fno-exceptions -fno-rtti")

# The musl-gcc wrapper links a dynamic binary when asked for -static-pie, so
# the start files and libraries are named here: rcrt1.o relocates the
# program itself at start-up. libgcc's helpers (division on 32 bits) call
# back into libc.a, so the two are searched as a group.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${HELLO_PIE_LINK} -nostdlib \
\"${MUSL_LIB_DIR}/rcrt1.o\" \"${MUSL_LIB_DIR}/crti.o\" <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
-Wl,--start-group \"${MUSL_LIB_DIR}/libc.a\" -lgcc -Wl,--end-group \"${MUSL_LIB_DIR}/crtn.o\"")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
