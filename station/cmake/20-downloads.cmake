# Downloads of the station core: the Kelvo image cache and the application update.
add_library(station_downloads STATIC
  downloads/src/http_download.cpp
  downloads/src/sha256.cpp
  downloads/src/disk_watch.cpp
  downloads/src/kelvo_iso.cpp
  downloads/src/custom_updater.cpp)
target_include_directories(station_downloads PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/downloads/include)
target_link_libraries(station_downloads PUBLIC maelo_result flash_client flash_client_proxy station_core CURL::libcurl OpenSSL::Crypto fmt::fmt)

set(STATION_DOWNLOAD_FIXTURES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/downloads)
set(_download_test_args INCLUDES ${STATION_DOWNLOAD_FIXTURES}
  DEFINITIONS STATION_DOWNLOAD_FIXTURES="${STATION_DOWNLOAD_FIXTURES}")
maelo_add_test(station_kelvo_iso_test SOURCES tests/kelvo_iso_test.cpp LIBS station_downloads ${_download_test_args})
maelo_add_test(station_custom_updater_test SOURCES tests/custom_updater_test.cpp
  LIBS station_downloads maelo_test_support ${_download_test_args})
# The image cache on a frozen loop-device file system beside an update and a QA call (root).
maelo_add_test(station_stalled_cache_test SOURCES tests/stalled_cache_test.cpp
  LIBS station_downloads maelo_test_support nlohmann_json::nlohmann_json ${_download_test_args})

# Throughput of the verified image download against curl; not part of the default build.
add_executable(station_kelvo_download_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/kelvo_download_bench.cpp)
target_link_libraries(station_kelvo_download_bench PRIVATE station_downloads)
target_include_directories(station_kelvo_download_bench PRIVATE ${STATION_DOWNLOAD_FIXTURES} ${PROJECT_SOURCE_DIR}/test-support)
target_compile_definitions(station_kelvo_download_bench PRIVATE STATION_DOWNLOAD_FIXTURES="${STATION_DOWNLOAD_FIXTURES}")
