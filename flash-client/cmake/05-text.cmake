# The text rules every layer shares: UTF-8 repair, quoted and escaped forms,
# the operating system's error text, trimming.
add_library(flash_client_text STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/text.cpp)
target_include_directories(flash_client_text PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(flash_client_text PUBLIC fmt::fmt)
set_target_properties(flash_client_text PROPERTIES POSITION_INDEPENDENT_CODE ON)

maelo_add_test(flash_client_text_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_test.cpp
  LIBS flash_client_text)
