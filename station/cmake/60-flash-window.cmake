# The station window against a test build of the real daemon on a private bus:
# boards from a fixture USB tree, a flash with stand-in vendor tools, a print
# with a stand-in label script, and the settings reaching config.json.
if(NOT MAELO_BUILD_STATION_APP OR NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  return()
endif()
if(NOT TARGET maelo_service OR NOT TARGET maelo_test_support OR NOT TARGET zorvik-maelo-table)
  return()
endif()

add_executable(flash_station_daemon tests/fixtures/flash-window/flash_station_daemon.cpp)
target_link_libraries(flash_station_daemon PRIVATE maelo_service maelo_worker_usb_monitor maelo_worker_flasher
  maelo_worker_sticker_printer)

add_executable(flash_window_test tests/flash_window_test.cpp)
target_link_libraries(flash_window_test PRIVATE maelo_test_support nlohmann_json::nlohmann_json GTest::gtest_main
  Threads::Threads)
target_include_directories(flash_window_test PRIVATE ${PROJECT_SOURCE_DIR}/test-support)
target_compile_definitions(flash_window_test PRIVATE
  MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(flash_window_test flash_station_daemon zorvik-maelo-table)
# The sign-in receiver takes the system's fixed ports: shared with the other window tests.
gtest_discover_tests(flash_window_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK station_auth_ports)
