# The NVMe page in the real window, signed in through the stand-in browser,
# against the real daemon over a fixture dock (root: the daemon runs in a
# mount namespace of its own) with a stand-in format-nvme.py.
if(NOT MAELO_BUILD_STATION_APP OR NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  return()
endif()

# The sign-in receiver takes the system's fixed ports: shared with the other window tests.
maelo_add_test(nvme_window_test SOURCES tests/nvme_window_test.cpp
  LIBS maelo_test_support nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
  DEFINITIONS
    HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
    STANDINS_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/harness/standins.mjs"
    APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app"
  LOCK station_auth_ports)
add_dependencies(nvme_window_test zorvik-maelo-table-harness maelo_daemon)
