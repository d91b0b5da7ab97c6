# Start/stop pairs across the job kinds through the command loop and the
# manager, with the real workers (the long form is in bench/README.md).
maelo_add_test(stop_stress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/stop_stress_test.cpp
  LIBS maelo_service maelo_worker_sticker_printer maelo_worker_usb_monitor maelo_worker_flasher
       maelo_worker_nvme_farm)

# Board flash start/stop pairs over a private bus to the test daemon: the
# calls' order and every start and end (the long form is in bench/README.md).
maelo_add_test(start_stop_bus_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/start_stop_bus_test.cpp
  LIBS maelo_test_support flash_client)
add_dependencies(start_stop_bus_test flash_test_daemon)
