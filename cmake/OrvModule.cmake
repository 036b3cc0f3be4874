# orv_module(<target> DIRS <dir>... [SOURCES <file>...] [EXCLUDE <file>...] [DEPS <target>...]
#            [PUBLIC_INCLUDE <dir>...] [SHARED])
# One library per module. Sources are every .cpp/.c below the given folders (re-globbed on build),
# so adding a file needs no edit here, plus the SOURCES named, less the EXCLUDE named (files that
# another library builds). A module without sources yet is an INTERFACE library.
function(orv_module name)
  cmake_parse_arguments(M "SHARED;QT" "" "DIRS;SOURCES;EXCLUDE;DEPS;PUBLIC_INCLUDE" ${ARGN})
  set(srcs ${M_SOURCES})
  foreach(d IN LISTS M_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(M_EXCLUDE AND srcs)
    list(REMOVE_ITEM srcs ${M_EXCLUDE})
  endif()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${M_PUBLIC_INCLUDE})
    if(M_DEPS)
      target_link_libraries(${name} INTERFACE ${M_DEPS})
    endif()
    return()
  endif()
  if(M_SHARED)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${M_PUBLIC_INCLUDE})
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# orv_gtest(<target> DIRS <dir>... DEPS <target>...): one GoogleTest program for a test folder.
function(orv_gtest name)
  cmake_parse_arguments(T "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS T_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ORV_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# orv_include_root(<var> <folder>): an include root that holds only a link to <folder> of the
# source tree, so that a module spells its own headers "<folder>/..." without seeing the rest of
# the tree (the private folders of the modules below it) through the source root.
function(orv_include_root var folder)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  set(${var} ${root} PARENT_SCOPE)
endfunction()
