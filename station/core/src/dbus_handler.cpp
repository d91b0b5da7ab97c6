#include "dbus_handler.hpp"

#include <functional>

#include "flash_client/json.hpp"
#include "flash_client/records.hpp"
#include "log.hpp"

namespace station {
namespace {

constexpr std::string_view LIB_TARGET = "zorvik_maelo_table_lib";
constexpr std::string_view RELAY_TARGET = "zorvik_maelo_table_lib::dbus_handler";
constexpr std::string_view PRESENCE_EVENT = "daemon-presence";

std::string command_text(std::string_view type, std::string_view payload) {
  return maelo::to_json(maelo::DaemonCommand{std::string(type), std::string(payload)});
}

}  // namespace

std::string missing_state_error(std::string_view field, std::string_view command) {
  return fmt::format("state `{}` is not available yet for command `{}`", field, command);
}

std::string presence_json(const DaemonPresence::Snapshot& p) {
  std::string out;
  maelo::json::Writer w(out);
  w.begin_object();
  w.key("present");
  w.boolean(p.present);
  w.key("owner");
  if (p.owner.empty()) w.null(); else w.string(p.owner);
  w.key("reason");
  if (p.reason.empty()) w.null(); else w.string(p.reason);
  w.key("seq");
  w.u64(p.seq);
  w.end_object();
  return out;
}

void DaemonPresence::owner_changed(const std::string& owner) {
  Snapshot next;
  next.present = !owner.empty();
  next.owner = owner;
  if (!next.present) next.reason = fmt::format("No process owns {} on the system bus.", maelo::kDaemonBusName);
  set(std::move(next));
}

void DaemonPresence::connection_lost() {
  Snapshot next;
  next.reason = "The station lost its connection to the system bus.";
  std::lock_guard lock(mutex_);
  connection_lost_ = true;
  next.seq = current_.seq + 1;
  current_ = next;
  if (emit_) (void)emit_(PRESENCE_EVENT, presence_json(current_));
}

// Emitting under the lock keeps the events in the order of the changes; the
// emit only queues the event for the window.
void DaemonPresence::set(Snapshot next) {
  std::lock_guard lock(mutex_);
  if (connection_lost_) return;
  if (next.present == current_.present && next.owner == current_.owner && current_.seq != 0) return;
  next.seq = current_.seq + 1;
  current_ = std::move(next);
  if (emit_) (void)emit_(PRESENCE_EVENT, presence_json(current_));
}

DaemonPresence::Snapshot DaemonPresence::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

maelo::Result<maelo::EventSubscription> forward_daemon_events(const maelo::FlashInterfaceProxy& proxy, EmitFn emit,
                                                              std::shared_ptr<DaemonPresence> presence) {
  std::function<void()> on_end;
  std::function<void(const std::string&)> on_owner;
  if (presence) {
    on_end = [presence] { presence->connection_lost(); };
    on_owner = [presence](const std::string& owner) { presence->owner_changed(owner); };
  }
  return proxy.receive_event(
      [emit = std::move(emit)](const std::string& event_json) {
        log::debug(LIB_TARGET, "Received DBus event: {}", event_json);
        std::string payload;
        maelo::json::append_string(payload, event_json);
        if (emit) (void)emit("dbus-event", std::move(payload));
      },
      std::move(on_end), std::move(on_owner));
}

std::shared_ptr<DaemonLink> connect_daemon(EmitFn emit) {
  auto proxy = maelo::FlashInterfaceProxy::connect_system();
  if (!proxy) {
    log::error(LIB_TARGET, "Failed to create proxy: {}", proxy.error().message);
    return nullptr;
  }
  log::info(LIB_TARGET, "DBus proxy initialized");
  auto link = std::make_shared<DaemonLink>();
  link->proxy = std::move(*proxy);
  link->presence = std::make_shared<DaemonPresence>(emit);
  auto events = forward_daemon_events(*link->proxy, std::move(emit), link->presence);
  if (events)
    link->events = std::move(*events);
  else
    log::error(LIB_TARGET, "Failed to subscribe to daemon events: {}", events.error().message);
  return link;
}

boost::asio::awaitable<maelo::Result<std::string>> execute_command(const maelo::FlashInterfaceProxy& proxy,
                                                                   std::string command_json) {
  co_return co_await await_completion<maelo::Result<std::string>>(
      [&proxy, &command_json](std::function<void(maelo::Result<std::string>)> done) {
        proxy.execute_command_async(command_json, std::move(done));
      });
}

boost::asio::awaitable<maelo::Result<std::string>> async_send_dbus_command(
    std::shared_ptr<maelo::FlashInterfaceProxy> proxy, std::shared_ptr<ConfigState> config,
    std::string command_type, std::string payload) {
  if (!proxy) co_return maelo::fail(missing_state_error("proxy", "send_dbus_command"));
  if (!config) co_return maelo::fail(missing_state_error("config", "send_dbus_command"));
  // Payloads may carry anything the UI sends; this line is never formatted at Info.
  log::debug(RELAY_TARGET, "Received command from frontend - type: {}, payload: {}", command_type, payload);

  if (command_type == "get_config") {
    auto held = co_await config->lock.lock_shared();
    co_return to_pretty_json(config->config);
  }
  if (command_type == "update_config") {
    auto held = co_await config->lock.lock();
    auto parsed = read_config(payload);
    if (!parsed) co_return std::unexpected(parsed.error());
    config->config = std::move(*parsed);
    if (auto saved = config->config.save(config->paths); !saved) co_return std::unexpected(saved.error());
    co_return std::string();
  }
  if (command_type == maelo::command_type::usb_worker_restart) {
    // Held until the daemon answers, so the monitor starts with the bay table
    // that no concurrent "update_config" can change under it.
    auto held = co_await config->lock.lock();
    std::string bays = maelo::to_json(maelo::StartUsbWorkerPayload{config->config.bays});
    co_return co_await execute_command(*proxy, command_text(command_type, bays));
  }
  auto reply = co_await execute_command(*proxy, command_text(command_type, payload));
  if (!reply) {
    log::error(RELAY_TARGET, "Command execution failed: {}", reply.error().message);
    co_return std::unexpected(reply.error());
  }
  log::debug(RELAY_TARGET, "Command executed successfully: {}", *reply);
  co_return reply;
}

maelo::Result<std::string> send_dbus_command(const std::shared_ptr<maelo::FlashInterfaceProxy>& proxy,
                                             const std::shared_ptr<ConfigState>& config,
                                             std::string_view command_type, std::string_view payload) {
  return run_here(async_send_dbus_command(proxy, config, std::string(command_type), std::string(payload)));
}

}  // namespace station
