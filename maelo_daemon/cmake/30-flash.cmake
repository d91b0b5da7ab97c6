# Board flashing workers: the USB monitor and the board flash run with its
# fuse burn and flash error rules.
add_library(maelo_worker_usb_monitor STATIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/usb_monitor.cpp)
target_include_directories(maelo_worker_usb_monitor PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/include)
target_link_libraries(maelo_worker_usb_monitor PUBLIC maelo_platform maelo_runtime flash_client)

add_library(maelo_worker_flasher STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/flasher.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/fuse_burn.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/flash_errors.cpp)
target_include_directories(maelo_worker_flasher PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/include)
target_link_libraries(maelo_worker_flasher PUBLIC maelo_platform maelo_runtime flash_client)

maelo_add_test(flash_errors_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/flash_errors_test.cpp
  LIBS maelo_worker_flasher maelo_daemon_test_support)
maelo_add_test(fuse_burn_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuse_burn_test.cpp
  LIBS maelo_worker_flasher maelo_daemon_test_support)
maelo_add_test(flasher_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/flasher_test.cpp
  LIBS maelo_worker_flasher maelo_daemon_test_support)
maelo_add_test(usb_monitor_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/usb_monitor_test.cpp
  LIBS maelo_worker_usb_monitor maelo_daemon_test_support)

# The daemon with these two workers pointed at fixtures, for the bus tests.
add_executable(flash_test_daemon ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/flash/flash_test_daemon.cpp)
target_link_libraries(flash_test_daemon PRIVATE maelo_service maelo_worker_usb_monitor maelo_worker_flasher)
maelo_add_test(flash_bus_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/flash_bus_test.cpp
  LIBS maelo_test_support flash_client)
add_dependencies(flash_bus_test flash_test_daemon)
