# Station application core: everything the window binds, without GTK.
add_library(station_core STATIC
  core/src/auth_server.cpp
  core/src/config.cpp
  core/src/dbus_handler.cpp
  core/src/dev_mode.cpp
  core/src/drives.cpp
  core/src/http_transfers.cpp
  core/src/installed_package.cpp
  core/src/log.cpp
  core/src/paths.cpp
  core/src/qa_agent.cpp)
target_include_directories(station_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/core/include)
target_link_libraries(station_core PUBLIC
  flash_client flash_client_bus flash_client_files flash_client_proxy maelo_platform maelo_result fmt::fmt Threads::Threads
  CURL::libcurl Boost::headers)

# Tests that bind the system's fixed ports take a lock, so they never run in parallel.
set(_core_test_defs STATION_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/core")
foreach(_t dev_mode drives installed_package log config)
  maelo_add_test(station_${_t}_test SOURCES tests/${_t}_test.cpp LIBS station_core DEFINITIONS ${_core_test_defs})
endforeach()
maelo_add_test(station_auth_server_test SOURCES tests/auth_server_test.cpp LIBS station_core
  DEFINITIONS ${_core_test_defs} LOCK station_auth_ports)
maelo_add_test(station_qa_agent_test SOURCES tests/qa_agent_test.cpp LIBS station_core
  DEFINITIONS ${_core_test_defs} LOCK station_qa_agent_port)
# The daemon link and relay run against a private bus and the real daemon.
maelo_add_test(station_dbus_handler_test SOURCES tests/dbus_handler_test.cpp
  LIBS station_core maelo_test_support PkgConfig::SYSTEMD DEFINITIONS ${_core_test_defs})
add_dependencies(station_dbus_handler_test maelo_daemon)

# Relay round trip against a direct call; run by hand, not part of the tests:
#   cmake --build <dir> --target station_relay_bench && <dir>/station/station_relay_bench
add_executable(station_relay_bench ${PROJECT_SOURCE_DIR}/bench/relay_bench.cpp)
target_link_libraries(station_relay_bench PRIVATE station_core maelo_test_support)
set_target_properties(station_relay_bench PROPERTIES EXCLUDE_FROM_ALL ON)
