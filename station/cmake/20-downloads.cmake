# Downloads of the station core: the Kelvo image cache and the application update.
add_library(station_downloads STATIC
  src/http_download.cpp
  src/sha256.cpp
  src/kelvo_iso.cpp
  src/custom_updater.cpp)
target_include_directories(station_downloads PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(station_downloads PUBLIC maelo_result flash_client flash_client_proxy station_core CURL::libcurl OpenSSL::Crypto fmt::fmt)

set(STATION_DOWNLOAD_FIXTURES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/downloads)
function(station_download_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  maelo_add_test(${name} SOURCES ${T_SOURCES} LIBS station_downloads ${T_LIBS})
  target_compile_definitions(${name} PRIVATE STATION_DOWNLOAD_FIXTURES="${STATION_DOWNLOAD_FIXTURES}")
  target_include_directories(${name} PRIVATE ${STATION_DOWNLOAD_FIXTURES})
endfunction()

station_download_test(station_kelvo_iso_test SOURCES tests/kelvo_iso_test.cpp)
station_download_test(station_custom_updater_test SOURCES tests/custom_updater_test.cpp LIBS maelo_test_support)

# Throughput of the verified image download against curl; not part of the default build.
add_executable(station_kelvo_download_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/kelvo_download_bench.cpp)
target_link_libraries(station_kelvo_download_bench PRIVATE station_downloads)
target_include_directories(station_kelvo_download_bench PRIVATE ${STATION_DOWNLOAD_FIXTURES})
target_compile_definitions(station_kelvo_download_bench PRIVATE STATION_DOWNLOAD_FIXTURES="${STATION_DOWNLOAD_FIXTURES}")
