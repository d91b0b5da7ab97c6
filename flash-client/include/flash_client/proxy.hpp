#pragma once
// The station's client of the daemon's bus interface: one method,
// ExecuteCommand, and the Event signal.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "flash_client/bus.hpp"
#include "flash_client/result.hpp"

namespace maelo {

// Keeps an Event subscription alive; dropping it ends the delivery.
class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(EventSubscription&&) noexcept = default;
  EventSubscription& operator=(EventSubscription&&) noexcept = default;

 private:
  friend class FlashInterfaceProxy;
  struct State;
  std::shared_ptr<State> state_;
  bus::Registration owner_changes_;
  bus::Registration events_;
};

class FlashInterfaceProxy {
 public:
  // Binds a proxy to a connection; makes no call on the bus.
  explicit FlashInterfaceProxy(std::shared_ptr<bus::Connection> connection);
  // Opens the system bus and binds a proxy to it.
  static Result<std::shared_ptr<FlashInterfaceProxy>> connect_system();

  // Calls ExecuteCommand with the command text and waits for the reply with no
  // time limit. An error reply reads "<error name>: <message>", or
  // "<error name>: no details" when the reply carries no message.
  Result<std::string> execute_command(const std::string& command_json) const;
  // The same call without waiting: `done` runs once on the bus thread with the
  // reply or the error text above (also when the connection is lost).
  void execute_command_async(const std::string& command_json,
                             std::function<void(Result<std::string>)> done) const;

  // Delivers the text of every Event signal whose sender is the connection
  // that currently owns the daemon's name (followed through NameOwnerChanged,
  // so a daemon that starts or restarts later is picked up). Signals from any
  // other sender, and signals whose body is not exactly one string, are
  // dropped. `on_event` runs on the bus thread, in the order received;
  // `on_end` runs once when the bus connection is lost. `on_owner` runs on
  // the bus thread each time the name's owner changes, first with the owner
  // the bus reports when the subscription is made (before this returns), and
  // always before any event of a new owner: the owner's unique name, or ""
  // when nothing owns the name.
  Result<EventSubscription> receive_event(std::function<void(const std::string& event_json)> on_event,
                                          std::function<void()> on_end = {},
                                          std::function<void(const std::string& owner)> on_owner = {}) const;

  const std::shared_ptr<bus::Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<bus::Connection> connection_;
};

// "<name>: <message>" or "<name>: no details".
std::string method_error_text(const bus::MethodError& error);

}  // namespace maelo
