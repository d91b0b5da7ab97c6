/*
 * Connects a user interface to the daemon on the system bus, in both directions. Commands go
 * through async_send_dbus_command, which answers the configuration commands itself and sends the
 * rest to the daemon. Events come back through forward_daemon_events, which updates the shared
 * KelvoWrite and DaemonPresence and passes the event text to the emit function. DaemonLink owns
 * the current proxy and subscription, and its mender thread replaces both when the connection
 * ends. The bus callbacks and that thread meet in the Loss record: a callback sets its flag, and
 * the thread wakes, retries with growing waits and finally gives up.
 */
#include "dbus_handler.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "flash_client/json.hpp"
#include "flash_client/records.hpp"
#include "log.hpp"

namespace station {
namespace {

constexpr std::string_view LIB_TARGET = "zorvik_maelo_table_lib";
constexpr std::string_view RELAY_TARGET = "zorvik_maelo_table_lib::dbus_handler";
constexpr std::string_view PRESENCE_EVENT = "daemon-presence";

// The payload goes in as a string field, not as nested JSON, so a payload that is itself JSON is
// encoded a second time inside the command.
std::string command_text(std::string_view type, std::string_view payload) {
  return maelo::to_json(maelo::DaemonCommand{std::string(type), std::string(payload)});
}

}  // namespace

std::string missing_state_error(std::string_view field, std::string_view command) {
  return fmt::format("state `{}` is not available yet for command `{}`", field, command);
}

std::string_view link_name(DaemonPresence::Link link) {
  switch (link) {
    case DaemonPresence::Link::up: return "up";
    case DaemonPresence::Link::reconnecting: return "reconnecting";
    case DaemonPresence::Link::lost: return "lost";
  }
  return "up";
}

// Empty owner and reason become null, so the reader need not tell an empty string from a missing
// one. An owner of ":1.42" with no reason gives that string for "owner" and null for "reason".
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
  w.key("link");
  w.string(link_name(p.link));
  w.end_object();
  return out;
}

// An empty name means that nobody owns the daemon's bus name. That is a state of the daemon, not
// of the connection, so the link is left alone and only the reason explains the absence.
void DaemonPresence::owner_changed(const std::string& owner) {
  Snapshot next;
  next.present = !owner.empty();
  next.owner = owner;
  if (!next.present) next.reason = fmt::format("No process owns {} on the system bus.", maelo::kDaemonBusName);
  set(std::move(next));
}

void DaemonPresence::connection_lost() {
  std::lock_guard lock(mutex_);
  // Only the step away from up is reported. A second report of the same loss, or one that comes
  // after giving up, changes nothing and emits nothing.
  if (link_ == Link::up) set_link_locked(Link::reconnecting, std::string(BUS_LOST_RECONNECTING));
}

void DaemonPresence::connection_back() {
  std::lock_guard lock(mutex_);
  // Emits nothing and leaves current_ as it was: the snapshot goes on showing the loss until the
  // new connection reports an owner. Setting link_ is what lets set() accept that report.
  link_ = Link::up;
}

void DaemonPresence::connection_given_up() {
  std::lock_guard lock(mutex_);
  set_link_locked(Link::lost, std::string(BUS_LOST_FOR_GOOD));
}

// The caller must hold mutex_. The snapshot is built afresh, so the owner known before the loss is
// not carried over, while seq continues from the last one.
void DaemonPresence::set_link_locked(Link link, std::string reason) {
  link_ = link;
  Snapshot next;
  next.reason = std::move(reason);
  next.link = link;
  next.seq = current_.seq + 1;
  current_ = std::move(next);
  if (emit_) (void)emit_(PRESENCE_EVENT, presence_json(current_));
}

// Emitting under the lock keeps the events in the order of the changes; the
// emit only queues the event for the window.
void DaemonPresence::set(Snapshot next) {
  std::lock_guard lock(mutex_);
  // An owner report that arrives while the link is down, such as a late one from the old
  // connection, must not hide the loss.
  if (link_ != Link::up) return;
  // Repeats are dropped, with two exceptions. The first report passes even if it equals the
  // initial state, since seq is still 0, and the first one after a reconnect passes even for the
  // same owner, since current_ still shows the link as down.
  if (next.present == current_.present && next.owner == current_.owner && current_.link == Link::up &&
      current_.seq != 0)
    return;
  next.seq = current_.seq + 1;
  current_ = std::move(next);
  if (emit_) (void)emit_(PRESENCE_EVENT, presence_json(current_));
}

DaemonPresence::Snapshot DaemonPresence::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

maelo::Result<maelo::EventSubscription> forward_daemon_events(const maelo::FlashInterfaceProxy& proxy, EmitFn emit,
                                                              std::shared_ptr<DaemonPresence> presence,
                                                              std::shared_ptr<KelvoWrite> write,
                                                              std::function<void()> on_lost) {
  std::function<void()> on_end;
  std::function<void(const std::string&)> on_owner;
  if (presence || write || on_lost) {
    // The write is told first, so that its state is settled before presence emits the loss, and
    // on_lost comes last because it may start the reconnect.
    on_end = [presence, write, on_lost = std::move(on_lost)] {
      if (write) write->daemon_gone();
      if (presence) presence->connection_lost();
      if (on_lost) on_lost();
    };
  }
  if (presence || write) {
    // The write ends with the daemon that ran it, before the UI hears of a change.
    on_owner = [presence, write](const std::string& owner) {
      if (write) write->daemon_gone();
      if (presence) presence->owner_changed(owner);
    };
  }
  return proxy.receive_event(
      [emit = std::move(emit), write](const std::string& event_json) {
        log::debug(LIB_TARGET, "Received DBus event: {}", event_json);
        // The write's state takes in the event before the window hears of it, so a query sent in
        // response finds the newer state.
        if (write) write->daemon_event(event_json);
        std::string payload;
        maelo::json::append_string(payload, event_json);
        if (emit) (void)emit("dbus-event", std::move(payload));
      },
      std::move(on_end), std::move(on_owner));
}

DaemonLink::DaemonLink(EmitFn emit, ReconnectPolicy policy)
    : presence(std::make_shared<DaemonPresence>(emit)),
      kelvo_write(std::make_shared<KelvoWrite>()),
      emit_(std::move(emit)),
      policy_(policy) {}

DaemonLink::~DaemonLink() {
  // The mender works on this object through a raw pointer, so it has to finish before any member
  // is destroyed. The stop request wakes it from either of its waits.
  if (mender_.joinable()) {
    mender_.request_stop();
    mender_.join();
  }
}

std::shared_ptr<maelo::FlashInterfaceProxy> DaemonLink::proxy() const {
  std::lock_guard lock(mutex_);
  return proxy_;
}

std::string DaemonLink::unreachable() const {
  auto p = presence->snapshot();
  // Reads the link from the snapshot, not from link_, so the reason for the loss is still returned
  // after a reconnect until an owner is reported. An empty string means that no loss is showing.
  return p.link == DaemonPresence::Link::up ? std::string() : p.reason;
}

bool DaemonLink::attach(std::shared_ptr<maelo::FlashInterfaceProxy> proxy) {
  // The proxy is in place before the owner is reported: the commands a page
  // sends when it hears of the daemon take the new connection.
  std::shared_ptr<maelo::FlashInterfaceProxy> old_proxy;
  {
    std::lock_guard lock(mutex_);
    old_proxy = std::exchange(proxy_, proxy);
  }
  presence->connection_back();
  // The weak pointer lets a callback that outlives the link find nothing and return, and keeps the
  // subscription from holding the record alive.
  auto on_lost = [loss = std::weak_ptr<Loss>(loss_)] {
    auto l = loss.lock();
    if (!l) return;
    {
      std::lock_guard lock(l->mutex);
      l->lost = true;
    }
    l->changed.notify_all();
  };
  auto events = forward_daemon_events(*proxy, emit_, presence, kelvo_write, on_lost);
  // The loss handler is taken only from then on: a connection that ended
  // before it was in place is told here instead.
  if (events && !proxy->connection()->is_open()) {
    kelvo_write->daemon_gone();
    presence->connection_lost();
    on_lost();
  }
  // Declared after old_proxy and so destroyed before it: the old subscription ends while the proxy
  // it came from is still held.
  maelo::EventSubscription old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(events_, events ? std::move(*events) : maelo::EventSubscription());
  }
  // The old connection's subscription and proxy end here, off its bus thread.
  if (!events) {
    log::error(LIB_TARGET, "Failed to subscribe to daemon events: {}", events.error().message);
    return false;
  }
  return true;
}

void DaemonLink::mend(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(loss_->mutex);
      // False only when a stop was requested and no loss is pending. If both hold, the loop goes
      // on and the stop check after the first wait ends it.
      if (!loss_->changed.wait(lock, stop, [&] { return loss_->lost; })) return;
      // Cleared before reconnecting, so a loss of the new connection sets it again and the next
      // round starts at once.
      loss_->lost = false;
    }
    log::warn(LIB_TARGET, "Lost the connection to the system bus: reconnecting");
    const auto since = std::chrono::steady_clock::now();
    auto wait = policy_.first_wait;
    for (;;) {
      {
        std::unique_lock lock(loss_->mutex);
        // The predicate is never true, so this is a plain pause that only the timeout or a stop
        // request can end; another loss notification does not shorten it.
        loss_->changed.wait_for(lock, stop, wait, [] { return false; });
        if (stop.stop_requested()) return;
      }
      auto proxy = maelo::FlashInterfaceProxy::connect_system();
      if (proxy) {
        if (attach(std::move(*proxy))) {
          log::info(LIB_TARGET, "Reconnected to the system bus");
          break;
        }
        // A connection that took no subscription is of no use: it is dropped
        // with the next one, or when the link ends.
        presence->connection_lost();
      }
      // Checked after an attempt, so at least one is made however short the limit is. Giving up
      // ends the thread, and no later loss is handled.
      if (std::chrono::steady_clock::now() - since >= policy_.give_up_after) {
        log::error(LIB_TARGET, "Could not reconnect to the system bus: {}",
                   proxy ? std::string("the daemon's events could not be subscribed to") : proxy.error().message);
        presence->connection_given_up();
        return;
      }
      // Doubles up to the limit: a first wait of 1 s with a longest of 5 s gives 1, 2, 4, 5, 5.
      wait = std::min(wait * 2, policy_.longest_wait);
    }
  }
}

std::shared_ptr<DaemonLink> connect_daemon(EmitFn emit, ReconnectPolicy policy) {
  auto proxy = maelo::FlashInterfaceProxy::connect_system();
  if (!proxy) {
    log::error(LIB_TARGET, "Failed to create proxy: {}", proxy.error().message);
    return nullptr;
  }
  log::info(LIB_TARGET, "DBus proxy initialized");
  auto link = std::make_shared<DaemonLink>(std::move(emit), policy);
  link->attach(std::move(*proxy));
  // A raw pointer, because a shared one held by the thread would keep the link alive and its
  // destructor would never run to stop the thread.
  link->mender_ = std::jthread([raw = link.get()](std::stop_token stop) { raw->mend(std::move(stop)); });
  return link;
}

boost::asio::awaitable<maelo::Result<std::string>> execute_command(const maelo::FlashInterfaceProxy& proxy,
                                                                   std::string command_json) {
  // The lambda may take both by reference: command_json lives in this coroutine's frame until the
  // answer arrives, and the caller must keep the proxy alive that long.
  co_return co_await await_completion<maelo::Result<std::string>>(
      [&proxy, &command_json](std::function<void(maelo::Result<std::string>)> done) {
        proxy.execute_command_async(command_json, std::move(done));
      });
}

boost::asio::awaitable<maelo::Result<std::string>> async_send_dbus_command(
    std::shared_ptr<maelo::FlashInterfaceProxy> proxy, std::shared_ptr<ConfigState> config,
    std::string command_type, std::string payload, std::shared_ptr<KelvoWrite> write) {
  if (!proxy) co_return maelo::fail(missing_state_error("proxy", "send_dbus_command"));
  if (!config) co_return maelo::fail(missing_state_error("config", "send_dbus_command"));
  // Payloads may carry anything the UI sends; this line is never formatted at Info.
  log::debug(RELAY_TARGET, "Received command from frontend - type: {}, payload: {}", command_type, payload);

  // The two configuration commands are answered before the connection is checked, so they still
  // work while the bus is down, though a proxy must exist.
  if (command_type == "get_config") {
    auto held = co_await config->lock.lock_shared();
    co_return to_pretty_json(config->config);
  }
  if (command_type == "update_config") {
    auto held = co_await config->lock.lock();
    // Parsed into a separate value first, so a payload that fails to parse leaves the held
    // configuration unchanged.
    auto parsed = read_config(payload);
    if (!parsed) co_return std::unexpected(parsed.error());
    config->config = std::move(*parsed);
    if (auto saved = config->config.save(config->paths); !saved) co_return std::unexpected(saved.error());
    co_return std::string();
  }
  // The bus library's own words for a closed connection tell the operator nothing.
  const auto gone = [&proxy] { return !proxy->connection() || !proxy->connection()->is_open(); };
  if (gone()) co_return maelo::fail(std::string(BUS_LOST_RECONNECTING));
  if (command_type == maelo::command_type::usb_worker_restart) {
    // Held until the daemon answers, so the monitor starts with the bay table
    // that no concurrent "update_config" can change under it.
    auto held = co_await config->lock.lock();
    // The caller's payload is not used for this command; the bay table comes from the held
    // configuration.
    std::string bays = maelo::to_json(maelo::StartUsbWorkerPayload{config->config.bays});
    auto reply = co_await execute_command(*proxy, command_text(command_type, bays));
    if (!reply && gone()) co_return maelo::fail(std::string(BUS_LOST_RECONNECTING));
    co_return reply;
  }
  // The start is taken before it is sent: the daemon's first event of the
  // write may come before its answer does.
  std::uint64_t start = 0;
  if (write && command_type == maelo::command_type::kelvo_flasher_start) start = write->starting(payload);
  auto reply = co_await execute_command(*proxy, command_text(command_type, payload));
  if (!reply) {
    if (write) write->start_failed(start);
    // Checked again because the connection may close while the command is under way; the operator
    // then gets the reconnecting text instead of the library's error.
    if (gone()) co_return maelo::fail(std::string(BUS_LOST_RECONNECTING));
    log::error(RELAY_TARGET, "Command execution failed: {}", reply.error().message);
    co_return std::unexpected(reply.error());
  }
  // Reached only after the daemon has accepted the stop; a failed one has returned above and
  // leaves the write as it was.
  if (write && (command_type == maelo::command_type::kelvo_flasher_stop ||
                command_type == maelo::command_type::stop_all_workers))
    write->stopped();
  log::debug(RELAY_TARGET, "Command executed successfully: {}", *reply);
  co_return reply;
}

boost::asio::awaitable<maelo::Result<std::string>> async_send_dbus_command(
    std::shared_ptr<maelo::FlashInterfaceProxy> proxy, std::shared_ptr<ConfigState> config,
    std::string command_type, std::string payload) {
  // The null write turns off the tracking of starts and stops; everything else behaves the same.
  return async_send_dbus_command(std::move(proxy), std::move(config), std::move(command_type), std::move(payload),
                                 nullptr);
}

maelo::Result<std::string> send_dbus_command(const std::shared_ptr<maelo::FlashInterfaceProxy>& proxy,
                                             const std::shared_ptr<ConfigState>& config,
                                             std::string_view command_type, std::string_view payload,
                                             std::shared_ptr<KelvoWrite> write) {
  // The views are copied into strings because the coroutine keeps its arguments across
  // suspensions.
  return run_here(async_send_dbus_command(proxy, config, std::string(command_type), std::string(payload),
                                          std::move(write)));
}

}  // namespace station
