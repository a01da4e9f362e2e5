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

# GoogleTest: Debian's packaged build natively; built from Debian's sources
# (/usr/src/googletest) for the armhf cross build.
macro(vumo_find_gtest)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(VUMO_GTEST gtest gmock gtest_main)
  else()
    find_package(GTest REQUIRED)
    set(VUMO_GTEST GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
endmacro()

# vumo_unit_test(NAME SOURCES src... [LIBS lib...])
# A GoogleTest executable with the syslog capture, linked with the product's
# libraries, registered with the label "unit" (no root needed).
function(vumo_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  vumo_module_names(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport updater_all ${VUMO_GTEST})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
