# Run after a test executable is built (cmake -P): lists its GoogleTest
# cases and writes the CTest file that runs each suite in one process.
#
# A CTest test per suite, named after its GoogleTest filter ("Suite.*",
# "Prefix/Suite.*" for a table), so that `ctest -R '^Suite\.'` still finds
# it. A suite whose cases the concurrency filter splits runs as two tests:
# the matching cases (named by their list, label "concurrency") and
# "Suite.*" without them. A suite name used by two executables would make
# two tests of one name: reading the tree's tests then fails with both
# named.
#
#   -D EXE=path            the test executable
#   -D OUT=file            the CTest file to write
#   -D WORKDIR=dir         where each test runs
#   -D TARGET=name         the executable's target (for the duplicate check)
#   -D CONCURRENCY=ON|OFF  every case carries the label "concurrency"
#   -D CONCURRENCY_FILTER=pattern  only the cases that match do
#                          (GoogleTest filter syntax: "a*:b?c-d*")
#   -D TIMEOUT=seconds     each test's time-out (optional)

execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

# A GoogleTest filter as a regular expression over "Suite.Case" names.
function(nv_filter_regex filter out)
  string(FIND "${filter}" "-" dash)
  if(dash EQUAL -1)
    set(positive "${filter}")
    set(negative "")
  else()
    string(SUBSTRING "${filter}" 0 ${dash} positive)
    math(EXPR after "${dash} + 1")
    string(SUBSTRING "${filter}" ${after} -1 negative)
  endif()
  if(positive STREQUAL "")
    set(positive "*")
  endif()
  foreach(part positive negative)
    set(regex "")
    if(NOT ${part} STREQUAL "")
      string(REPLACE ":" ";" patterns "${${part}}")
      set(alternatives)
      foreach(pattern IN LISTS patterns)
        string(REGEX REPLACE "([][.+^$()|\\\\])" "\\\\\\1" pattern "${pattern}")
        string(REPLACE "*" ".*" pattern "${pattern}")
        string(REPLACE "?" "." pattern "${pattern}")
        list(APPEND alternatives "${pattern}")
      endforeach()
      list(JOIN alternatives "|" regex)
      set(regex "^(${regex})$")
    endif()
    set(${out}_${part} "${regex}" PARENT_SCOPE)
  endforeach()
endfunction()

function(nv_matches name out)
  set(match FALSE)
  if(DEFINED filter_positive AND name MATCHES "${filter_positive}")
    set(match TRUE)
    if(NOT filter_negative STREQUAL "" AND name MATCHES "${filter_negative}")
      set(match FALSE)
    endif()
  endif()
  set(${out} ${match} PARENT_SCOPE)
endfunction()

if(DEFINED CONCURRENCY_FILTER AND NOT CONCURRENCY_FILTER STREQUAL "")
  nv_filter_regex("${CONCURRENCY_FILTER}" filter)
endif()

# Suites in the order listed, each with its cases.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  if(line MATCHES "^  +([^ ]+) *$")
    if(NOT suite STREQUAL "")
      list(APPEND cases_${suite_id} "${CMAKE_MATCH_1}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\. *$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" suite_id)
    list(APPEND suites "${suite}")
    set(cases_${suite_id})
  endif()
endforeach()

# add_test arguments are written as bracket arguments: names and filters hold
# '/', '*', ':' and, in a row's name, anything a name generator gives.
set(text "# Written by DiscoverSuites.cmake from ${EXE}\n")
set(common "WORKING_DIRECTORY [==[${WORKDIR}]==] SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.]==]")
if(DEFINED TIMEOUT AND NOT TIMEOUT STREQUAL "")
  string(APPEND common " TIMEOUT ${TIMEOUT}")
endif()

macro(nv_write_test name filter labels)
  string(MAKE_C_IDENTIFIER "nv_suite_${name}" guard)
  string(APPEND text
    "if(DEFINED ${guard})\n"
    "  message(FATAL_ERROR [==[Two test executables, ${TARGET} and \${${guard}}, have a suite named ${name}: rename one]==])\n"
    "endif()\n"
    "set(${guard} ${TARGET})\n"
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES ${common}")
  if(NOT "${labels}" STREQUAL "")
    string(APPEND text " LABELS ${labels}")
  endif()
  string(APPEND text ")\n")
endmacro()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" suite_id)
  set(matching)
  set(others)
  foreach(case IN LISTS cases_${suite_id})
    set(full "${suite}.${case}")
    if(CONCURRENCY)
      list(APPEND matching "${full}")
    elseif(DEFINED filter_positive)
      nv_matches("${full}" match)
      if(match)
        list(APPEND matching "${full}")
      else()
        list(APPEND others "${full}")
      endif()
    else()
      list(APPEND others "${full}")
    endif()
  endforeach()
  if(NOT others)
    nv_write_test("${suite}.*" "${suite}.*" concurrency)
  elseif(NOT matching)
    nv_write_test("${suite}.*" "${suite}.*" "")
  else()
    list(JOIN matching ":" some)
    nv_write_test("${some}" "${some}" concurrency)
    nv_write_test("${suite}.*" "${suite}.*-${some}" "")
  endif()
endforeach()

file(WRITE "${OUT}" "${text}")
