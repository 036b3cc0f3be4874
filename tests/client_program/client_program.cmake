# Tests that run the shipped client program through a Python script of the calling folder:
#
#   orv_client_program_test(<name> <script> [ARGS <arg>...] [PROPERTIES <property> <value>...])
#
# runs `python3 <script> <path of orvane> <arg>...`. Without the orvane target or a Python
# interpreter no test is added.
include_guard(GLOBAL)

function(orv_client_program_test name script)
  cmake_parse_arguments(T "" "" "ARGS;PROPERTIES" ${ARGN})
  if(NOT TARGET orvane)
    return()
  endif()
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} $<TARGET_FILE:orvane> ${T_ARGS})
  if(T_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()
