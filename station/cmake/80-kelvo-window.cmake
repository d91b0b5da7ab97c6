# The Kelvo page in the real window, signed in through the stand-in browser:
# the stand-in back-end's release and image, the core's verified download into
# the cache, a stand-in lsblk, and the jobs' test daemon writing the image to a
# loop device.
if(NOT MAELO_BUILD_STATION_APP OR NOT (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  return()
endif()

set(_kelvo_window_defs
  HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
  STANDINS_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/harness/standins.mjs"
  APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")

# The sign-in receiver takes the system's fixed ports: shared with the other window tests.
maelo_add_test(kelvo_window_test SOURCES tests/kelvo_window_test.cpp
  LIBS maelo_test_support nlohmann_json::nlohmann_json OpenSSL::Crypto fmt::fmt
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
  DEFINITIONS ${_kelvo_window_defs}
    JOBS_TEST_DAEMON="$<TARGET_FILE:jobs_test_daemon>"
    FAKE_UMOUNT="${PROJECT_SOURCE_DIR}/maelo_daemon/tests/fixtures/jobs/fake_umount"
    KELVO_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/kelvo"
  LOCK station_auth_ports)
add_dependencies(kelvo_window_test zorvik-maelo-table-harness jobs_test_daemon)

# A Kelvo image downloaded through the page against the core's own download
# of it; run by hand (bench/README.md).
add_executable(station_kelvo_page_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/kelvo_page_download_bench.cpp)
target_link_libraries(station_kelvo_page_bench PRIVATE station_downloads maelo_test_support GTest::gtest_main
  Threads::Threads nlohmann_json::nlohmann_json)
target_include_directories(station_kelvo_page_bench PRIVATE ${PROJECT_SOURCE_DIR}/test-support
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${STATION_DOWNLOAD_FIXTURES})
target_compile_definitions(station_kelvo_page_bench PRIVATE
  MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
  ${_kelvo_window_defs}
  STATION_DOWNLOAD_FIXTURES="${STATION_DOWNLOAD_FIXTURES}")
add_dependencies(station_kelvo_page_bench zorvik-maelo-table-harness)
