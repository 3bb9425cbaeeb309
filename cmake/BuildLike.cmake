# hello_build_like(NAME MODEL): NAME is compiled and linked as MODEL is,
# with the same options, definitions, features and kind of code.
function(hello_build_like name model)
  foreach(property IN ITEMS COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FEATURES LINK_OPTIONS
                            POSITION_INDEPENDENT_CODE CXX_EXTENSIONS)
    get_target_property(value ${model} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${name} PROPERTY ${property} "${value}")
    endif()
  endforeach()
endfunction()
