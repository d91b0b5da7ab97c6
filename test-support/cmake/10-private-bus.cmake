# Private system bus, daemon runner and event recorder for the black-box tests.
add_library(maelo_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/private_bus.cpp)
target_include_directories(maelo_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(maelo_test_support PUBLIC flash_client_bus maelo_result fmt::fmt Threads::Threads)
target_compile_definitions(maelo_test_support PRIVATE
  MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}")
