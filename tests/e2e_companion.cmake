# The companion as separate processes of the real program on one data root, with the
# stand-in web service in the test and stand-in dialog and browser scripts on PATH.
if(OSTVALD_BUILD_TESTS)
  add_executable(companion_e2e_test companion_e2e_test.cpp)
  target_link_libraries(companion_e2e_test PRIVATE ostvald_standin ostvald_testsupport
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(companion_e2e_test PRIVATE OSTVALD_BINARY="$<TARGET_FILE:ostvald-observer>")
  add_dependencies(companion_e2e_test ostvald-observer)
  gtest_discover_tests(companion_e2e_test PROPERTIES LABELS e2e TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endif()
