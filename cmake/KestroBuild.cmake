# Project-wide compiler settings: warnings, sanitizers, ccache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(-Wall -Wextra)
# The build has no warnings, and in CI a new one fails it. Headers of the installed libraries
# come in as system headers, whose warnings the compiler does not report.
if("$ENV{CI}")  # true, 1, yes or on, as CI services set it
  set(kestro_werror_default ON)
else()
  set(kestro_werror_default OFF)
endif()
option(KESTRO_WERROR "Fail the build on a warning in the project's own code" ${kestro_werror_default})
if(KESTRO_WERROR)
  add_compile_options(-Werror)
endif()

# libwebrtc (libtgowt) is built with debug checks on, and some class layouts
# depend on it: every translation unit must see the same setting.
add_compile_definitions(DCHECK_ALWAYS_ON)

# Asio and Beast compile their non-template code once, in libs/boost_src, instead of inline in
# every translation unit that includes them; every binary links that library (see the top
# CMakeLists.txt). Asio's deprecated interface is off everywhere, as a service's virtual table
# depends on it and every translation unit must agree.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION
                        BOOST_BEAST_SEPARATE_COMPILATION)
# The same for fmt's formatting core, which libfmt holds (see the header).
add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/fmt_once.hpp")

# lld links the large sanitizer binaries about twice as fast as GNU ld.
option(KESTRO_USE_LLD "Link with lld when it is installed" ON)
find_program(KESTRO_LLD ld.lld)
if(KESTRO_USE_LLD AND KESTRO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(KESTRO_SANITIZE "" CACHE STRING "Sanitizers: address, thread or empty")
if(KESTRO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTRO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KESTRO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown KESTRO_SANITIZE value: ${KESTRO_SANITIZE}")
endif()

# g++ collects its own garbage each time its heap has grown by a third since the last collection,
# which at the unity batches' size was 8-9 % of a batch's time. Collecting from 1 GB on, and only
# once the heap has doubled, took a batch 3-8 % less processor time for about 0.3-0.5 GB more
# memory (see the batch pool below); what it compiles is the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()

# kestro_test_code(TARGET): the target is test code (a test binary, a fixture library). Under
# ASan its memory accesses are checked by calls into the runtime instead of inline: the same
# checks, with a small fraction of the code for the compiler to generate (a test batch 9-15 %
# less processor time). The code under test keeps its inline checks, and so its speed.
function(kestro_test_code target)
  if(KESTRO_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE --param=asan-instrumentation-with-call-threshold=0)
  endif()
endfunction()

# Unity builds: the sources of a target compiled a few at a time as one translation unit, so that
# what they share (GoogleTest, Asio, Beast, Boost.JSON and their instantiations) is parsed and
# compiled once per batch rather than once per file. Names in a file's anonymous namespace must
# then be unique within its target. kestro_unity(TARGET) opts a target in. A library's sources
# share most of their instantiations, so its batches are large: batches of 16 took the core and
# the shell about half the processor time of batches of 4, at about 2 GB a compiler process.
# A test binary's sources share the fixtures' and the wire types' instantiations as much: sixteen
# of the core's test files took 41 % less processor time in one batch than in two of eight, and
# the protocol's 22 in one batch 16 % less than in three.
option(KESTRO_UNITY_BUILD "Compile the test binaries and the heavy libraries in batches" OFF)
set(KESTRO_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch of a library")
set(KESTRO_UNITY_TEST_BATCH_SIZE 16 CACHE STRING "Sources per unity batch of a test binary")
# A batch's compiler takes up to about 3.5 GB, so no more of them run at once than the machine's
# memory holds (Ninja only; on a machine of 24 GB that is six).
cmake_host_system_information(RESULT kestro_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR kestro_batch_jobs "${kestro_memory_mb} / 3500")
if(kestro_batch_jobs LESS 1)
  set(kestro_batch_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kestro_batches=${kestro_batch_jobs})
function(kestro_unity target)
  cmake_parse_arguments(U "" "BATCH_SIZE" "" ${ARGN})
  if(NOT U_BATCH_SIZE)
    set(U_BATCH_SIZE ${KESTRO_UNITY_BATCH_SIZE})
  endif()
  if(KESTRO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${U_BATCH_SIZE} JOB_POOL_COMPILE kestro_batches)
    # A batch includes its sources, so g++ takes each for a header and warns about every
    # coroutine frame or class that holds a type of the file's anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

include(KestroTests)

# The tests of a room on the fake media server: two peers, the server and WebRTC in one test,
# at about one processor's use all told. They claimed two processors, and so on two cores they
# ran alone with one core idle, a third of the tests' time. They take one now, one of them at a
# time, and start first (CTest starts the costliest of the tests that others wait for first:
# the groups of cases), so that a lighter test runs beside each and none of them is the tail.
# A binary's room cases run a case to a group (kestro_media_room_cases), a script as a test
# of its own with KESTRO_MEDIA_ROOM_TEST_PROPERTIES.
set(KESTRO_MEDIA_ROOM_TEST_PROPERTIES PROCESSORS 1 RESOURCE_LOCK kestro_media_room COST 1000)
function(kestro_media_room_cases target)
  kestro_test_main(${target})
  kestro_gtest_cases(${target} GROUP_SIZE 1 ${KESTRO_MEDIA_ROOM_TEST_PROPERTIES} ${ARGN})
endfunction()

# kestro_test(NAME LABELS label... SOURCES src... [LIBS lib...] [TIMEOUT s] [PROCESSORS p]
# [GROUP_SIZE n] [ISOLATE pattern...]): one GoogleTest binary, its cases registered with CTest
# a few dozen to a process (see KestroTests.cmake). A case that hangs fails after two minutes
# instead of holding the whole run for CTest's default 25.
function(kestro_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS;GROUP_SIZE" "LABELS;SOURCES;LIBS;ISOLATE" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kestro_unity(${name} BATCH_SIZE ${KESTRO_UNITY_TEST_BATCH_SIZE})
  kestro_test_code(${name})
  # Without PIE the loader has no relocations to apply to the sanitizers' large data tables,
  # which halves the start of every process.
  if(NOT KESTRO_SANITIZE STREQUAL "")
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  kestro_test_main(${name})
  set(options LABELS ${T_LABELS})
  foreach(o TIMEOUT PROCESSORS GROUP_SIZE)
    if(T_${o})
      list(APPEND options ${o} ${T_${o}})
    endif()
  endforeach()
  if(T_ISOLATE)
    list(APPEND options ISOLATE ${T_ISOLATE})
  endif()
  kestro_gtest_cases(${name} ${options})
endfunction()
