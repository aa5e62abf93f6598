# Live capture on real interfaces: loopback, a tun device and a network namespace joined by a
# veth pair. The cases need root and skip without it. They share the capture interfaces and
# the process table (a stand-in game process is visible to every check on the machine), so
# they hold one lock and never run beside each other.
if(OSTVALD_BUILD_TESTS)
  add_executable(live_e2e_test
    live/capture_e2e_test.cpp live/game_process_e2e_test.cpp live/diagnostics_e2e_test.cpp live/live_env.cpp)
  target_link_libraries(live_e2e_test PRIVATE ostvald_platform ostvald_pcap ostvald_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(live_e2e_test PRIVATE OSTVALD_BINARY="$<TARGET_FILE:ostvald-observer>")
  add_dependencies(live_e2e_test ostvald-observer)
  gtest_discover_tests(live_e2e_test
    PROPERTIES LABELS e2e RESOURCE_LOCK ostvald_live_capture TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endif()
