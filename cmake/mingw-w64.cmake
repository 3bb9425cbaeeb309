# Cross-builds for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64). The result runs under wine too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The compiler of the win32 threads, by its own name: Debian's alternatives
# choose what x86_64-w64-mingw32-g++ is, and the posix one gives other bytes.
find_program(CMAKE_CXX_COMPILER NAMES x86_64-w64-mingw32-g++-win32 REQUIRED)
# Linked statically, so that hello.exe needs no DLL of gcc's beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
