# The home page's QA road in a network namespace of the test's own: the real
# core, and then the real window, against a stand-in QA agent on private
# addresses that exist only there. Its loopback is its own too, so the
# sign-in receiver's fixed ports take no lock.
if(NOT TARGET zorvik-maelo-table-harness)
  return()
endif()
add_executable(station_home_window_test tests/home_window_test.cpp)
target_link_libraries(station_home_window_test PRIVATE station_core maelo_test_support GTest::gtest_main Threads::Threads
  nlohmann_json::nlohmann_json)
target_include_directories(station_home_window_test PRIVATE ${PROJECT_SOURCE_DIR}/test-support ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(station_home_window_test PRIVATE
  MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
  HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
  STANDINS_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/harness/standins.mjs"
  APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")
add_dependencies(station_home_window_test zorvik-maelo-table-harness)
gtest_discover_tests(station_home_window_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
