#pragma once
// The daemon's bus object: ExecuteCommand feeds the command queue, Event
// carries every DaemonEvent out. Also the command queue itself, which the bus
// calls fill and the command loop drains.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "flash_client/bus.hpp"
#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/dbus_handle.hpp"
#include "runtime/signal.hpp"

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
  boost::asio::awaitable<Result<void>> send(DaemonCommand command) const;
  // Queues at once when there is room; false when full or closed (nothing queued).
  bool try_send(const DaemonCommand& command) const;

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
  boost::asio::awaitable<std::optional<DaemonCommand>> receive();

 private:
  friend struct CommandQueue;
  CommandReceiver() = default;
  std::shared_ptr<detail::CommandQueueState> state_;
};

struct CommandQueue {
  static std::pair<CommandSender, CommandReceiver> create(boost::asio::any_io_executor ex,
                                                          std::size_t capacity = COMMAND_QUEUE_CAPACITY);
};

// One-shot cancel signal; nothing in the daemon ever triggers it.
class CancellationToken {
 public:
  explicit CancellationToken(boost::asio::any_io_executor ex) : wakeup_(std::make_shared<Wakeup>(ex)) {}
  void cancel() { wakeup_->notify(); }
  boost::asio::awaitable<void> cancelled() const { co_await wakeup_->wait(); }

 private:
  std::shared_ptr<Wakeup> wakeup_;
};

// The introspection text of FlashInterface at indentation `level`.
std::string flash_interface_introspection(std::size_t level);
// The whole Introspect answer for the object.
std::string object_introspection();

// Runs `ExecuteCommand`'s work: read the envelope, queue it.
boost::asio::awaitable<Result<std::string>> execute_command_impl(CommandSender sender, std::string command);

// The object served at the daemon's path.
class FlashInterface {
 public:
  FlashInterface(boost::asio::any_io_executor runtime, CommandSender sender)
      : runtime_(std::move(runtime)), sender_(std::move(sender)) {}
  // The node callback: every method call for the path arrives here on the bus thread.
  bool dispatch(const bus::IncomingCall& call);

 private:
  void execute_command(const bus::IncomingCall& call, std::string command);
  boost::asio::any_io_executor runtime_;
  CommandSender sender_;
};

// Sends events as the Event signal of the served object.
class BusEventSink : public EventSink {
 public:
  explicit BusEventSink(std::shared_ptr<bus::Connection> connection) : connection_(std::move(connection)) {}
  boost::asio::awaitable<Result<void>> emit(std::string event_type, std::string payload) override;

 private:
  std::shared_ptr<bus::Connection> connection_;
};

// The connection holder: the connection, the served object and the token.
class DBus {
 public:
  using Opener = std::function<Result<std::shared_ptr<bus::Connection>>()>;

  // Connects (through `open`, the system bus by default), serves FlashInterface
  // and requests the well-known name with allow-replacement, replace-existing
  // and do-not-queue.
  static Result<DBus> create(boost::asio::any_io_executor runtime, CommandSender sender, CancellationToken token,
                             Opener open = {});
  // The keeper task: holds the connection until the token is triggered.
  static boost::asio::awaitable<void> run(DBus dbus);

  const std::shared_ptr<bus::Connection>& connection() const { return state_->connection; }

 private:
  struct State {
    std::shared_ptr<bus::Connection> connection;
    bus::Registration object;
    std::optional<CancellationToken> token;
  };
  std::shared_ptr<State> state_;
};

// DbusHandle::new: DBus::create, the keeper started detached, the handle on the connection.
Result<DbusHandle> make_dbus_handle(boost::asio::any_io_executor runtime, CommandSender sender,
                                    CancellationToken token, DBus::Opener open = {});

}  // namespace maelo
