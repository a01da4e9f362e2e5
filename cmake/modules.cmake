# Every source file logs and records errors under its own module name: the
# file's base name without extension ("file_get_key_value"). The name is
# handed to the compiler per file so that log lines and the error record carry
# it without any table to keep in sync.
function(vumo_module_names target)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_src IN LISTS _srcs)
    get_filename_component(_name ${_src} NAME_WE)
    set_property(SOURCE ${_src} APPEND PROPERTY COMPILE_DEFINITIONS "VMODULE=\"${_name}\"")
  endforeach()
endfunction()

# One static library per subsystem, built from every .cpp of its directory,
# so that adding an operation is adding a file.
function(vumo_subsystem_library target dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  vumo_module_names(${target})
endfunction()
