#pragma once
// Runs blocking file and sysfs work on the runtime's blocking pool and resumes
// the coroutine on its own executor with the result.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace maelo {

// The process-wide pool for blocking work.
boost::asio::thread_pool& blocking_pool();

template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await boost::asio::this_coro::executor;
  // The completion is bound to the pool: a plain post to the pool would only
  // hand the resumption back to the coroutine's own executor, so the work
  // would run there, and the pool thread would keep that executor's work
  // guard until after it had resumed the coroutine.
  auto to_pool = boost::asio::bind_executor(blocking_pool().get_executor(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::post(to_pool);
    fn();
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  } else {
    co_await boost::asio::post(to_pool);
    std::optional<R> out(fn());
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace maelo
