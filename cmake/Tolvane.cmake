# Small helpers so every folder declares its target the same way.
#
#   tolvane_library(NAME SOURCES a.cc b.cc DEPS other_target ...)   static library, headers beside it, at -O1
#     SPEED: its code is on a measured hot path (the format layers, the pipeline, the controller's records and
#     client, logging, the runtime): at -O2. The rest spends its time waiting on files, sockets and processes,
#     where -O2 buys nothing a user sees and costs a third more compile time than -O1.
#   tolvane_test(NAME SOURCES t.cc DEPS lib ...)                    GoogleTest binary registered with CTest, at -O0
#     RESOURCE_LOCK name: its cases never run beside another test holding the same name (ctest -j)
#
# Both compile their sources as unity batches (several .cc files in one translation unit), so the heavy
# headers and the coroutine and Asio templates every source instantiates are compiled once a batch, not
# once a source. A target whose sources reuse a name at file scope passes NO_UNITY.
#
# A library's public include root is the repository root, so headers are included by path:
#   #include "libs/base/error.h"

function(_tolvane_unity name skip)
  if(NOT skip)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

function(tolvane_library name)
  cmake_parse_arguments(A "NO_UNITY;SPEED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  _tolvane_unity(${name} ${A_NO_UNITY})
  if(NOT A_SPEED)
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
endfunction()

# Test sources at -O0: they run briefly and are compiled often, while the libraries they test keep theirs.
# A test program declared with add_executable (its own main or its own CTest command) calls this too.
function(tolvane_test_optimization name)
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
endfunction()

function(tolvane_test name)
  cmake_parse_arguments(A "NO_UNITY" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} tolvane_test_paths GTest::gmock GTest::gtest_main)
  _tolvane_unity(${name} ${A_NO_UNITY})
  tolvane_test_optimization(${name})
  # The tree folders come from tolvane_test_paths at run time, not as literals, so a test's objects do
  # not depend on where the checkout lies.
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/libs/test-support/test-paths.h)
  target_compile_definitions(${name} PRIVATE
    "TOLVANE_SOURCE_DIR=::tolvane::test_support::source_dir()"
    "TOLVANE_BINARY_DIR=::tolvane::test_support::binary_dir()")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # No test reaches the desktop's real settings: GSettings keeps nothing unless a test points it at a
  # backend of its own (a keyfile in its own folder, dconf on a private bus).
  set(_properties TIMEOUT ${A_TIMEOUT} ENVIRONMENT GSETTINGS_BACKEND=memory)
  if(A_RESOURCE_LOCK)
    list(APPEND _properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${_properties})
endfunction()

include(GoogleTest)
