# How the daemon reaches the system: child processes (argument-list spawn, own
# process group, drained streams), the inotify tree watcher, sysfs, mount
# tables, block devices, caller-named paths and compiled patterns.
add_library(maelo_platform STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/block_device.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/caller_path.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/mounts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/read_watch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/regex.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/sysfs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/src/tree_watcher.cpp)
target_include_directories(maelo_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/platform/include)
target_link_libraries(maelo_platform PUBLIC maelo_runtime flash_client_files flash_client_text PRIVATE PkgConfig::PCRE2)

maelo_add_test(process_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/process_test.cpp
  LIBS maelo_platform maelo_daemon_test_support)

maelo_add_test(caller_path_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/caller_path_test.cpp
  LIBS maelo_platform maelo_daemon_test_support)

maelo_add_test(read_watch_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/read_watch_test.cpp
  LIBS maelo_platform maelo_daemon_test_support)
