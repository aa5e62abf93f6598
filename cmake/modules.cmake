# ostvald_module(NAME SOURCES ... DEPS ...): one static library per module, ostvald_NAME,
# with the source tree as its include root (#include "base/error.h").
function(ostvald_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ostvald_${name} STATIC ${M_SOURCES})
  target_include_directories(ostvald_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ostvald_${name} PUBLIC ${M_DEPS})
endfunction()

# ostvald_test(NAME LABEL SOURCES ... DEPS ...): a GoogleTest program whose cases are
# registered with ctest under the label (unit, e2e, browser).
function(ostvald_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT OSTVALD_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(WIN32 AND NOT T_LABEL STREQUAL "unit")
    # The end-to-end suites drive Linux tools, sockets and processes; Windows runs the unit tests.
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # One ctest entry per program: each start of the emulator (Wine) costs a moment.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 600)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
