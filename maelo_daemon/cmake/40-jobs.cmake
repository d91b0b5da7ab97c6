# The sticker printer, update hand-off and Kelvo image writer jobs.
foreach(_job sticker_printer updater kelvo_flasher)
  add_library(maelo_worker_${_job} STATIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/${_job}.cpp)
  target_include_directories(maelo_worker_${_job} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/include)
  target_link_libraries(maelo_worker_${_job} PUBLIC maelo_runtime maelo_platform flash_client)
endforeach()

set(_jobs_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
foreach(_job sticker_printer updater kelvo_flasher)
  maelo_add_test(maelo_${_job}_test SOURCES ${_jobs_tests}/${_job}_test.cpp
                 LIBS maelo_worker_${_job} maelo_daemon_test_support)
endforeach()

# The daemon with these three jobs pointed at a fixture tree, for the bus tests.
add_executable(jobs_test_daemon ${_jobs_tests}/fixtures/jobs/jobs_test_daemon.cpp)
target_link_libraries(jobs_test_daemon PRIVATE maelo_service maelo_worker_sticker_printer maelo_worker_updater
                      maelo_worker_kelvo_flasher)
maelo_add_test(maelo_jobs_bus_test
               SOURCES ${_jobs_tests}/sticker_printer_bus_test.cpp ${_jobs_tests}/updater_bus_test.cpp
                       ${_jobs_tests}/kelvo_flasher_bus_test.cpp
               LIBS maelo_test_support flash_client)
add_dependencies(maelo_jobs_bus_test jobs_test_daemon)

# Image writer throughput against dd on the same device; run by hand, not by CTest.
add_executable(kelvo_writer_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/kelvo_writer_bench.cpp)
target_link_libraries(kelvo_writer_bench PRIVATE maelo_worker_kelvo_flasher)
