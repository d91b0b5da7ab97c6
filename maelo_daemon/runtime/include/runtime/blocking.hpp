#pragma once
// Runs blocking file and sysfs work on the runtime's blocking pool and resumes
// the coroutine on its own executor with the result.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace maelo {

// The process-wide pool for blocking work.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// The io_context under a runtime executor: the executor itself, or the one a
// job's strand runs on; nothing for anything else.
inline std::optional<boost::asio::io_context::executor_type> io_context_of(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    const boost::asio::any_io_executor inner = strand->get_inner_executor();
    if (const auto* io = inner.target<IoExecutor>()) return *io;
  }
  if (const auto* strand = ex.target<boost::asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  return std::nullopt;
}

// The work runs on the pool; the pool thread hands the waiting coroutine back
// through the runtime's own context, which then resumes it on its executor (a
// job's strand). No copy of that executor is ever made or dropped on a pool
// thread: one dropped there after the coroutine had already ended could
// outlive the runtime and touch its freed strand service.
template <class Work>
boost::asio::awaitable<void> on_blocking_pool(Work work) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto io = io_context_of(ex);
  if (!io) {
    // Not a runtime of ours: the work runs in place.
    work();
    co_return;
  }
  const auto io_ex = *io;
  // An exception of the work reaches the coroutine, as it would in place; on
  // the pool thread it would end the process.
  std::exception_ptr error;
  auto initiate = [&work, &error, io_ex](auto handler) {
    boost::asio::post(blocking_pool(), [&work, &error, io_ex, h = std::move(handler)]() mutable {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      // A plain lambda has no executor of its own: only the runtime's thread
      // looks up the coroutine's executor, and dispatches to it.
      boost::asio::post(io_ex, [h = std::move(h)]() mutable { boost::asio::dispatch(std::move(h)); });
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(initiate,
                                                                                      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto work = [&fn] { fn(); };
    co_await detail::on_blocking_pool(work);
  } else {
    std::optional<R> out;
    auto work = [&fn, &out] { out.emplace(fn()); };
    co_await detail::on_blocking_pool(work);
    co_return std::move(*out);
  }
}

}  // namespace maelo
