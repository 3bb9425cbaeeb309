# hello_harden(TARGET): the compiler and linker hardening that distributions
# ship with, each flag used only where this toolchain takes it.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

function(hello_harden target)
  set(flags -fstack-protector-strong -fstack-clash-protection -Wformat=2 -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND flags -fcf-protection=full)
  endif()
  foreach(flag IN LISTS flags)
    string(MAKE_C_IDENTIFIER "HELLO_CXX_ACCEPTS${flag}" accepted)
    check_cxx_compiler_flag(${flag} ${accepted})
    if(${accepted})
      target_compile_options(${target} PRIVATE ${flag})
    endif()
  endforeach()

  foreach(flag -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
    string(MAKE_C_IDENTIFIER "HELLO_LINKER_ACCEPTS${flag}" accepted)
    check_linker_flag(CXX ${flag} ${accepted})
    if(${accepted})
      target_link_options(${target} PRIVATE ${flag})
    endif()
  endforeach()

  target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS)

  # _FORTIFY_SOURCE needs the optimizer, and clashes with AddressSanitizer's
  # own checks of the same calls. Level 3 needs __builtin_dynamic_object_size.
  if(NOT HELLO_SANITIZE)
    check_cxx_source_compiles(
      "int main(int, char** argv) { return static_cast<int>(__builtin_dynamic_object_size(argv[0], 0)); }"
      HELLO_CXX_HAS_DYNAMIC_OBJECT_SIZE)
    if(HELLO_CXX_HAS_DYNAMIC_OBJECT_SIZE)
      set(level 3)
    else()
      set(level 2)
    endif()
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}>)
  endif()
endfunction()
