# Small helpers so every folder declares its target the same way.
#
#   tolvane_library(NAME SOURCES a.cc b.cc DEPS other_target ...)   static library, headers beside it
#     In the default build (`Check`, top-level CMakeLists.txt) a library compiles at -Og unless SPEED: its code
#     is on a measured hot path (the format layers, the pipeline, the controller's records and client,
#     logging, the runtime), at -O2. The rest spends its time waiting on files, sockets and processes, where
#     -O2 buys nothing a test sees and costs a third more compile time than -O1, and -O1 a sixth more than
#     -Og, which keeps the plain optimisations and compiles no slower than -O0. Every other build type
#     compiles every library at its own optimisation (Release -O3, RelWithDebInfo -O2, Debug none).
#   tolvane_test(NAME SOURCES t.cc DEPS lib ...)                    GoogleTest cases registered with CTest, at -O0,
#     compiled into the program of their part of the tree (below)
#     RESOURCE_LOCK name: its cases never run beside another test holding the same name (ctest -j)
#
# Both compile their sources as unity batches (several .cc files in one translation unit), so the heavy
# headers and the coroutine and Asio templates every source instantiates are compiled once a batch, not
# once a source. A target whose sources reuse a name at file scope passes NO_UNITY.
#
# A library's public include root is the repository root, so headers are included by path:
#   #include "libs/base/error.h"

# The largest unity batch of a library and of a test program. A batch's headers cost about as much as its
# code, so fewer, larger batches cost less in all. Every test program of the tree fits one batch of 40: its
# tests share the GoogleTest, runtime and fixture code a batch instantiates, and the largest (tests_feat,
# 17 sources; tests_main, 21) take about 45 s and 2 GB at -O0. An edited test recompiles its whole batch.
set(TOLVANE_LIBRARY_BATCH 16 CACHE STRING "Sources in a library's largest unity batch")
set(TOLVANE_TEST_BATCH 40 CACHE STRING "Sources in a test program's largest unity batch")

# A target's unity batches are as even as the largest batch allows: 17 sources at most 16 a batch make
# two batches of 9 and 8, not one of 16 and one that pays the whole header cost for a single source.
function(_tolvane_unity name skip largest)
  if(skip)
    return()
  endif()
  get_target_property(sources ${name} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
  list(LENGTH sources count)
  if(count LESS 1)
    set(count 1)
  endif()
  math(EXPR batches "(${count} + ${largest} - 1) / ${largest}")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  # g++ holds a type defined in a file that is not the one compiled to the rule for headers: a class in a
  # named namespace may not hold a file-local type, since another unit could define the class again.
  # In a batch every source is such a file, and g++ 12 also applies the rule to the frames it makes for
  # coroutines, so every coroutine that keeps a lambda or a file-local value across an await was
  # reported; a source compiled alone is not. The rule still holds for the targets built source by source
  # (the programs, the tools, NO_UNITY), which include the headers too.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# A helper program the program starts from its file beside its own (build/bin). Test and benchmark
# programs live in folders of their own: a link there stands for the installed one. The target
# `<program>_links` makes the links.
function(tolvane_helper_program_links program)
  set(links)
  foreach(dir tests bench)
    set(link ${CMAKE_BINARY_DIR}/${dir}/${program})
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${dir}
      COMMAND ${CMAKE_COMMAND} -E create_symlink ../bin/${program} ${link}
      VERBATIM)
    list(APPEND links ${link})
  endforeach()
  add_custom_target(${program}_links ALL DEPENDS ${links})
endfunction()

function(tolvane_library name)
  cmake_parse_arguments(A "NO_UNITY;SPEED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  _tolvane_unity(${name} "${A_NO_UNITY}" ${TOLVANE_LIBRARY_BATCH})
  if(NOT A_SPEED)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Check>:-Og>)
  endif()
endfunction()

# Test sources at -O0: they run briefly and are compiled often, while the libraries they test keep theirs.
# A test program declared with add_executable (its own main or its own CTest command) calls this too,
# which also gives it its own folders (below).
#
# Their compiles also share a Ninja pool, one per 4.5 GB of memory and never fewer than two: a test batch
# of 40 sources at -O0 peaks at up to 2.0 GB, and the batches can all start at once, so a job for every
# core (15 on a 23 GB machine) could take the whole memory (22.3 GB for the 15 largest units). Five of them
# beside the largest library units come to 19.2 GB at the worst (the peaks of each compile of a whole
# build, under /usr/bin/time). Two-core builds never wait for the pool.
cmake_host_system_information(RESULT _tolvane_memory QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _tolvane_test_compiles "${_tolvane_memory} / 4608")
if(_tolvane_test_compiles LESS 2)
  set(_tolvane_test_compiles 2)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tolvane_test_compile=${_tolvane_test_compiles})

function(tolvane_test_optimization name)
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  set_property(TARGET ${name} PROPERTY JOB_POOL_COMPILE tolvane_test_compile)
  # Every test program runs in folders of its own and gets its environment back after each test
  # (libs/test-support/own-environment.h), whatever the caller's environment holds.
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${name} PRIVATE tolvane_test_environment)
  endif()
endfunction()

# Test programs are grouped: the tests of one part of the tree (src/config, src/feat, platform, …) are
# compiled as one program, in unity batches that span the folders, since each translation unit of a test
# program spends most of its time on the headers and the Asio, JSON and GoogleTest templates every test
# instantiates, and a batch of eight sources costs little more than one. The tests keep their names, and
# CTest runs each case in a process of its own as before; the name given to tolvane_test stays a target
# (building the group's program), so add_dependencies on it still works.
# Tests with a RESOURCE_LOCK are grouped with the tests of the whole tree that hold the same lock, and tests
# with a TIMEOUT with those of their part that have the same, so CTest schedules their cases as before (a
# lock's program takes the longest time limit of its tests). A test program stays alone with ALONE (its
# target is used as a program: compile definitions, $<TARGET_FILE:…>; or its sources reuse file-scope names
# of another test's) or NO_UNITY.
set_property(GLOBAL PROPERTY TOLVANE_TEST_GROUPS "")

function(_tolvane_test_group_of out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" ";" parts "${rel}")
  list(GET parts 0 area)
  list(LENGTH parts n)
  if(area STREQUAL "src" AND n GREATER 1)
    list(GET parts 1 sub)
    set(area "${sub}")
  endif()
  string(REPLACE "-" "_" area "${area}")
  set(${out} "tests_${area}" PARENT_SCOPE)
endfunction()

function(_tolvane_test_register name)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE tolvane_test_paths GTest::gmock GTest::gtest_main)
  tolvane_test_optimization(${name})
  # The tree folders come from tolvane_test_paths at run time, not as literals, so a test's objects do
  # not depend on where the checkout lies.
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/libs/test-support/test-paths.h)
  target_compile_definitions(${name} PRIVATE
    "TOLVANE_SOURCE_DIR=::tolvane::test_support::source_dir()"
    "TOLVANE_BINARY_DIR=::tolvane::test_support::binary_dir()")
endfunction()

function(_tolvane_test_discover name timeout lock)
  if(NOT timeout)
    set(timeout 120)
  endif()
  # No test reaches the desktop's real settings: GSettings keeps nothing unless a test points it at a
  # backend of its own (a keyfile in its own folder, dconf on a private bus).
  set(_properties TIMEOUT ${timeout} ENVIRONMENT GSETTINGS_BACKEND=memory)
  if(lock)
    list(APPEND _properties RESOURCE_LOCK ${lock})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${_properties})
endfunction()

function(tolvane_test name)
  cmake_parse_arguments(A "NO_UNITY;ALONE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  if(A_NO_UNITY OR A_ALONE)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    _tolvane_test_register(${name})
    _tolvane_unity(${name} "${A_NO_UNITY}" ${TOLVANE_TEST_BATCH})
    _tolvane_test_discover(${name} "${A_TIMEOUT}" "${A_RESOURCE_LOCK}")
    return()
  endif()
  # Cases that CTest schedules apart form a program of their own: those holding a lock one program for
  # the whole tree (they never run beside each other anyway), with the longest time limit of them; those
  # with a longer time limit one for their part.
  if(A_RESOURCE_LOCK)
    string(REPLACE "-" "_" lock "${A_RESOURCE_LOCK}")
    set(group "tests_${lock}")
  else()
    _tolvane_test_group_of(group ${CMAKE_CURRENT_SOURCE_DIR})
    if(A_TIMEOUT)
      string(APPEND group "_${A_TIMEOUT}s")
    endif()
  endif()
  set(timeout 120)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  get_property(longest GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_TIMEOUT)
  if(NOT longest OR timeout GREATER longest)
    set_property(GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_TIMEOUT "${timeout}")
  endif()
  set_property(GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_LOCK "${A_RESOURCE_LOCK}")
  set(sources "")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${abs})
  endforeach()
  add_custom_target(${name})
  get_property(groups GLOBAL PROPERTY TOLVANE_TEST_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_GROUPS ${group})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_GROUP_${group}_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_GROUP_${group}_DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_GROUP_${group}_MEMBERS ${name})
endfunction()

# Called once, after every folder is added: one program for each group, holding its members' sources
# and libraries, with the helpers its members depend on.
function(tolvane_test_groups)
  get_property(groups GLOBAL PROPERTY TOLVANE_TEST_GROUPS)
  foreach(group IN LISTS groups)
    get_property(sources GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_SOURCES)
    get_property(deps GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_DEPS)
    get_property(members GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_MEMBERS)
    get_property(timeout GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_TIMEOUT)
    get_property(lock GLOBAL PROPERTY TOLVANE_TEST_GROUP_${group}_LOCK)
    # Shared fixtures are listed by each test that uses them: compiled once here.
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES deps)
    add_executable(${group} ${sources})
    target_link_libraries(${group} PRIVATE ${deps})
    _tolvane_test_register(${group})
    _tolvane_unity(${group} OFF ${TOLVANE_TEST_BATCH})
    foreach(member IN LISTS members)
      get_target_property(helpers ${member} MANUALLY_ADDED_DEPENDENCIES)
      if(helpers)
        add_dependencies(${group} ${helpers})
      endif()
      add_dependencies(${member} ${group})
    endforeach()
    _tolvane_test_discover(${group} "${timeout}" "${lock}")
  endforeach()
endfunction()

include(GoogleTest)
