# The RAII sd-bus layer both programs talk through.
add_library(flash_client_bus STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/bus.cpp)
target_include_directories(flash_client_bus PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(flash_client_bus PUBLIC maelo_result flash_client_text PkgConfig::SYSTEMD fmt::fmt Threads::Threads)

maelo_add_test(flash_client_bus_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/bus_test.cpp
  LIBS flash_client_bus maelo_test_support)
