#pragma once
// The station's commands run as coroutines that hold no thread while they
// wait: work that completes on another thread (the bus thread, the transfer
// thread) resumes the waiting coroutine on its own executor. Also the
// configuration's reader-writer lock, whose waiters hold no thread either.
//
// The station's coroutines take their arguments by value and declare no
// default arguments. An aggregate (an options struct) is handed to one as a
// named value, never as a temporary: g++ 12 copies a temporary aggregate into
// the coroutine's frame bytewise, and its strings then free memory they do
// not own.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace station {

// Suspends the coroutine until `start(done)`'s `done(value)` is called, once,
// from any thread. The waiting counts as work of the coroutine's executor, so
// an io_context driving it does not run out of work meanwhile.
template <class T, class Start>
boost::asio::awaitable<T> await_completion(Start start) {
  auto initiate = [&start](auto handler) {
    using Handler = decltype(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    using Work = decltype(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
    // std::function wants a copyable callback; the handler itself is move-only.
    struct Waiting {
      std::optional<Handler> handler;
      std::optional<Work> work;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->handler.emplace(std::move(handler));
    waiting->work.emplace(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
    start([waiting, ex](T value) {
      // The work ends on the executor's own thread: ended here, it could let
      // the context stop and go away while this thread still posts to it.
      boost::asio::post(ex, [waiting, value = std::move(value)]() mutable {
        waiting->work.reset();
        auto h = std::move(*waiting->handler);
        waiting->handler.reset();
        std::move(h)(std::move(value));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      initiate, boost::asio::use_awaitable);
}

// Runs a task to its end on the calling thread: the blocking form of a
// command, for callers that are not coroutines themselves.
template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return result.get();
}

// A first-come first-served reader-writer lock for coroutines: a task that
// waits for it is suspended, not parked on a thread.
class AsyncSharedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exclusive_(other.exclusive_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release(exclusive_);
    }

   private:
    friend class AsyncSharedMutex;
    Guard(AsyncSharedMutex* owner, bool exclusive) : owner_(owner), exclusive_(exclusive) {}
    AsyncSharedMutex* owner_;
    bool exclusive_;
  };

  boost::asio::awaitable<Guard> lock() { return acquire(true); }
  boost::asio::awaitable<Guard> lock_shared() { return acquire(false); }

 private:
  struct Waiter {
    bool exclusive;
    std::function<void(bool)> grant;
  };

  bool free_for(bool exclusive) const { return exclusive ? !writer_ && readers_ == 0 : !writer_; }
  void take(bool exclusive) {
    if (exclusive)
      writer_ = true;
    else
      ++readers_;
  }

  boost::asio::awaitable<Guard> acquire(bool exclusive) {
    co_await await_completion<bool>([this, exclusive](std::function<void(bool)> granted) {
      std::lock_guard hold(mutex_);
      if (queue_.empty() && free_for(exclusive)) {
        take(exclusive);
        granted(true);
      } else {
        queue_.push_back(Waiter{exclusive, std::move(granted)});
      }
    });
    co_return Guard(this, exclusive);
  }

  void release(bool exclusive) {
    std::lock_guard hold(mutex_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
    // Waiters are let in in arrival order: a writer waits for the readers
    // before it, and readers behind a waiting writer wait for it.
    while (!queue_.empty() && free_for(queue_.front().exclusive)) {
      take(queue_.front().exclusive);
      auto grant = std::move(queue_.front().grant);
      queue_.pop_front();
      grant(true);  // only posts the waiter's resumption
    }
  }

  std::mutex mutex_;
  std::deque<Waiter> queue_;
  int readers_ = 0;
  bool writer_ = false;
};

}  // namespace station
