#pragma once
// The daemon link (connect, event forwarding) and the relay of UI commands to
// the daemon, with the station's own answers for the configuration commands.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "async_task.hpp"
#include "config.hpp"
#include "emit.hpp"
#include "flash_client/proxy.hpp"
#include "flash_client/result.hpp"
#include "kelvo_write.hpp"
#include "paths.hpp"

namespace station {

// The configuration in memory, shared by the commands. Writers
// ("update_config", "usb_worker_restart") hold the lock exclusively; a
// command waiting for it holds no thread.
struct ConfigState {
  ConfigState(Config c, StationPaths p) : config(std::move(c)), paths(std::move(p)) {}
  AsyncSharedMutex lock;
  Config config;
  StationPaths paths;
};

// Whether the daemon is there: a process owns its bus name. The UI hears
// every change as "daemon-presence" (payload: presence_json) and can ask for
// the current one, so a page shows a daemon that went away without waiting
// for a command of its own to fail. `seq` counts the changes, so the UI can
// tell an answer to its question from a newer event. `link` says whether the
// station's own bus connection is up, being mended, or gone for good.
class DaemonPresence {
 public:
  enum class Link { up, reconnecting, lost };
  struct Snapshot {
    bool present = false;
    std::string owner;   // the owner's unique name, "" when none
    std::string reason;  // why it cannot be reached, "" while present
    std::uint64_t seq = 0;
    Link link = Link::up;
  };

  explicit DaemonPresence(EmitFn emit) : emit_(std::move(emit)) {}

  // The bus reported the name's owner ("" for none). Emits when it changed.
  // Ignored while the connection is not up: a lost connection reports no owner.
  void owner_changed(const std::string& owner);
  // The station's own bus connection ended; it is being mended.
  void connection_lost();
  // A new connection is made: the owner it reports next is the daemon's presence.
  void connection_back();
  // No new connection could be made: nothing reaches the daemon again in this run.
  void connection_given_up();

  Snapshot snapshot() const;

 private:
  void set(Snapshot next);
  void set_link_locked(Link link, std::string reason);

  EmitFn emit_;
  mutable std::mutex mutex_;
  Snapshot current_;
  Link link_ = Link::up;
};

// {"present":…,"owner":…|null,"reason":…|null,"seq":…,"link":"up"|"reconnecting"|"lost"}
std::string presence_json(const DaemonPresence::Snapshot& presence);

// The texts of a lost bus connection: while it is mended, and once it cannot be.
inline constexpr std::string_view BUS_LOST_RECONNECTING =
    "The station lost its connection to the system bus and is reconnecting.";
inline constexpr std::string_view BUS_LOST_FOR_GOOD =
    "The station lost its connection to the system bus and could not reconnect. Restart the application.";

// How a lost bus connection is mended: tries after a wait that doubles from
// `first_wait` up to `longest_wait`, until `give_up_after` has passed since the loss.
struct ReconnectPolicy {
  std::chrono::milliseconds first_wait{100};
  std::chrono::milliseconds longest_wait{5000};
  std::chrono::milliseconds give_up_after{std::chrono::minutes(2)};
};

// The link made at start: the proxy the commands take, the forwarding of the
// daemon's events to the UI as "dbus-event", the daemon's presence and the
// Kelvo write it relayed. A lost bus connection is replaced by a new one (a
// new proxy, forwarding and presence), by a thread of the link's own.
class DaemonLink {
 public:
  DaemonLink(EmitFn emit, ReconnectPolicy policy);
  ~DaemonLink();  // stops mending
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // The proxy of the current connection (a lost one until it is replaced).
  std::shared_ptr<maelo::FlashInterfaceProxy> proxy() const;
  // "" while the connection is up; else why no command reaches the daemon.
  std::string unreachable() const;

  const std::shared_ptr<DaemonPresence> presence;
  const std::shared_ptr<KelvoWrite> kelvo_write;

 private:
  friend std::shared_ptr<DaemonLink> connect_daemon(EmitFn emit, ReconnectPolicy policy);
  // Takes `proxy` as the current connection and subscribes on it; false when
  // the subscription could not be made.
  bool attach(std::shared_ptr<maelo::FlashInterfaceProxy> proxy);
  void mend(std::stop_token stop);

  EmitFn emit_;
  ReconnectPolicy policy_;
  mutable std::mutex mutex_;
  std::shared_ptr<maelo::FlashInterfaceProxy> proxy_;
  maelo::EventSubscription events_;
  // Set on the bus thread when the connection ends; the mending thread waits for it.
  struct Loss {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool lost = false;
  };
  std::shared_ptr<Loss> loss_ = std::make_shared<Loss>();
  std::jthread mender_;
};

// Connects to the system bus and starts forwarding events; nullptr (after one
// Error line "Failed to create proxy: ...") when there is no bus at start.
// A connection lost later is mended as `policy` says.
std::shared_ptr<DaemonLink> connect_daemon(EmitFn emit, ReconnectPolicy policy = {});

// Forwards every Event text of the daemon's current owner unchanged, as a JSON
// string payload of "dbus-event", and tells `presence` (when given) of every
// change of the owner before any event of the new one; `write` (when given)
// sees every event and every change of the owner. `on_lost` runs on the bus
// thread when the connection ends. Fails when the subscription cannot be made.
maelo::Result<maelo::EventSubscription> forward_daemon_events(const maelo::FlashInterfaceProxy& proxy,
                                                              EmitFn emit,
                                                              std::shared_ptr<DaemonPresence> presence = nullptr,
                                                              std::shared_ptr<KelvoWrite> write = nullptr,
                                                              std::function<void()> on_lost = {});

// The body of the UI command: a null `proxy` or `config` is the managed state
// that is not there yet (or never will be), whatever the command type. The
// daemon's answer is waited for without a time limit, and without a thread.
// `write` (when given) follows the Kelvo write's starts and stops relayed here.
// A proxy whose connection is gone fails with BUS_LOST_RECONNECTING.
boost::asio::awaitable<maelo::Result<std::string>> async_send_dbus_command(
    std::shared_ptr<maelo::FlashInterfaceProxy> proxy, std::shared_ptr<ConfigState> config,
    std::string command_type, std::string payload, std::shared_ptr<KelvoWrite> write);
boost::asio::awaitable<maelo::Result<std::string>> async_send_dbus_command(
    std::shared_ptr<maelo::FlashInterfaceProxy> proxy, std::shared_ptr<ConfigState> config,
    std::string command_type, std::string payload);
// The same, waited for on the calling thread.
maelo::Result<std::string> send_dbus_command(const std::shared_ptr<maelo::FlashInterfaceProxy>& proxy,
                                             const std::shared_ptr<ConfigState>& config,
                                             std::string_view command_type, std::string_view payload,
                                             std::shared_ptr<KelvoWrite> write = nullptr);

// ExecuteCommand with `command_json`, the coroutine suspended until the daemon answers.
boost::asio::awaitable<maelo::Result<std::string>> execute_command(const maelo::FlashInterfaceProxy& proxy,
                                                                   std::string command_json);

// The error of a command whose managed state is missing, naming both.
std::string missing_state_error(std::string_view field, std::string_view command);

}  // namespace station
