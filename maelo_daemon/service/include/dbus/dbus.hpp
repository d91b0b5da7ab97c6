#pragma once
// The daemon's bus connection: connects, serves FlashInterface, owns the
// well-known name, and keeps all of it for the life of the process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "dbus/flash_interface.hpp"
#include "flash_client/bus.hpp"
#include "flash_client/result.hpp"
#include "runtime/command_queue.hpp"
#include "runtime/event_sink.hpp"

namespace maelo {

struct DBusOptions {
  // Opens the connection; the system bus when empty.
  std::function<Result<std::shared_ptr<bus::Connection>>()> open;
  // Runs on the bus thread when the connection is lost.
  std::function<void()> on_lost;
  std::size_t waiting_bytes_limit = WAITING_BYTES_LIMIT;
};

class DBus {
 public:
  using Opener = decltype(DBusOptions::open);
  using Options = DBusOptions;

  // Connects (through `open`, the system bus by default), serves FlashInterface
  // and requests the well-known name with allow-replacement, replace-existing
  // and do-not-queue.
  static Result<DBus> create(boost::asio::any_io_executor runtime, CommandSender sender, Options options = {});
  // The keeper task: holds the connection and the served object; never ends.
  static boost::asio::awaitable<void> run(DBus dbus);

  const std::shared_ptr<bus::Connection>& connection() const { return state_->connection; }

 private:
  struct State {
    std::shared_ptr<bus::Connection> connection;
    bus::Registration object;
  };
  std::shared_ptr<State> state_;
};

// DBus::create, the keeper started detached, and the event handle on the connection.
Result<DbusHandle> make_dbus_handle(boost::asio::any_io_executor runtime, CommandSender sender,
                                    DBus::Options options = {});

}  // namespace maelo
