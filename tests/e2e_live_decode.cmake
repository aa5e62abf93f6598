# The console capture against a stand-in game with a live decoding session beside it, on a
# veth pair into a network namespace. Needs root (skips without it); shares the capture
# interfaces and the process table with the other live suites, hence their lock.
if(OSTVALD_BUILD_TESTS)
  add_executable(live_decode_e2e_test e2e_live_decode_test.cpp live/live_env.cpp)
  target_include_directories(live_decode_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(live_decode_e2e_test PRIVATE ostvald_capture ostvald_testsupport
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(live_decode_e2e_test PRIVATE OSTVALD_BINARY="$<TARGET_FILE:ostvald-observer>")
  add_dependencies(live_decode_e2e_test ostvald-observer)
  gtest_discover_tests(live_decode_e2e_test
    PROPERTIES LABELS e2e RESOURCE_LOCK ostvald_live_capture TIMEOUT 180
    DISCOVERY_TIMEOUT 60)
endif()
