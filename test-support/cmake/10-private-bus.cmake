# Private system bus, daemon runner and event recorder for the black-box tests.
add_library(maelo_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/private_bus.cpp)
target_include_directories(maelo_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(maelo_test_support PUBLIC flash_client_bus flash_client maelo_result fmt::fmt Threads::Threads GTest::gtest)
target_compile_definitions(maelo_test_support PRIVATE
  MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}")

# The daemon's in-process fixtures (daemon_fixtures.hpp, temp_dir.hpp): header only.
add_library(maelo_daemon_test_support INTERFACE)
target_include_directories(maelo_daemon_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(maelo_daemon_test_support INTERFACE maelo_runtime Boost::headers GTest::gtest)
