# The daemon service: bus object, command queue and loop, worker manager; and
# the daemon executable with the production wiring of the workers.
add_library(maelo_service STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dbus/mod.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/workers/mod.cpp)
target_include_directories(maelo_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(maelo_service PUBLIC maelo_runtime flash_client flash_client_bus Boost::headers fmt::fmt)

add_executable(maelo_daemon
  ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/workers/spawners.cpp)
target_link_libraries(maelo_daemon PRIVATE maelo_service)
# Each worker is wired in once its library is part of the build (the worker
# fragments may come later in the configure order, hence generator expressions).
foreach(_w usb_monitor flasher sticker_printer updater kelvo_flasher nvme_farm)
  string(TOUPPER ${_w} _W)
  target_link_libraries(maelo_daemon PRIVATE $<TARGET_NAME_IF_EXISTS:maelo_worker_${_w}>)
  target_compile_definitions(maelo_daemon PRIVATE $<$<TARGET_EXISTS:maelo_worker_${_w}>:MAELO_HAVE_${_W}=1>)
endforeach()
install(TARGETS maelo_daemon RUNTIME DESTINATION bin)

set(_svc_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
foreach(_t runtime log manager bus_object service)
  if(EXISTS ${_svc_tests}/${_t}_test.cpp)
    maelo_add_test(maelo_${_t}_test SOURCES ${_svc_tests}/${_t}_test.cpp
                   LIBS maelo_service maelo_test_support)
  endif()
endforeach()

# Round-trip and memory bench of the built daemon; not part of the default build.
add_executable(maelo_daemon_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/daemon_bench.cpp)
target_link_libraries(maelo_daemon_bench PRIVATE maelo_test_support)
add_dependencies(maelo_daemon_bench maelo_daemon)
