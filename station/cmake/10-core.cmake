# Station application core: everything the window binds, without GTK.
add_library(station_core STATIC
  src/auth_server.cpp
  src/config.cpp
  src/dbus_handler.cpp
  src/dev_mode.cpp
  src/drives.cpp
  src/log.cpp
  src/paths.cpp
  src/qa_agent.cpp)
target_include_directories(station_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(station_core PUBLIC
  flash_client flash_client_bus flash_client_files flash_client_proxy maelo_platform maelo_result fmt::fmt Threads::Threads
  CURL::libcurl)

# Tests that bind the system's fixed ports take a lock, so they never run in parallel.
function(station_core_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE station_core ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test-support)
  target_compile_definitions(${name} PRIVATE
    MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    STATION_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/core")
  set(_props TIMEOUT 300)
  if(T_LOCK)
    list(APPEND _props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

station_core_test(station_dev_mode_test SOURCES tests/dev_mode_test.cpp)
station_core_test(station_auth_server_test SOURCES tests/auth_server_test.cpp LOCK station_auth_ports)
station_core_test(station_qa_agent_test SOURCES tests/qa_agent_test.cpp LOCK station_qa_agent_port)
station_core_test(station_drives_test SOURCES tests/drives_test.cpp)
station_core_test(station_log_test SOURCES tests/log_test.cpp)
station_core_test(station_config_test SOURCES tests/config_test.cpp)
# The daemon link and relay run against a private bus; the real daemon is used when built.
station_core_test(station_dbus_handler_test SOURCES tests/dbus_handler_test.cpp LIBS maelo_test_support PkgConfig::SYSTEMD)
if(TARGET maelo_daemon)
  add_dependencies(station_dbus_handler_test maelo_daemon)
endif()

# Relay round trip against a direct call; run by hand, not part of the tests:
#   cmake --build <dir> --target station_relay_bench && <dir>/station/station_relay_bench
add_executable(station_relay_bench ${PROJECT_SOURCE_DIR}/bench/relay_bench.cpp)
target_link_libraries(station_relay_bench PRIVATE station_core maelo_test_support)
set_target_properties(station_relay_bench PROPERTIES EXCLUDE_FROM_ALL ON)
