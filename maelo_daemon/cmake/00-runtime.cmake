# The daemon's runtime pieces every worker builds on: logging, stop channel,
# job handles, event handle, blocking pool.
add_library(maelo_runtime STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/signal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/stop_channel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/thread_handle.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/log.cpp)
target_include_directories(maelo_runtime PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(maelo_runtime PUBLIC maelo_result flash_client_text Boost::headers fmt::fmt Threads::Threads)
