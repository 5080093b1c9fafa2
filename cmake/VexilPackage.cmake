# One static library per package: vexil_package(<name> SOURCES ... DEPS ...)
# creates target vexil_<name>; sources include each other as "<package>/<file>.hpp".
set(VEXIL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(vexil_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vexil_${name} STATIC ${P_SOURCES})
  target_include_directories(vexil_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(vexil_${name} PRIVATE ${VEXIL_WARNINGS})
  target_link_libraries(vexil_${name} PUBLIC ${P_DEPS})
endfunction()

# vexil_test(<name> SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK ...])
# builds one GoogleTest binary and registers each of its tests with CTest.
function(vexil_test name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;PROPERTIES" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${VEXIL_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${P_DEPS} GTest::gmock GTest::gtest_main)
  # A ThreadSanitizer build builds and registers only the tests that exercise threads
  # (VEXIL_TSAN_TESTS); the others stay defined, for the settings their folders add to them.
  if(VEXIL_TSAN AND NOT name IN_LIST VEXIL_TSAN_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set(props "")
  if(P_LABELS)
    list(APPEND props LABELS "${P_LABELS}")
  endif()
  if(P_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${P_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} ${P_PROPERTIES})
endfunction()

# Adds every immediate sub-folder of `dir` that has a CMakeLists.txt.
function(vexil_add_subdirectories dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
