# The daemon's runtime pieces every worker builds on: logging, stop channel,
# job handles, event handle, command queue, blocking pool, callers' threads.
add_library(maelo_runtime STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/blocking.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/caller_threads.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/command_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/event_sink.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/stop_channel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/thread_handle.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/wakeup.cpp)
target_include_directories(maelo_runtime PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/runtime/include)
target_link_libraries(maelo_runtime PUBLIC maelo_result flash_client Boost::headers fmt::fmt Threads::Threads)
