# The station's client of the daemon's bus interface.
add_library(flash_client_proxy STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/proxy.cpp)
target_include_directories(flash_client_proxy PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(flash_client_proxy PUBLIC flash_client flash_client_bus)
