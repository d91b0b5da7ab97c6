#include "flash_client/proxy.hpp"

#include <future>
#include <optional>

#include "flash_client/records.hpp"

namespace maelo {

struct EventSubscription::State {
  std::mutex mutex;
  std::string owner;  // unique name of the daemon's current owner, "" when none
  std::function<void(const std::string&)> on_event;
  std::function<void(const std::string&)> on_owner;
  // Touched on the bus thread only: the owner last handed to `on_owner`.
  std::optional<std::string> reported;

  // Runs on the bus thread, outside the lock: the observer hears each change once.
  void set_owner(std::string next) {
    {
      std::lock_guard lock(mutex);
      owner = next;
    }
    if (!on_owner || reported == next) return;
    reported = next;
    on_owner(next);
  }
};

std::string method_error_text(const bus::MethodError& error) {
  return error.name + ": " + (error.message.empty() ? std::string("no details") : error.message);
}

FlashInterfaceProxy::FlashInterfaceProxy(std::shared_ptr<bus::Connection> connection)
    : connection_(std::move(connection)) {}

Result<std::shared_ptr<FlashInterfaceProxy>> FlashInterfaceProxy::connect_system() {
  auto connection = bus::Connection::open_system();
  if (!connection) return std::unexpected(connection.error());
  return std::make_shared<FlashInterfaceProxy>(std::move(*connection));
}

Result<std::string> FlashInterfaceProxy::execute_command(const std::string& command_json) const {
  auto reply = connection_->call_method(kDaemonBusName, kDaemonObjectPath, kDaemonInterface, "ExecuteCommand",
                                        command_json, bus::Timeout::infinite());
  if (!reply) return fail(method_error_text(reply.error()));
  return std::move(*reply);
}

void FlashInterfaceProxy::execute_command_async(const std::string& command_json,
                                                std::function<void(Result<std::string>)> done) const {
  connection_->call_method_async(kDaemonBusName, kDaemonObjectPath, kDaemonInterface, "ExecuteCommand", command_json,
                                 bus::Timeout::infinite(), [done = std::move(done)](bus::CallResult<std::string> reply) {
                                   if (!reply) return done(fail(method_error_text(reply.error())));
                                   done(std::move(*reply));
                                 });
}

Result<EventSubscription> FlashInterfaceProxy::receive_event(std::function<void(const std::string&)> on_event,
                                                             std::function<void()> on_end,
                                                             std::function<void(const std::string&)> on_owner) const {
  EventSubscription sub;
  sub.state_ = std::make_shared<EventSubscription::State>();
  sub.state_->on_event = std::move(on_event);
  sub.state_->on_owner = std::move(on_owner);
  std::weak_ptr<EventSubscription::State> weak = sub.state_;

  // Owner changes first, so no change between the owner query and the
  // subscription can be missed.
  bus::SignalMatch owner_match{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameOwnerChanged", kDaemonBusName};
  auto owner_changes = connection_->add_signal_match(owner_match, [weak](const bus::Message& m) {
    auto state = weak.lock();
    if (!state || m.sender() != "org.freedesktop.DBus") return;
    auto args = m.read_strings(3, true);
    if (!args || (*args)[0] != kDaemonBusName) return;
    state->set_owner((*args)[2]);
  });
  if (!owner_changes) return std::unexpected(owner_changes.error());
  sub.owner_changes_ = std::move(*owner_changes);

  // The bus routes by the well-known sender, but a signal sent straight to us
  // bypasses match rules, and the match itself trusts any sender: so the
  // sender is checked against the tracked owner here.
  bus::SignalMatch event_match{kDaemonBusName, kDaemonObjectPath, kDaemonInterface, "Event", ""};
  auto events = connection_->add_signal_match(event_match, [weak](const bus::Message& m) {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      if (state->owner.empty() || m.sender() != state->owner) return;
    }
    if (m.path() != kDaemonObjectPath || m.interface() != kDaemonInterface || m.member() != "Event") return;
    auto text = m.read_string();
    if (!text) return;
    state->on_event(*text);
  });
  if (!events) return std::unexpected(events.error());
  sub.events_ = std::move(*events);

  // The owner query goes through the bus thread like the signals, so its
  // answer and the owner changes apply in the order the bus sent them.
  auto answered = std::make_shared<std::promise<void>>();
  auto done = answered->get_future();
  connection_->call_method_async(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", kDaemonBusName,
      bus::Timeout::after(std::chrono::seconds(25)), [weak, answered](bus::CallResult<std::string> owner) {
        if (auto state = weak.lock()) state->set_owner(owner ? *owner : std::string());
        answered->set_value();
      });
  done.wait();

  if (on_end) connection_->on_disconnect(std::move(on_end));
  return sub;
}

}  // namespace maelo
