# Header-only base shared by every target: Error and Result.
add_library(maelo_result INTERFACE)
target_include_directories(maelo_result INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
