# Replay end to end: the session simulator's captures through replay and import.
ostvald_test(e2e_replay_test LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_replay_test.cpp
  DEPS ostvald_capture ostvald_testsupport)
if(TARGET e2e_replay_test)
  target_compile_definitions(e2e_replay_test PRIVATE
    OSTVALD_SIMULATE="$<TARGET_FILE:ostvald-simulate>"
    OSTVALD_BINARY="$<TARGET_FILE:ostvald-observer>")
  add_dependencies(e2e_replay_test ostvald-simulate ostvald-observer)
endif()
