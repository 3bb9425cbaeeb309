# Builds for Linux against musl, as a static PIE, with gcc and Debian's
# musl-dev for the processor. Only C headers are usable: the C++ library's
# are configured for glibc.
#
# The processor's facts are its row of targets.tsv, the one whose preset is
# HELLO_PRESET (which the presets set to their own name): its processor, its
# compiler's triple and Debian's name of it. On its own this file builds the
# row of the preset musl: x86-64, with the host's compiler.
if(NOT HELLO_PRESET)
  set(HELLO_PRESET musl)
endif()
# The checks that CMake compiles in projects of their own read this file
# again, and need the same row and the same musl.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HELLO_PRESET MUSL_INCLUDE_DIR MUSL_LIB_DIR)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
hello_read_targets()
hello_target_of_preset(target ${HELLO_PRESET})
if(NOT target)
  message(FATAL_ERROR "targets.tsv has no row whose preset is ${HELLO_PRESET}")
endif()
foreach(column IN ITEMS processor triple debian packages)
  set(${column} "${HELLO_TARGET_${target}_${column}}")
endforeach()
list(JOIN packages " " packages)
set(install "Debian: dpkg --add-architecture ${debian}; apt-get update; apt-get install ${packages}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "No C++ compiler for ${processor} (${install})")
endif()

# musl is the row's own musl-dev (its packages name it; the reader holds
# them to it): its start files and headers are where dpkg lists that
# package's files, in the folder of Debian's multiarch name of the processor
# with musl for gnu (arm-linux-gnueabihf's is arm-linux-musleabihf, x86's
# 32 bits are i386, not i686). A package that is missing, or that is
# another processor's, stops the configure naming the row. On a machine
# without dpkg they are taken to be in that folder (or where
# -DMUSL_LIB_DIR and -DMUSL_INCLUDE_DIR say).
string(REGEX REPLACE "-gnu(abi64)?" "-musl" musl_arch ${triple})
string(REGEX REPLACE "^i686-" "i386-" musl_arch ${musl_arch})
set(musl_package musl-dev:${debian})
set(row "targets.tsv:${HELLO_TARGET_${target}_line} (${target})")
find_program(HELLO_DPKG_QUERY dpkg-query)
mark_as_advanced(HELLO_DPKG_QUERY)
if(HELLO_DPKG_QUERY)
  execute_process(COMMAND ${HELLO_DPKG_QUERY} -L ${musl_package} OUTPUT_VARIABLE listed
                  RESULT_VARIABLE unlisted ERROR_QUIET)
  if(unlisted)
    message(FATAL_ERROR "${row}: its musl, ${musl_package}, is not installed (${install})")
  endif()
  if(NOT listed MATCHES "\n/usr/lib/([^/\n]+)/rcrt1\\.o\n")
    message(FATAL_ERROR "${row}: ${musl_package} holds no rcrt1.o, musl's start file for a "
                        "static PIE")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL musl_arch)
    message(FATAL_ERROR "${row}: ${musl_package} is musl for ${CMAKE_MATCH_1}, not for its "
                        "triple ${triple} (${musl_arch}): its debian column, ${debian}, and "
                        "the musl-dev of its packages column are another processor's")
  endif()
  set(MUSL_LIB_DIR /usr/lib/${musl_arch} CACHE PATH "musl's libc.a and start files" FORCE)
  set(MUSL_INCLUDE_DIR /usr/include/${musl_arch} CACHE PATH "musl's headers" FORCE)
elseif(NOT MUSL_LIB_DIR OR NOT MUSL_INCLUDE_DIR)
  set(MUSL_LIB_DIR /usr/lib/${musl_arch} CACHE PATH "musl's libc.a and start files")
  set(MUSL_INCLUDE_DIR /usr/include/${musl_arch} CACHE PATH "musl's headers")
endif()
if(NOT EXISTS "${MUSL_LIB_DIR}/rcrt1.o" OR NOT EXISTS "${MUSL_INCLUDE_DIR}/stdio.h")
  set(looked "${MUSL_LIB_DIR} and ${MUSL_INCLUDE_DIR}")
  unset(MUSL_LIB_DIR CACHE)
  unset(MUSL_INCLUDE_DIR CACHE)
  message(FATAL_ERROR "No static PIE against musl can be made for ${processor}: musl's start "
                      "files and headers are not in ${looked}, where ${musl_package} puts them "
                      "(${install})")
endif()

# The seccomp filter is written from Linux's own headers, which musl does not
# ship: those beside the cross compiler (Debian's linux-libc-dev-ARCH-cross),
# or the host's own for its processor. They are given through a folder that
# holds them alone, so that no header of glibc's can stand in for a missing
# one of musl's.
if(EXISTS /usr/${triple}/include/linux/seccomp.h)
  set(kernel_include_dir /usr/${triple}/include)
  set(kernel_asm_dir ${kernel_include_dir}/asm)
else()
  set(kernel_include_dir /usr/include)
  set(kernel_asm_dir /usr/include/${triple}/asm)
endif()
if(NOT EXISTS "${kernel_include_dir}/linux/seccomp.h" OR NOT EXISTS "${kernel_asm_dir}/unistd.h")
  message(FATAL_ERROR "Linux's headers for ${processor} are not in ${kernel_include_dir} "
                      "(Debian: apt-get install linux-libc-dev, or linux-libc-dev-${debian}-cross for a "
                      "cross compiler)")
endif()
set(linux_headers ${CMAKE_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${linux_headers})
file(CREATE_LINK ${kernel_include_dir}/linux ${linux_headers}/linux SYMBOLIC)
file(CREATE_LINK ${kernel_include_dir}/asm-generic ${linux_headers}/asm-generic SYMBOLIC)
file(CREATE_LINK ${kernel_asm_dir} ${linux_headers}/asm SYMBOLIC)
# The build folder's path may hold what make or the shell would read (a
# blank, a $): CMake writes these folders out quoted for both. Neither musl
# nor gcc has a linux/ or asm/ of its own, so they are found only here.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${linux_headers})

# gcc's own headers (stddef.h, the intrinsics) are still wanted after musl's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem \"${MUSL_INCLUDE_DIR}\" -isystem \"${gcc_include_dir}\" \
-fPIE -fno-exceptions -fno-rtti")

# The musl-gcc wrapper links a dynamic binary when asked for -static-pie, so
# the start files and libraries are named here: rcrt1.o relocates the
# program itself at start-up. libgcc's helpers (division on 32 bits) call
# back into libc.a, so the two are searched as a group. gcc for some
# processors takes -static-pie but links a dynamic binary with it (the
# configure says so when it does); for these the same static PIE comes
# from its parts.
set(dynamic_for_static_pie arm)
if(processor IN_LIST dynamic_for_static_pie)
  set(pie_link "-static -Wl,-pie,--no-dynamic-linker")
else()
  set(pie_link -static-pie)
  set(HELLO_LINK_HINT "gcc for ${processor} may take -static-pie and link a dynamic binary (gcc "
                      "12 does so for 32-bit ARM): then add ${processor} to "
                      "dynamic_for_static_pie in cmake/musl.cmake")
endif()
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${pie_link} -nostdlib \
\"${MUSL_LIB_DIR}/rcrt1.o\" \"${MUSL_LIB_DIR}/crti.o\" <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
-Wl,--start-group \"${MUSL_LIB_DIR}/libc.a\" -lgcc -Wl,--end-group \"${MUSL_LIB_DIR}/crtn.o\"")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
