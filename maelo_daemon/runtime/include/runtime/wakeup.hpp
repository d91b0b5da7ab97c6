#pragma once
// A thread-safe wake-up for coroutines: notify() from any thread wakes the
// coroutine waiting in wait(), or makes its next wait() return at once.
// One waiter at a time; a notification is never lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <exception>
#include <mutex>

namespace maelo {

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor ex) : channel_(ex, 1) {}
  void notify() { channel_.try_send(boost::system::error_code{}); }
  // Completes after a notify() (past or future). Cancellable.
  boost::asio::awaitable<void> wait();
  boost::asio::any_io_executor executor() { return channel_.get_executor(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// What a detached thread and the coroutine waiting for it share. The thread
// touches no object of the runtime but the waiter's wake-up, and that only
// while the waiter is there to own it: a thread that outlives its waiter, or
// the whole runtime (the waiting frame is destroyed with the io_context),
// touches nothing of it.
struct ThreadDone {
  std::mutex mutex;
  bool done = false;
  std::exception_ptr error;
  Wakeup* waiter = nullptr;

  void finish(std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    done = true;
    error = std::move(failure);
    if (waiter) waiter->notify();
  }
};

// Registers the waiter's wake-up for as long as the waiting coroutine's frame
// lives: declared after the Wakeup, so that it goes first.
class ThreadDoneWaiter {
 public:
  ThreadDoneWaiter(ThreadDone& signal, Wakeup& wakeup) : signal_(signal) {
    std::lock_guard lock(signal_.mutex);
    signal_.waiter = &wakeup;
  }
  ~ThreadDoneWaiter() {
    std::lock_guard lock(signal_.mutex);
    signal_.waiter = nullptr;
  }
  ThreadDoneWaiter(const ThreadDoneWaiter&) = delete;
  ThreadDoneWaiter& operator=(const ThreadDoneWaiter&) = delete;

 private:
  ThreadDone& signal_;
};

}  // namespace maelo
