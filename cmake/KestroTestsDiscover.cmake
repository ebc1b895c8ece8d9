# Run after a test binary is built (see KestroTests.cmake): lists its cases, puts them into
# groups and writes the CTest file that registers the groups' runs, the cases and the groups'
# exit checks. cmake -D PARAMS=<params.cmake> -P KestroTestsDiscover.cmake

include(${PARAMS})

set(listing ${exe} --gtest_list_tests)
if(filter)
  list(APPEND listing --gtest_filter=${filter})
endif()
execute_process(COMMAND ${emulator} ${listing}
  WORKING_DIRECTORY ${workdir}
  TIMEOUT 120
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${exe} failed (${result}):\n${output}${errors}")
endif()

# Suite lines end with a dot, case lines start with two spaces; either may carry a comment on
# the parameter ("  # GetParam() = ..."), which the names leave out. The comments go before the
# output is split into a list: a bracket in one would hold the split.
string(REGEX REPLACE " +#[^\n]*" "" output "${output}")
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  +(.+)$")
    set(case_name "${CMAKE_MATCH_1}")
    if(suite STREQUAL "")
      message(FATAL_ERROR "a case before any suite in the listing of ${exe}: ${line}")
    endif()
    list(APPEND "cases_of_${suite}" "${suite}.${case_name}")
  elseif(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
  endif()
endforeach()

# GoogleTest patterns (* and ?) as regular expressions.
set(isolate_res "")
foreach(pattern IN LISTS isolate)
  string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" re "${pattern}")
  string(REPLACE "*" ".*" re "${re}")
  string(REPLACE "?" "." re "${re}")
  list(APPEND isolate_res "^${re}$")
endforeach()

# Groups: whole suites in the binary's order while they fit, a suite larger than a group split,
# and an isolated case alone.
set(groups 0)
set(current "")
macro(close_group)
  if(NOT current STREQUAL "")
    math(EXPR groups "${groups} + 1")
    set("group_${groups}" "${current}")
    set(current "")
  endif()
endmacro()
foreach(suite IN LISTS suites)
  set(shared "")
  foreach(c IN LISTS "cases_of_${suite}")
    set(alone FALSE)
    foreach(re IN LISTS isolate_res)
      if(c MATCHES "${re}")
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      set(held "${current}")
      set(current "${c}")
      close_group()
      set(current "${held}")
    else()
      list(APPEND shared "${c}")
    endif()
  endforeach()
  list(LENGTH shared n)
  list(LENGTH current have)
  math(EXPR together "${n} + ${have}")
  if(together GREATER group_size AND have GREATER 0)
    close_group()
  endif()
  foreach(c IN LISTS shared)
    list(LENGTH current have)
    if(have EQUAL group_size)
      close_group()
    endif()
    list(APPEND current "${c}")
  endforeach()
endforeach()
close_group()

# A label list in a property is written as one bracket argument, so that it does not split.
set(run_properties "")
if(cost)
  string(APPEND run_properties " COST ${cost}")
endif()
if(resource_lock)
  string(APPEND run_properties " RESOURCE_LOCK [==[${resource_lock}]==]")
endif()
set(out "")
file(REMOVE_RECURSE ${dir}/groups)
file(MAKE_DIRECTORY ${dir}/groups)
foreach(g RANGE 1 ${groups})
  if(groups EQUAL 0)
    break()
  endif()
  set(cases "${group_${g}}")
  list(LENGTH cases n)
  set(run "${name}[${g}/${groups}]")
  set(shard "${dir}/groups/${g}")
  string(REPLACE ";" "\n" listed "${cases}")
  file(WRITE ${shard}.cases "${listed}\n")
  math(EXPR group_timeout "${n} * ${timeout} + 60")
  set(command "")
  foreach(word IN LISTS emulator)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND out
    "add_test([==[${run}]==] [==[${runner}]==] run [==[${shard}]==] ${timeout}${command} [==[${exe}]==])\n"
    "set_tests_properties([==[${run}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]"
    " LABELS [==[${labels}]==] PROCESSORS ${processors} TIMEOUT ${group_timeout}${run_properties}"
    " FIXTURES_SETUP [==[${run}]==])\n")
  foreach(c IN LISTS cases)
    string(APPEND out
      "add_test([==[${c}]==] [==[${runner}]==] case [==[${shard}]==] [==[${c}]==])\n"
      "set_tests_properties([==[${c}]==] PROPERTIES LABELS [==[${labels}]==] TIMEOUT 60"
      " SKIP_RETURN_CODE 77 FIXTURES_REQUIRED [==[${run}]==])\n")
  endforeach()
  string(APPEND out
    "add_test([==[${run} exit]==] [==[${runner}]==] end [==[${shard}]==])\n"
    "set_tests_properties([==[${run} exit]==] PROPERTIES LABELS [==[${labels}]==] TIMEOUT 60"
    " FIXTURES_CLEANUP [==[${run}]==])\n")
endforeach()
file(WRITE ${tests_file} "${out}")
