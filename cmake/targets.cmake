# targets.tsv, read and checked: the one reader of the table. The toolchain
# files, the build and the test suite include this file and call
# hello_read_targets(); the tools in other languages (the release tools,
# .ci/run) run it as a script, `cmake -P cmake/targets.cmake`, which prints
# the rows, one a line, their columns separated by a tab. A row that breaks
# the table's rules stops either in one line, "targets.tsv:LINE: what is
# wrong".

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(HELLO_TARGETS_FILE ${CMAKE_CURRENT_LIST_DIR}/../targets.tsv)
set(HELLO_TARGET_COLUMNS name preset kind processor triple debian runtime link emulator archive
                         packages)

# The values the table documents for the columns that take a fixed set.
set(HELLO_TARGET_kind_VALUES release asan msan)
set(HELLO_TARGET_runtime_VALUES glibc musl msvcrt ucrt)
set(HELLO_TARGET_link_VALUES static-pie static dynamic)
set(HELLO_TARGET_archive_VALUES tar.gz zip -)

# Stops on a line of targets.tsv, saying what is wrong in the words given.
# The blank in front keeps CMake from folding the line.
function(hello_targets_error line)
  list(JOIN ARGN "" what)
  # A ";" of the row goes through the join as its stand-in.
  string(REPLACE "@semicolon@" ";" what "${what}")
  message(FATAL_ERROR " targets.tsv:${line}: ${what}")
endfunction()

# hello_read_targets(): HELLO_TARGETS, the rows' names in the table's order,
# and HELLO_TARGET_<NAME>_<COLUMN> for each row and column (packages as a
# list), plus HELLO_TARGET_<NAME>_line, the row's line in the file.
function(hello_read_targets)
  if(NOT EXISTS "${HELLO_TARGETS_FILE}" OR IS_DIRECTORY "${HELLO_TARGETS_FILE}"
     OR IS_SYMLINK "${HELLO_TARGETS_FILE}")
    message(FATAL_ERROR " targets.tsv: not a regular file (${HELLO_TARGETS_FILE})")
  endif()
  file(READ "${HELLO_TARGETS_FILE}" content)
  # CMake's lists split at ";" and keep "[...]" whole, so these stand for
  # themselves under names of their own until the line is split. No column
  # takes an "@", so no row holds a name by chance.
  string(REPLACE ";" "@semicolon@" content "${content}")
  string(REPLACE "[" "@open@" content "${content}")
  string(REPLACE "]" "@close@" content "${content}")
  string(REPLACE "\\" "@backslash@" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  # Blanks and tabs separate the columns; any other control character (a CR
  # of another system's line ends) is in none.
  string(ASCII 1 2 3 4 5 6 7 8 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
         controls)
  # Debian's name of the builder's own processor, where dpkg is there: a
  # package without :ARCH is of that one.
  set(builder "")
  find_program(HELLO_DPKG dpkg)
  mark_as_advanced(HELLO_DPKG)
  if(HELLO_DPKG)
    execute_process(COMMAND ${HELLO_DPKG} --print-architecture OUTPUT_VARIABLE builder
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(names)
  set(presets)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^#" OR line MATCHES "^[ \t]*$")
      continue()
    endif()
    string(REGEX MATCH "@(semicolon|open|close|backslash)@" stand_in "${line}")
    if(stand_in)
      string(REPLACE "@semicolon@" "'@semicolon@'" character "${stand_in}")
      string(REPLACE "@open@" "'['" character "${character}")
      string(REPLACE "@close@" "']'" character "${character}")
      string(REPLACE "@backslash@" "'\\'" character "${character}")
      hello_targets_error(${number} "holds ${character}, which no column takes")
    endif()
    if(line MATCHES "[${controls}]")
      hello_targets_error(${number} "holds a control character, which no column takes")
    endif()
    string(REGEX REPLACE "[ \t]+" ";" row "${line}")
    string(REGEX REPLACE "^;|;$" "" row "${row}")
    list(LENGTH row count)
    list(LENGTH HELLO_TARGET_COLUMNS wanted)
    if(NOT count EQUAL wanted)
      list(JOIN HELLO_TARGET_COLUMNS " " columns)
      hello_targets_error(${number} "${count} columns, not ${wanted} (${columns})")
    endif()
    foreach(column IN LISTS HELLO_TARGET_COLUMNS)
      list(POP_FRONT row ${column})
    endforeach()
    hello_check_target_row(${number})
    if(name IN_LIST names)
      hello_targets_error(${number} "the name ${name} is another row's too")
    endif()
    if(preset IN_LIST presets)
      hello_targets_error(${number} "the preset ${preset} is another row's too")
    endif()
    list(APPEND names ${name})
    list(APPEND presets ${preset})
    foreach(column IN LISTS HELLO_TARGET_COLUMNS)
      set(HELLO_TARGET_${name}_${column} "${${column}}" PARENT_SCOPE)
    endforeach()
    string(REPLACE "," ";" packages "${packages}")
    set(HELLO_TARGET_${name}_packages "${packages}" PARENT_SCOPE)
    set(HELLO_TARGET_${name}_line ${number} PARENT_SCOPE)
  endforeach()
  set(HELLO_TARGETS ${names} PARENT_SCOPE)
endfunction()

# The rules of one row, whose columns are variables of the caller's. Every
# column is a word that is safe in a path, a shell word and a regular
# expression; those with a documented set of values take one of them.
macro(hello_check_target_row number)
  foreach(column IN ITEMS name preset processor triple debian)
    if(NOT "${${column}}" MATCHES "^[A-Za-z0-9][A-Za-z0-9_.+-]*$")
      hello_targets_error(${number} "${column} '${${column}}' is not a word of letters, digits "
                                    "and _ . + - (after the first)")
    endif()
  endforeach()
  foreach(column IN ITEMS kind runtime link archive)
    if(NOT "${${column}}" IN_LIST HELLO_TARGET_${column}_VALUES)
      list(JOIN HELLO_TARGET_${column}_VALUES ", " values)
      hello_targets_error(${number} "${column} '${${column}}' is none of ${values}")
    endif()
  endforeach()
  if(NOT emulator MATCHES "^(-|wine64|qemu-[a-z0-9_]+-static)$")
    hello_targets_error(${number} "emulator '${emulator}' is none of qemu-PROCESSOR-static, "
                                  "wine64, -")
  endif()
  if(kind STREQUAL "release" AND archive STREQUAL "-")
    hello_targets_error(${number} "a release row needs its archive: tar.gz or zip, not -")
  endif()
  if(NOT kind STREQUAL "release" AND NOT archive STREQUAL "-")
    hello_targets_error(${number} "only a release row has an archive: ${kind}'s is -")
  endif()
  if(NOT packages MATCHES "^[a-z0-9][a-z0-9+.-]*(:[a-z0-9]+)?(,[a-z0-9][a-z0-9+.-]*(:[a-z0-9]+)?)*$")
    hello_targets_error(${number} "packages '${packages}' is not Debian's package names "
                                  "(NAME or NAME:ARCH), with commas")
  endif()
  # The columns that name the processor agree: GNU's word is the triple's
  # first, and a package of another architecture is the row's own.
  string(REGEX MATCH "^[^-]+" first_word "${triple}")
  if(NOT processor STREQUAL first_word)
    hello_targets_error(${number} "processor '${processor}' is not the first word of its triple "
                                  "'${triple}', '${first_word}'")
  endif()
  string(REGEX MATCHALL ":[a-z0-9]+" qualifiers "${packages}")
  foreach(qualifier IN LISTS qualifiers)
    if(NOT qualifier STREQUAL ":${debian}")
      hello_targets_error(${number} "packages '${packages}' names the architecture "
                                    "'${qualifier}', where the row's debian is '${debian}'")
    endif()
  endforeach()
  # A musl row carries the musl of its own processor, which its toolchain
  # takes and its build record names: musl-dev:DEBIAN, or plain musl-dev
  # where DEBIAN is the builder's own.
  if(runtime STREQUAL "musl")
    set(own_musl "musl-dev:${debian}")
    if(debian STREQUAL builder)
      set(own_musl "musl-dev")
    endif()
    # Without dpkg the builder's own is not known: either form is taken.
    if(builder STREQUAL "" AND ",${packages}," MATCHES ",musl-dev,")
      set(own_musl "musl-dev")
    endif()
    if(NOT ",${packages}," MATCHES ",${own_musl},")
      hello_targets_error(${number} "packages '${packages}' lacks ${own_musl}, the musl of the "
                                    "row's own processor (debian '${debian}'), which a musl row "
                                    "is built against")
    endif()
  endif()
endmacro()

# hello_target_of_preset(VAR PRESET): the name of the row whose preset is
# PRESET, or empty.
function(hello_target_of_preset var preset)
  set(found "")
  foreach(name IN LISTS HELLO_TARGETS)
    if(HELLO_TARGET_${name}_preset STREQUAL preset)
      set(found ${name})
    endif()
  endforeach()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  hello_read_targets()
  set(text "")
  foreach(name IN LISTS HELLO_TARGETS)
    set(fields)
    foreach(column IN LISTS HELLO_TARGET_COLUMNS)
      list(JOIN HELLO_TARGET_${name}_${column} "," value)
      list(APPEND fields "${value}")
    endforeach()
    list(JOIN fields "\t" row)
    string(APPEND text "${row}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${text}")
endif()
