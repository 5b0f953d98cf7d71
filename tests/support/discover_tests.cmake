# Lists the cases of one GoogleTest binary (the binary is run directly:
# listing runs no test and needs no sandbox) and writes the tests that run
# them to _nt_file. Run right after the binary is linked (cmake -P, from a
# POST_BUILD step of node_add_test in the top CMakeLists.txt) and again, when
# CTest starts, if the list is older than the binary (included from the
# binary's include file). Either way it gets:
#   _nt_name _nt_exe _nt_file _nt_mode _nt_sandbox _nt_workdir _nt_support
#   _nt_results, _nt_labels (labels joined by "|"), _nt_lock (a ctest
#   RESOURCE_LOCK of every case, or empty), _nt_procs (the PROCESSORS of
#   every case, or empty) and _nt_whole (1: the test
#   NAME:whole, every case in one sandbox and process, twice over)
# _nt_mode: case   - every case in a sandbox of its own;
#           suite  - the cases of each suite in one sandbox and process;
#           binary - all cases in one sandbox and process.
# In the last two, a run per group leaves a result per case and CTest still
# reports every case (tests/support/run_group.sh, case_result.sh); the
# group's run passes once every case has its result, so that no failure
# keeps CTest from reporting the others, and a fault of its process outside
# every case fails the group's end test GROUP:exit (group_exit.sh).
# The time-outs are variables (_nt_timeout) set by the include file when CTest
# starts, so they follow the machine (NODE_TEST_TIMEOUT_SCALE).
# When listing fails, _nt_file.failed says why (the include file turns it
# into a failing test) and nothing else fails: not the build, not the other
# binaries' tests.

string(REPLACE "|" ";" _nt_labels "${_nt_labels}")
# A leak report at the end of a listing run is no listing failure.
set(_nt_asan "$ENV{ASAN_OPTIONS}")
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(
  COMMAND "${_nt_exe}" --gtest_list_tests
  WORKING_DIRECTORY "${_nt_workdir}"
  TIMEOUT 600
  OUTPUT_VARIABLE _nt_out
  ERROR_VARIABLE _nt_err
  RESULT_VARIABLE _nt_rc)
if(_nt_asan STREQUAL "")
  unset(ENV{ASAN_OPTIONS})
else()
  set(ENV{ASAN_OPTIONS} "${_nt_asan}")
endif()
if(NOT _nt_rc STREQUAL "0")
  string(REPLACE "\n" "\n    " _nt_err "${_nt_out}${_nt_err}")
  file(WRITE "${_nt_file}.failed"
    "listing the cases of ${_nt_exe} failed (${_nt_rc}):\n    ${_nt_err}\n")
  file(REMOVE "${_nt_file}")
  return()
endif()

# Drop the value comments ("  # GetParam() = ..."), which may hold anything,
# then split the lines.
string(REGEX REPLACE "  #[^\n]*" "" _nt_out "${_nt_out}")
string(REPLACE ";" "" _nt_out "${_nt_out}")
string(REPLACE "[" "" _nt_out "${_nt_out}")
string(REPLACE "]" "" _nt_out "${_nt_out}")
string(REGEX MATCHALL "[^\n]+" _nt_lines "${_nt_out}")

set(_nt_suite "")
set(_nt_cases "")
set(_nt_suites "")
foreach(_nt_line IN LISTS _nt_lines)
  if(_nt_line MATCHES "^  ([^ ]+)$")
    if(_nt_suite)
      list(APPEND _nt_cases "${_nt_suite}.${CMAKE_MATCH_1}")
    endif()
  elseif(_nt_line MATCHES "^([^ ]+)\\.$")
    set(_nt_suite "${CMAKE_MATCH_1}")
    list(APPEND _nt_suites "${_nt_suite}")
  else()
    set(_nt_suite "")
  endif()
endforeach()

function(_nt_file_name out name)
  string(REPLACE "%" "%25" name "${name}")
  string(REPLACE "/" "%2F" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

set(_nt_q "[==[")
set(_nt_qe "]==]")
set(_nt_text "# Written by tests/support/discover_tests.cmake from ${_nt_exe} --gtest_list_tests\n")
set(_nt_skip "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
set(_nt_common "LABELS [==[${_nt_labels}]==] ${_nt_skip}")
set(_nt_lockprop "")
if(_nt_lock)
  set(_nt_lockprop " RESOURCE_LOCK [==[${_nt_lock}]==]")
  string(APPEND _nt_common "${_nt_lockprop}")
endif()
if(_nt_procs)
  string(APPEND _nt_common " PROCESSORS ${_nt_procs}")
endif()

# The groups of a grouped binary: one (all cases), or one per suite.
set(_nt_groups "")
if(_nt_mode STREQUAL "binary")
  set(_nt_groups "*")
elseif(_nt_mode STREQUAL "suite")
  set(_nt_groups "${_nt_suites}")
endif()
foreach(_nt_g IN LISTS _nt_groups)
  if(_nt_g STREQUAL "*")
    set(_nt_gname "${_nt_name}")
    set(_nt_filter "*")
    set(_nt_gdir "${_nt_results}/all")
  else()
    set(_nt_gname "${_nt_name}:${_nt_g}")
    set(_nt_filter "${_nt_g}.*")
    _nt_file_name(_nt_gfile "${_nt_g}")
    set(_nt_gdir "${_nt_results}/${_nt_gfile}")
  endif()
  set(_nt_n 0)
  foreach(_nt_c IN LISTS _nt_cases)
    string(REGEX MATCH "^[^.]+" _nt_cs "${_nt_c}")
    if((_nt_g STREQUAL "*" OR _nt_cs STREQUAL _nt_g) AND NOT _nt_c MATCHES "(^|[./])DISABLED_")
      math(EXPR _nt_n "${_nt_n} + 1")
    endif()
  endforeach()
  if(_nt_n EQUAL 0)
    continue()
  endif()
  string(APPEND _nt_text
    "add_test(${_nt_q}${_nt_gname}${_nt_qe} \"${_nt_sandbox}\" -- \"${_nt_support}/run_group.sh\" "
    "\"${_nt_exe}\" \"${_nt_gdir}\" ${_nt_q}${_nt_filter}${_nt_qe} \${_nt_timeout})\n"
    "math(EXPR _nt_group_timeout \"\${_nt_timeout} * ${_nt_n} + 60\")\n"
    "set_tests_properties(${_nt_q}${_nt_gname}${_nt_qe} PROPERTIES FIXTURES_SETUP ${_nt_q}${_nt_gname}${_nt_qe} "
    "WORKING_DIRECTORY \"${_nt_workdir}\" TIMEOUT \${_nt_group_timeout} COST ${_nt_n} "
    "LABELS ${_nt_q}${_nt_labels}${_nt_qe}${_nt_lockprop})\n"
    "add_test(${_nt_q}${_nt_gname}:exit${_nt_qe} /bin/sh \"${_nt_support}/group_exit.sh\" \"${_nt_gdir}\")\n"
    "set_tests_properties(${_nt_q}${_nt_gname}:exit${_nt_qe} PROPERTIES FIXTURES_CLEANUP ${_nt_q}${_nt_gname}${_nt_qe} "
    "TIMEOUT 60 LABELS ${_nt_q}${_nt_labels}${_nt_qe})\n")
endforeach()

# The whole binary, twice over, in one sandbox and process (label "whole");
# its time-out grows with the number of cases.
set(_nt_all 0)
foreach(_nt_c IN LISTS _nt_cases)
  if(NOT _nt_c MATCHES "(^|[./])DISABLED_")
    math(EXPR _nt_all "${_nt_all} + 1")
  endif()
endforeach()
if(_nt_whole AND _nt_all GREATER 0)
  math(EXPR _nt_whole_cost "${_nt_all} * 2")
  string(APPEND _nt_text
    "add_test(${_nt_q}${_nt_name}:whole${_nt_qe} \"${_nt_sandbox}\" -- \"${_nt_support}/run_whole.sh\" "
    "\"${_nt_exe}\")\n"
    "math(EXPR _nt_whole_timeout \"\${_nt_timeout} * (2 + ${_nt_all} / 6)\")\n"
    "set_tests_properties(${_nt_q}${_nt_name}:whole${_nt_qe} PROPERTIES WORKING_DIRECTORY \"${_nt_workdir}\" "
    "TIMEOUT \${_nt_whole_timeout} COST ${_nt_whole_cost} LABELS whole${_nt_lockprop})\n")
endif()

foreach(_nt_c IN LISTS _nt_cases)
  set(_nt_props "")
  set(_nt_extra "")
  if(_nt_c MATCHES "(^|[./])DISABLED_")
    set(_nt_props " DISABLED TRUE")
    set(_nt_extra " --gtest_also_run_disabled_tests")
  endif()
  if(_nt_mode STREQUAL "case" OR _nt_props)
    string(APPEND _nt_text
      "add_test(${_nt_q}${_nt_c}${_nt_qe} \"${_nt_sandbox}\" -- \"${_nt_exe}\" "
      "${_nt_q}--gtest_filter=${_nt_c}${_nt_qe}${_nt_extra})\n"
      "set_tests_properties(${_nt_q}${_nt_c}${_nt_qe} PROPERTIES WORKING_DIRECTORY \"${_nt_workdir}\" "
      "TIMEOUT \${_nt_timeout} ${_nt_common}${_nt_props})\n")
  else()
    if(_nt_mode STREQUAL "binary")
      set(_nt_gname "${_nt_name}")
      set(_nt_gdir "${_nt_results}/all")
    else()
      string(REGEX MATCH "^[^.]+" _nt_g "${_nt_c}")
      set(_nt_gname "${_nt_name}:${_nt_g}")
      _nt_file_name(_nt_gfile "${_nt_g}")
      set(_nt_gdir "${_nt_results}/${_nt_gfile}")
    endif()
    _nt_file_name(_nt_cfile "${_nt_c}")
    string(APPEND _nt_text
      "add_test(${_nt_q}${_nt_c}${_nt_qe} /bin/sh \"${_nt_support}/case_result.sh\" \"${_nt_gdir}\" "
      "${_nt_q}${_nt_cfile}${_nt_qe} ${_nt_q}${_nt_c}${_nt_qe})\n"
      "set_tests_properties(${_nt_q}${_nt_c}${_nt_qe} PROPERTIES FIXTURES_REQUIRED ${_nt_q}${_nt_gname}${_nt_qe} "
      "TIMEOUT 60 ${_nt_common})\n")
  endif()
endforeach()
file(WRITE "${_nt_file}" "${_nt_text}")
file(REMOVE "${_nt_file}.failed")
