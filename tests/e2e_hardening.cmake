# Faults and bad input against the real program: inputs that are not capture files, two
# commands in one data folder, kills at any point, a full file system under the data root.
ostvald_test(e2e_hardening_test LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_hardening_test.cpp
  DEPS ostvald_capture ostvald_testsupport)
if(TARGET e2e_hardening_test)
  target_compile_definitions(e2e_hardening_test PRIVATE
    OSTVALD_SIMULATE="$<TARGET_FILE:ostvald-simulate>"
    OSTVALD_BINARY="$<TARGET_FILE:ostvald-observer>")
  add_dependencies(e2e_hardening_test ostvald-simulate ostvald-observer)
endif()
