#pragma once
// The command queue: the bus calls fill it, the command loop drains it, in
// arrival order and at most COMMAND_QUEUE_CAPACITY at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/caller.hpp"

namespace maelo {

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 32;

namespace detail {
struct CommandQueueState;
}

// A sending end of the command queue. Copies are further sending ends; when the
// last one goes, the receiver sees the end once the waiting commands are taken.
class CommandSender {
 public:
  // Waits while the queue holds COMMAND_QUEUE_CAPACITY commands; fails with
  // "channel closed" once the receiver is gone.
  boost::asio::awaitable<Result<void>> send(QueuedCommand command) const;
  // Queues at once when there is room; false when full or closed (nothing queued).
  bool try_send(const QueuedCommand& command) const;
  // True when the queue is open, has room and no sender waits for room: for
  // the one thread that alone calls try_send, a try_send that follows then
  // queues, unless the queue is closed in between (the loop has ended). Lets
  // that thread answer its caller before the command loop is woken.
  bool has_room() const;

 private:
  friend struct CommandQueue;
  struct Token;
  std::shared_ptr<detail::CommandQueueState> state_;
  std::shared_ptr<Token> token_;
};

// The only receiving end.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();
  // The next command in arrival order; nullopt once the queue is closed and empty.
  boost::asio::awaitable<std::optional<QueuedCommand>> receive();

 private:
  friend struct CommandQueue;
  CommandReceiver() = default;
  std::shared_ptr<detail::CommandQueueState> state_;
};

struct CommandQueue {
  static std::pair<CommandSender, CommandReceiver> create(boost::asio::any_io_executor ex,
                                                          std::size_t capacity = COMMAND_QUEUE_CAPACITY);
};

}  // namespace maelo
