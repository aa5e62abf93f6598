# The companion's capture control against a stand-in game on a veth pair into a network
# namespace, over real HTTP. Needs root (skips without it); shares the capture interfaces and
# the process table with the other live suites, hence their lock.
if(OSTVALD_BUILD_TESTS)
  add_executable(companion_capture_e2e_test e2e_companion_capture_test.cpp live/live_env.cpp)
  target_include_directories(companion_capture_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(companion_capture_e2e_test PRIVATE ostvald_companion ostvald_capture ostvald_testsupport
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(companion_capture_e2e_test PRIVATE OSTVALD_BINARY="$<TARGET_FILE:ostvald-observer>")
  add_dependencies(companion_capture_e2e_test ostvald-observer)
  gtest_discover_tests(companion_capture_e2e_test
    PROPERTIES LABELS e2e RESOURCE_LOCK ostvald_live_capture TIMEOUT 240
    DISCOVERY_TIMEOUT 60)
endif()
