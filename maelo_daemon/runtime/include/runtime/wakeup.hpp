#pragma once
// A thread-safe wake-up for coroutines: notify() from any thread wakes the
// coroutine waiting in wait(), or makes its next wait() return at once.
// One waiter at a time; a notification is never lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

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

}  // namespace maelo
