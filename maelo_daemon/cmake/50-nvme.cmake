# The NVMe dock worker: dock cycle, drive scan and parallel format.
add_library(maelo_worker_nvme_farm STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/nvme_farm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/nvme_scan.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/nvme_format.cpp)
target_include_directories(maelo_worker_nvme_farm PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/include)
target_link_libraries(maelo_worker_nvme_farm PUBLIC maelo_runtime maelo_platform flash_client)

maelo_add_test(nvme_scan_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/nvme_scan_test.cpp
  LIBS maelo_worker_nvme_farm maelo_daemon_test_support)
maelo_add_test(nvme_format_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/nvme_format_test.cpp
  LIBS maelo_worker_nvme_farm maelo_daemon_test_support)
# Black box: the built daemon on a private bus, in a mount namespace over a fixture dock.
maelo_add_test(nvme_daemon_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/nvme_daemon_test.cpp
  LIBS maelo_test_support maelo_daemon_test_support maelo_worker_nvme_farm flash_client)
add_dependencies(nvme_daemon_test maelo_daemon)

# Timing of the format job by hand (not part of the test run).
add_executable(nvme_format_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/tests/nvme_format_bench.cpp)
target_link_libraries(nvme_format_bench PRIVATE maelo_worker_nvme_farm maelo_daemon_test_support)
target_include_directories(nvme_format_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/test-support)
target_compile_definitions(nvme_format_bench PRIVATE MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
