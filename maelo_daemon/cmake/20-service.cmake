# The daemon service: the worker manager with its command table; the bus
# object, its introspection and event sink; the main sequence and command
# loop; and the daemon executable with the production wiring of the workers.
add_library(maelo_worker_manager STATIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/src/worker_manager.cpp)
target_include_directories(maelo_worker_manager PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/workers/include)
target_link_libraries(maelo_worker_manager PUBLIC maelo_runtime flash_client)

add_library(maelo_service STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/src/daemon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/src/dbus/bus_event_sink.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/src/dbus/dbus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/src/dbus/flash_interface.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/src/dbus/introspection.cpp)
target_include_directories(maelo_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/service/include)
target_link_libraries(maelo_service PUBLIC maelo_worker_manager maelo_runtime flash_client flash_client_bus
  maelo_platform Boost::headers fmt::fmt)

add_executable(maelo_daemon
  ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/spawners.cpp)
target_link_libraries(maelo_daemon PRIVATE maelo_service
  maelo_worker_usb_monitor maelo_worker_flasher maelo_worker_sticker_printer
  maelo_worker_updater maelo_worker_kelvo_flasher maelo_worker_nvme_farm)
install(TARGETS maelo_daemon RUNTIME DESTINATION bin)

foreach(_t runtime log manager bus_object service)
  maelo_add_test(maelo_${_t}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${_t}_test.cpp
                 LIBS maelo_service maelo_test_support maelo_daemon_test_support)
endforeach()
# The black-box tests run the built daemon.
add_dependencies(maelo_service_test maelo_daemon)

# Round-trip and memory bench of the built daemon; not part of the default build.
add_executable(maelo_daemon_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/daemon_bench.cpp)
target_link_libraries(maelo_daemon_bench PRIVATE maelo_test_support)
add_dependencies(maelo_daemon_bench maelo_daemon)
