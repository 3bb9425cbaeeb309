# Cross-builds for 64-bit Windows against the Universal C Runtime (UCRT),
# the C library of programs built by the vendor's own compiler, with
# Debian's mingw-w64 (g++-mingw-w64-x86-64). Its gcc links msvcrt.dll by
# default. A copy of the rules its driver links by (gcc -dumpspecs), with
# the C library swapped for the UCRT's, and the UCRT's headers selected,
# give a program that imports the api-ms-win-crt DLLs and no msvcrt.dll.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Written anew at every configure, from this gcc's own rules: a copy kept
# from another gcc would link another C library without a word.
set(ucrt_rules ${CMAKE_BINARY_DIR}/ucrt-link-rules)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs OUTPUT_VARIABLE rules
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT rules MATCHES "-lmsvcrt")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpspecs names no -lmsvcrt to take the UCRT's "
                      "place: this mingw-w64 links another way")
endif()
string(REPLACE "-lmsvcrt" "-lucrt" rules "${rules}")
file(WRITE ${ucrt_rules} "${rules}")
# gcc's option that has its driver link by the rules in that file, given
# to the link alone: the rules are the link's, and the compile's flags go
# through make and the shell, which would read a $ in the build folder's
# path, where the link's do not. Quoted, as that path may hold a blank.
set(link_rules "\"-specs=${ucrt_rules}\"")
set(CMAKE_CXX_FLAGS_INIT "-D__MSVCRT_VERSION__=0xE00 -D_UCRT")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${link_rules}")
