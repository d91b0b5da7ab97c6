#include "runtime/thread_handle.hpp"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace maelo {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// An exception that ends a job's task is a fault of the daemon: it is logged,
// never dropped with the task.
void log_exception(std::string_view target, std::string_view name, std::exception_ptr ep) {
  if (!ep) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error(target, "{} task ended by an exception: {}", name, what);
}

}  // namespace

asio::awaitable<bool> JoinState::wait_for(std::chrono::steady_clock::duration timeout) {
  if (done()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  for (;;) {
    if (done()) co_return true;
    auto which = co_await (wakeup_->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) co_return done();
  }
}

asio::awaitable<void> ThreadHandle::stop(ThreadHandle handle, std::chrono::steady_clock::duration timeout) {
  handle.shutdown_.send(true);
  bool ended = co_await handle.join_->wait_for(timeout);
  if (!ended) log::warn("maelo_daemon::workers", "Task didn't stop gracefully");
  handle.shutdown_.close();
}

ThreadHandle spawn_worker(asio::any_io_executor runtime, WorkerNames names, JobBody body, JobErrorHook on_error) {
  // The job and everything it starts on its own executor share one strand.
  auto ex = task_strand(runtime);
  auto [tx, rx] = make_stop_channel(ex);
  auto join = std::make_shared<JoinState>(ex);
  auto task = [names, join, body = std::move(body), on_error = std::move(on_error),
               rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    if (!names.log_name.empty()) log::info(names.target, "{} starting...", names.log_name);
    Result<void> result = co_await body(std::move(rx));
    if (!result) {
      if (!names.log_name.empty()) log::error(names.target, "{} error: {}", names.log_name, result.error().message);
      if (on_error) co_await on_error(result.error());
    }
    if (!names.log_name.empty()) log::info(names.target, "{} stopped", names.log_name);
    // Finished as soon as its end is logged, not once the completion below has
    // been scheduled: a start that follows the end line never meets the job as
    // still running.
    join->mark_done();
  };
  asio::co_spawn(ex, std::move(task), [join, names](std::exception_ptr ep) {
    log_exception(names.target, names.log_name.empty() ? "Worker" : names.log_name, ep);
    join->mark_done();
  });
  return ThreadHandle(join, std::move(tx));
}

ThreadHandle spawn_unstoppable(asio::any_io_executor runtime, std::function<asio::awaitable<void>()> body) {
  auto ex = task_strand(runtime);
  auto [tx, rx] = make_stop_channel(ex);
  auto join = std::make_shared<JoinState>(ex);
  // The receiving end is dropped here, before the task runs: a stop finds no receiver.
  { auto dropped = std::move(rx); }
  asio::co_spawn(ex, std::move(body), [join](std::exception_ptr ep) {
    log_exception("maelo_daemon::workers", "Worker", ep);
    join->mark_done();
  });
  return ThreadHandle(join, std::move(tx));
}

}  // namespace maelo
