# The shared protocol library: JSON reader/writer and the command and event records.
add_library(flash_client STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/records.cpp)
target_include_directories(flash_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(flash_client PUBLIC maelo_result flash_client_text fmt::fmt)
set_target_properties(flash_client PROPERTIES POSITION_INDEPENDENT_CODE ON)

maelo_add_test(flash_client_json_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_test.cpp
  LIBS flash_client)
maelo_add_test(flash_client_records_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/records_test.cpp
  LIBS flash_client)
