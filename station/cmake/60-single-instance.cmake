# One station window per user session: the claim a start makes (the
# application identifier on the session bus, or a lock file), and the test
# that starts the real program twice.
if(NOT MAELO_BUILD_STATION_APP)
  return()
endif()

target_sources(station_app_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/app/single_instance.cpp)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  maelo_add_test(app_instance_test SOURCES tests/app_instance_test.cpp LIBS station_app_core maelo_test_support)
  target_compile_definitions(app_instance_test PRIVATE APP_PROGRAM="$<TARGET_FILE:zorvik-maelo-table>"
                                                       APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")
  add_dependencies(app_instance_test zorvik-maelo-table)
endif()
