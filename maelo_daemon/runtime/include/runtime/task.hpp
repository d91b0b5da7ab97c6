#pragma once
// Every task the daemon starts runs on a strand of its own: the command loop,
// the bus keeper and each job; the tasks of bus calls waiting for room in the
// command queue share one strand, which keeps their order. The branches of one task
// (the `||` and `&&` of awaitables) and the cancellation that the first
// finished branch sends the others then never run at the same time on two
// runtime threads, so a cancellation can neither be lost nor land in the
// middle of a wait being set up. A task's own sub-tasks are started on its
// executor (`this_coro::executor`) and so share its strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace maelo {

// A new strand on the runtime, for one task.
inline boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& runtime) {
  return boost::asio::make_strand(runtime);
}

// Starts `task` on a strand of its own; `token` receives its completion.
template <class Awaitable, class Token>
decltype(auto) spawn_task(const boost::asio::any_io_executor& runtime, Awaitable&& task, Token&& token) {
  return boost::asio::co_spawn(task_strand(runtime), std::forward<Awaitable>(task), std::forward<Token>(token));
}

}  // namespace maelo
