# Owned descriptors and the whole-file reader both programs use.
add_library(flash_client_files STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/files.cpp)
target_include_directories(flash_client_files PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

maelo_add_test(flash_client_files_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/files_test.cpp
  LIBS flash_client_files)
