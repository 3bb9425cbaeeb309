# hello_lines(VAR FILE): the lines of FILE as a list, one item a line, so
# that item N is line N as an editor numbers it. file(STRINGS) is not used
# for this: it joins a line that holds an unbalanced [ with the lines after
# it, since CMake's lists keep [...] whole, and it splits lines at some
# bytes. Here a ; [ ] or \ of a line stands in the list for itself as
# @semicolon@, @open@, @close@ or @backslash@ (no doc holds those words);
# hello_line(VAR ITEM) gives the line back as the file has it.
function(hello_lines var file)
  file(READ ${file} text)
  string(REPLACE "\\" "@backslash@" text "${text}")
  string(REPLACE ";" "@semicolon@" text "${text}")
  string(REPLACE "[" "@open@" text "${text}")
  string(REPLACE "]" "@close@" text "${text}")
  # A last line feed ends the last line; it does not begin another.
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

function(hello_line var item)
  string(REPLACE "@semicolon@" ";" item "${item}")
  string(REPLACE "@open@" "[" item "${item}")
  string(REPLACE "@close@" "]" item "${item}")
  string(REPLACE "@backslash@" "\\" item "${item}")
  set(${var} "${item}" PARENT_SCOPE)
endfunction()
