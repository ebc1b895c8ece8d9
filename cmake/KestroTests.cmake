# kestro_gtest_cases(TARGET ...): registers a GoogleTest binary's cases with CTest, a few dozen
# to a process instead of one process each (a sanitizer binary's start costs one to three
# seconds, which over a thousand cases was most of CTest's time). CTest still lists and reports
# every case under its own name, with its part of the log when it fails:
#
#   TARGET[k/n]       runs the k-th group of cases (tests/runner/run-cases run): one process,
#                     and a new one for the rest after a case that ends it (crash, time-out)
#   Suite.Case        one case's verdict, read from what that run wrote; it requires the group's
#                     run as a fixture, so that `ctest -R Suite.Case` runs the group first
#   TARGET[k/n] exit  the processes' own verdict: their exit status, a leak found at the exit
#
# A case that leaks fails by name (a LeakSanitizer check follows each case). The binary links
# kestro_test_main (tests/runner/main.cpp) instead of gtest_main.
#
#   LABELS l          the label of every test of the binary
#   TIMEOUT s         the limit of one case (default 120), kept by the binary's main
#   PROCESSORS p      what one process of the binary occupies (default 1)
#   COST c            the groups' COST: CTest starts the costliest first (default none)
#   RESOURCE_LOCK r   the groups' RESOURCE_LOCK: no two tests that name r run at once
#   GROUP_SIZE n      cases per process (default 40); whole suites stay together where they fit
#   ISOLATE p...      cases that need a process of their own (GoogleTest patterns, Suite.*)
#   FILTER f          only the cases this GoogleTest filter selects
#   NAME n            the name of the groups when a binary is registered more than once
#   DETACHED          not among this directory's tests: NAME.cases/include.cmake in the current
#                     binary folder registers them, for a CTest file of their own to include
#
# The binary's CROSSCOMPILING_EMULATOR, if it has one, runs the listing and every process.

set(KESTRO_TEST_RUNNER_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/runner)
get_filename_component(KESTRO_TEST_RUNNER_DIR ${KESTRO_TEST_RUNNER_DIR} ABSOLUTE)
set(KESTRO_TEST_DISCOVER ${CMAKE_CURRENT_LIST_DIR}/KestroTestsDiscover.cmake)

function(kestro_test_main target)
  if(NOT TARGET kestro_test_main)
    add_library(kestro_test_main STATIC ${KESTRO_TEST_RUNNER_DIR}/main.cpp)
    target_link_libraries(kestro_test_main PUBLIC GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE kestro_test_main)
endfunction()

function(kestro_gtest_cases target)
  cmake_parse_arguments(T "DETACHED" "TIMEOUT;PROCESSORS;GROUP_SIZE;FILTER;NAME;COST;RESOURCE_LOCK"
                        "LABELS;ISOLATE" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  if(NOT T_GROUP_SIZE)
    set(T_GROUP_SIZE 40)
  endif()
  if(NOT T_NAME)
    set(T_NAME ${target})
  endif()
  get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
  if(NOT emulator)
    set(emulator "")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.cases)
  set(params ${dir}/params.cmake)
  set(tests_file ${dir}/tests.cmake)
  set(include_file ${dir}/include.cmake)
  file(GENERATE OUTPUT ${params} CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
set(emulator [==[${emulator}]==])
set(name [==[${T_NAME}]==])
set(dir [==[${dir}]==])
set(tests_file [==[${tests_file}]==])
set(workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(runner [==[${KESTRO_TEST_RUNNER_DIR}/run-cases]==])
set(labels [==[${T_LABELS}]==])
set(timeout [==[${T_TIMEOUT}]==])
set(processors [==[${T_PROCESSORS}]==])
set(group_size [==[${T_GROUP_SIZE}]==])
set(isolate [==[${T_ISOLATE}]==])
set(filter [==[${T_FILTER}]==])
set(cost [==[${T_COST}]==])
set(resource_lock [==[${T_RESOURCE_LOCK}]==])
")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND} -D PARAMS=${params} -P ${KESTRO_TEST_DISCOVER}
    VERBATIM)
  # The build lists the cases after each link; CTest lists them again when the listing is older
  # than the way it is made (a changed registration or discovery script leaves the binary be).
  file(WRITE ${include_file}
"if(EXISTS [==[${tests_file}]==] AND (
     [==[${params}]==] IS_NEWER_THAN [==[${tests_file}]==] OR
     [==[${KESTRO_TEST_DISCOVER}]==] IS_NEWER_THAN [==[${tests_file}]==]))
  set(PARAMS [==[${params}]==])
  include([==[${KESTRO_TEST_DISCOVER}]==])
endif()
if(EXISTS [==[${tests_file}]==])
  include([==[${tests_file}]==])
else()
  add_test([==[${T_NAME}_NOT_BUILT]==] [==[${T_NAME}_NOT_BUILT]==])
endif()
")
  if(NOT T_DETACHED)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()
