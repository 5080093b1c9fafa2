# Compares the cases that win32_platform_tests lists (--gtest_list_tests, under Wine) with the
# ones registered as CTest tests at configure time, and fails naming each difference.
#
#   cmake -Drun=wine_run.sh -Dwine=... -Dprefix=... -Dprogram=... -Dregistered=FILE -P check_registered.cmake
execute_process(COMMAND bash ${run} ${wine} ${prefix} ${program} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--gtest_list_tests failed (${rc}): ${errors}")
endif()

# The listing: "Suite." on a line of its own, then "  Name" for each case (parameterised ones
# followed by "  # GetParam() = ...").
set(listed "")
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)")
    list(APPEND listed "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

file(STRINGS "${registered}" names)
set(unregistered ${listed})
list(REMOVE_ITEM unregistered ${names})
set(absent ${names})
list(REMOVE_ITEM absent ${listed})
list(LENGTH listed count)
if(count EQUAL 0)
  message(FATAL_ERROR "the program lists no cases: ${listing}")
endif()
if(unregistered OR absent)
  list(JOIN unregistered " " a)
  list(JOIN absent " " b)
  message(FATAL_ERROR "cases the program has but CTest does not run: ${a}\n"
                      "cases registered that the program does not have: ${b}\n"
                      "(register them with vexil_register_win32_gtests, tests/win32/CMakeLists.txt)")
endif()
message("${count} cases, each registered")
