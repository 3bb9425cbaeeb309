# Builds for 64-bit RISC-V Linux, static against glibc, with Debian's cross
# compiler (g++-riscv64-linux-gnu). Debian has no musl for riscv64, and its
# glibc has no rcrt1.o, so the binary cannot be a static PIE: it is static at
# a fixed address, and needs nothing of the system it runs on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

find_program(CMAKE_CXX_COMPILER NAMES riscv64-linux-gnu-g++)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "No C++ compiler for riscv64 (Debian: apt-get install g++-riscv64-linux-gnu)")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_FIND_ROOT_PATH /usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
