# hello_harden(TARGET): the compiler and linker hardening that distributions
# ship with, each flag used only where this toolchain takes it.
include(CheckCXXSourceCompiles)

# Whether a program that needs what the flags bring (a canary for its array,
# a checked copy) compiles and links with them, without a word about them.
function(hello_check_flags var)
  list(JOIN ARGN " " CMAKE_REQUIRED_FLAGS)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${ARGN})
  check_cxx_source_compiles([[
#include <string.h>
int main(int argc, char** argv)
{
    char copy[8192];
    strncpy(copy, argv[0], sizeof copy - 1);
    return copy[argc % 8] == 0;
}]] ${var} FAIL_REGEX "[Uu]nrecognized|[Uu]nknown|not supported|ignored|ignoring")
endfunction()

function(hello_harden target)
  # Compile flags, also given to the link, which brings what some need (the
  # stack protector's library on Windows). Flags that one needs another
  # with are joined by "\;".
  set(compile_flags -fstack-protector-strong "-Wformat=2\;-Werror=format-security")
  # Windows probes every frame larger than a page on its own, and mingw-w64's
  # gcc 12 fails on -fstack-clash-protection with SEH unwinding.
  if(NOT WIN32)
    list(APPEND compile_flags -fstack-clash-protection)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND compile_flags -fcf-protection=full)
  endif()
  foreach(flags IN LISTS compile_flags)
    string(MAKE_C_IDENTIFIER "HELLO_ACCEPTS_${flags}" accepted)
    hello_check_flags(${accepted} ${flags})
    if(${accepted})
      target_compile_options(${target} PRIVATE ${flags})
      target_link_options(${target} PRIVATE ${flags})
    endif()
  endforeach()

  foreach(flags -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
    string(MAKE_C_IDENTIFIER "HELLO_ACCEPTS_${flags}" accepted)
    hello_check_flags(${accepted} ${flags})
    if(${accepted})
      target_link_options(${target} PRIVATE ${flags})
    endif()
  endforeach()

  target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS)

  # _FORTIFY_SOURCE needs the optimizer, and clashes with AddressSanitizer's
  # own checks of the same calls. Level 3 needs __builtin_dynamic_object_size.
  if(NOT HELLO_SANITIZE)
    check_cxx_source_compiles(
      "int main(int, char** argv) { return static_cast<int>(__builtin_dynamic_object_size(argv[0], 0)); }"
      HELLO_HAS_DYNAMIC_OBJECT_SIZE)
    if(HELLO_HAS_DYNAMIC_OBJECT_SIZE)
      set(level 3)
    else()
      set(level 2)
    endif()
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}>)
  endif()
endfunction()
