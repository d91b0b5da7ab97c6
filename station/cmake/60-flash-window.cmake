# The station window, signed in through the stand-in browser, against a test
# build of the real daemon on a private bus: boards from a fixture USB tree, a
# flash with the stand-in mass-flash script, a print with the stand-in label
# script's interpreter, and the settings reaching config.json and the daemon.
if(NOT MAELO_BUILD_STATION_APP OR NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  return()
endif()
if(NOT TARGET maelo_service OR NOT TARGET maelo_test_support OR NOT TARGET zorvik-maelo-table-harness)
  return()
endif()

add_executable(flash_station_daemon tests/fixtures/flash-window/flash_station_daemon.cpp)
target_link_libraries(flash_station_daemon PRIVATE maelo_service maelo_worker_usb_monitor maelo_worker_flasher
  maelo_worker_sticker_printer)

add_executable(flash_window_test tests/flash_window_test.cpp)
target_link_libraries(flash_window_test PRIVATE maelo_test_support GTest::gtest_main Threads::Threads
  nlohmann_json::nlohmann_json)
target_include_directories(flash_window_test PRIVATE ${PROJECT_SOURCE_DIR}/test-support ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(flash_window_test PRIVATE
  MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
  HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
  FLASH_STATION_DAEMON="$<TARGET_FILE:flash_station_daemon>"
  STANDINS_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/harness/standins.mjs"
  APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")
add_dependencies(flash_window_test flash_station_daemon zorvik-maelo-table-harness)
# The sign-in receiver takes the system's fixed ports: shared with the other window tests.
gtest_discover_tests(flash_window_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK station_auth_ports)
