# The station window, signed in through the stand-in browser, against a test
# build of the real daemon on a private bus: boards from a fixture USB tree, a
# flash with the stand-in mass-flash script, a print with the stand-in label
# script's interpreter, and the settings reaching config.json and the daemon.
if(NOT MAELO_BUILD_STATION_APP OR NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  return()
endif()

add_executable(flash_station_daemon tests/fixtures/flash-window/flash_station_daemon.cpp)
target_link_libraries(flash_station_daemon PRIVATE maelo_service maelo_worker_usb_monitor maelo_worker_flasher
  maelo_worker_sticker_printer)

# The sign-in receiver takes the system's fixed ports: shared with the other window tests.
maelo_add_test(flash_window_test SOURCES tests/flash_window_test.cpp
  LIBS maelo_test_support nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
  DEFINITIONS
    HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
    FLASH_STATION_DAEMON="$<TARGET_FILE:flash_station_daemon>"
    STANDINS_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/harness/standins.mjs"
    APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app"
  LOCK station_auth_ports)
add_dependencies(flash_window_test flash_station_daemon zorvik-maelo-table-harness)
