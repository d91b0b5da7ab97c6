# The NVMe page in the real window, signed in through the stand-in browser,
# against the real daemon over a fixture dock (root: the daemon runs in a
# mount namespace of its own) with a stand-in format-nvme.py.
if(NOT MAELO_BUILD_STATION_APP OR NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  return()
endif()
if(NOT TARGET zorvik-maelo-table-harness OR NOT TARGET maelo_daemon OR NOT TARGET maelo_test_support)
  return()
endif()

add_executable(nvme_window_test tests/nvme_window_test.cpp)
target_link_libraries(nvme_window_test PRIVATE maelo_test_support GTest::gtest_main Threads::Threads nlohmann_json::nlohmann_json)
target_include_directories(nvme_window_test PRIVATE ${PROJECT_SOURCE_DIR}/test-support ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(nvme_window_test PRIVATE
  MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
  HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
  STANDINS_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/harness/standins.mjs"
  APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")
add_dependencies(nvme_window_test zorvik-maelo-table-harness maelo_daemon)
# The sign-in receiver takes the system's fixed ports: shared with the other window tests.
gtest_discover_tests(nvme_window_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK station_auth_ports)
