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
  # Landing pads for indirect branches, and on ARM return addresses signed
  # with a pointer-authentication code.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    list(APPEND compile_flags -fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND compile_flags -mbranch-protection=standard)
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

# hello_hardening_controls(TARGET SOURCE): the negative controls of the
# checks of the hardened binary. Each is TARGET built again from SOURCE with
# one property taken away, by the flag that undoes it given last, so that
# the suite can show that each check fails on a binary that lacks its
# property. TARGET has no frame large enough to need stack-clash probes, so
# a program with a frame far larger than a page is built twice: with
# TARGET's flags, and without the probes. All go to hardening-controls/.
function(hello_hardening_controls target source)
  add_custom_target(hardening-controls)
  set(frame ${PROJECT_SOURCE_DIR}/tests/large_frame.cpp)
  hello_control(${target} ${target}-without-FullRelro ${source} "" "-Wl,-z,norelro,-z,lazy")
  hello_control(${target} ${target}-without-NoExecutableStack ${source} "" "-Wl,-z,execstack")
  hello_control(${target} ${target}-without-StackCanary ${source}
                "-fno-stack-protector" "-fno-stack-protector")
  hello_control(${target} ${target}-without-FortifiedCalls ${source}
                "SHELL:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0" "")
  hello_control(${target} large-frame ${frame} "" "")
  hello_control(${target} large-frame-without-StackClashProbes ${frame}
                "-fno-stack-clash-protection" "-fno-stack-clash-protection")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    set(no_pads -fcf-protection=none)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(no_pads -mbranch-protection=none)
  endif()
  # Where the processor has no landing pads the control is TARGET as it is,
  # and the check skips both.
  hello_control(${target} ${target}-without-LandingPads ${source} "${no_pads}" "${no_pads}")
endfunction()

# One control: NAME built from SOURCE as TARGET is, then with the compile
# and link flags given. A flag that repeats one of TARGET's is kept whole
# with SHELL:, where CMake would otherwise drop it as a duplicate.
function(hello_control target name source compile link)
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  hello_build_like(${name} ${target})
  target_compile_options(${name} PRIVATE ${compile})
  target_link_options(${name} PRIVATE ${link})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                           ${CMAKE_BINARY_DIR}/hardening-controls)
  # The linters read each source once: as the program, not as its controls.
  if(NOT name STREQUAL "large-frame")
    set_target_properties(${name} PROPERTIES EXPORT_COMPILE_COMMANDS OFF)
  endif()
  add_dependencies(hardening-controls ${name})
endfunction()
