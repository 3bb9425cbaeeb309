# hello_check_link(LINK [OPTION...]): a program linked by this toolchain as
# hello is (with the OPTIONs, compile and link, on top of what the
# toolchain does itself) is what LINK names, as readelf reads it, or the
# configure stops:
#   static-pie  ELF type DYN, with no program interpreter and no library
#   static      ELF type EXEC, with no program interpreter and no library
# The release tools hold each binary to the same rule (link_problem in
# tools/hello_release/binaries.py), which the suite's Release.LinkedAsAsked
# runs. This copy is CMake's own: the configure runs before, and without,
# Python.
function(hello_check_link link)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/hello-link-check)
  file(WRITE ${dir}/probe.cpp "#include <stdio.h>\nint main() { return puts(\"\") < 0; }\n")
  try_compile(linked ${dir}/build SOURCES ${dir}/probe.cpp COMPILE_DEFINITIONS ${ARGN}
              LINK_OPTIONS ${ARGN} COPY_FILE ${dir}/probe OUTPUT_VARIABLE log)
  if(HELLO_TARGET)
    set(asked "its row of targets.tsv, line ${HELLO_TARGET_${HELLO_TARGET}_line}, says ${link}")
  else()
    set(asked "HELLO_STATIC_PIE asks for ${link}")
  endif()
  if(NOT linked)
    file(WRITE ${dir}/log "${log}")
    message(FATAL_ERROR "This toolchain cannot link a program as ${asked} (for glibc's static "
                        "PIE, libc6-dev's rcrt1.o is needed; configure with -DHELLO_STATIC_PIE=OFF "
                        "for the usual link): see ${dir}/log")
  endif()

  if(CMAKE_READELF)
    set(readelf ${CMAKE_READELF})
  else()
    find_program(HELLO_READELF readelf)
    set(readelf ${HELLO_READELF})
  endif()
  execute_process(COMMAND ${readelf} -hldW ${dir}/probe OUTPUT_VARIABLE read RESULT_VARIABLE failed
                  ERROR_QUIET)
  if(failed OR NOT read MATCHES "Type:[ \t]+([A-Z]+)")
    message(FATAL_ERROR "readelf cannot read the program this toolchain links (Debian: apt-get "
                        "install binutils)")
  endif()
  set(type ${CMAKE_MATCH_1})
  set(problem)
  if(read MATCHES "Requesting program interpreter: ([^]\n]*)")
    set(problem "a dynamic binary, which asks for the program interpreter ${CMAKE_MATCH_1}")
  elseif(read MATCHES "\\(NEEDED\\)")
    set(problem "a binary that needs shared libraries")
  elseif(link STREQUAL "static-pie" AND NOT type STREQUAL "DYN")
    set(problem "a binary at a fixed address (ELF type ${type}), not a position-independent one")
  elseif(link STREQUAL "static" AND NOT type STREQUAL "EXEC")
    set(problem "a position-independent binary (ELF type ${type}), not one at a fixed address")
  endif()
  if(problem)
    # The toolchain's own word on what to change, where it has one.
    list(JOIN HELLO_LINK_HINT "" hint)
    message(FATAL_ERROR "This toolchain links ${problem}, where ${asked}. ${hint}")
  endif()
endfunction()
