# Child processes of the daemon (argument-list spawn, own process group, drained streams).
add_library(maelo_process STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/process.cpp)
target_include_directories(maelo_process PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(maelo_process PUBLIC maelo_runtime)

maelo_add_test(process_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/process_test.cpp
  LIBS maelo_process)
