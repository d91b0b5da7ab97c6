# The home page's QA road in a network namespace of the test's own: the real
# core, and then the real window, against a stand-in QA agent on private
# addresses that exist only there. Its loopback is its own too, so the
# sign-in receiver's fixed ports take no lock.
if(NOT MAELO_BUILD_STATION_APP OR NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  return()
endif()
if(NOT TARGET zorvik-maelo-table-harness OR NOT TARGET maelo_test_support)
  return()
endif()

maelo_add_test(station_home_window_test SOURCES tests/home_window_test.cpp
  LIBS station_core maelo_test_support nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
  DEFINITIONS
    HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
    STANDINS_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/harness/standins.mjs"
    APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")
add_dependencies(station_home_window_test zorvik-maelo-table-harness)
