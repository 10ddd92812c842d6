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
#
# Precompiled headers (TOLVANE_PCH, on by default): the standard library, fmt, nlohmann::json, the coroutine
# part of Asio and, for tests, GoogleTest are parsed once per build into a few headers, and every batch of the
# libraries and tests loads one of them instead of parsing the same headers again; that parsing was the larger
# part of most batches' compile time. GCC takes a precompiled header only where the flags and the macros it
# depends on are the ones it was made with (under -Winvalid-pch it says so, then parses the headers as text),
# so each host is compiled as its users are: -O1 and PIC for the libraries, -O2 and PIC for the SPEED ones
# (g++ 12 crashes in its -O2 passes on a header made at -O1), -O0 and PIE for the tests; and the Asio and fmt
# macros are defined for every target (CMakeLists.txt).

function(_tolvane_unity name skip)
  if(NOT skip)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

set(_tolvane_pch_common
  <algorithm> <array> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility>
  <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)

# The two hosts, made once from the top-level CMakeLists.txt before any folder is added.
function(tolvane_pch_hosts)
  if(NOT TOLVANE_PCH)
    return()
  endif()
  foreach(host tolvane_pch_library tolvane_pch_speed)
    add_library(${host} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch-host.cc)
    target_link_libraries(${host} PRIVATE Boost::boost fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${host} PRIVATE ${_tolvane_pch_common})
  endforeach()
  target_compile_options(tolvane_pch_library PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)

  # Test programs are PIE, not PIC, and GCC refuses a header made with the other of the two.
  add_library(tolvane_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch-host.cc)
  set_target_properties(tolvane_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(tolvane_pch_test PRIVATE Boost::boost fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
  target_compile_options(tolvane_pch_test PRIVATE -fPIE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  _tolvane_test_definitions(tolvane_pch_test)
  # test-paths.h goes last and inside the header: a forced include ahead of it would keep GCC from using it.
  target_precompile_headers(tolvane_pch_test PRIVATE ${_tolvane_pch_common} <gtest/gtest.h>
    ${CMAKE_SOURCE_DIR}/libs/test-support/test-paths.h)
endfunction()

# Asio's error header defines its categories at namespace scope from functions compiled in tolvane_asio, so
# every object that loads the precompiled header refers to them.
function(_tolvane_pch_links name)
  if(TOLVANE_PCH)
    target_link_libraries(${name} PRIVATE tolvane_asio)
  endif()
endfunction()

function(_tolvane_test_definitions name)
  target_compile_definitions(${name} PRIVATE
    "TOLVANE_SOURCE_DIR=::tolvane::test_support::source_dir()"
    "TOLVANE_BINARY_DIR=::tolvane::test_support::binary_dir()")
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
  if(TOLVANE_PCH AND A_SPEED)
    target_precompile_headers(${name} REUSE_FROM tolvane_pch_speed)
  elseif(TOLVANE_PCH)
    target_precompile_headers(${name} REUSE_FROM tolvane_pch_library)
  endif()
  _tolvane_pch_links(${name})
endfunction()

function(tolvane_test name)
  cmake_parse_arguments(A "NO_UNITY" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} tolvane_test_paths GTest::gmock GTest::gtest_main)
  _tolvane_unity(${name} ${A_NO_UNITY})
  # Test sources at -O0: they run briefly and are compiled often, while the libraries they test keep theirs.
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  # The tree folders come from tolvane_test_paths at run time, not as literals, so a test's objects do
  # not depend on where the checkout lies. The precompiled header brings test-paths.h along.
  if(TOLVANE_PCH)
    target_precompile_headers(${name} REUSE_FROM tolvane_pch_test)
    _tolvane_pch_links(${name})
  else()
    target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/libs/test-support/test-paths.h)
  endif()
  _tolvane_test_definitions(${name})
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
