#pragma once
// The daemon link (connect, event forwarding) and the relay of UI commands to
// the daemon, with the station's own answers for the configuration commands.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async_task.hpp"
#include "config.hpp"
#include "emit.hpp"
#include "flash_client/proxy.hpp"
#include "flash_client/result.hpp"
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
// tell an answer to its question from a newer event.
class DaemonPresence {
 public:
  struct Snapshot {
    bool present = false;
    std::string owner;   // the owner's unique name, "" when none
    std::string reason;  // why it cannot be reached, "" while present
    std::uint64_t seq = 0;
  };

  explicit DaemonPresence(EmitFn emit) : emit_(std::move(emit)) {}

  // The bus reported the name's owner ("" for none). Emits when it changed.
  void owner_changed(const std::string& owner);
  // The station's own bus connection ended: nothing can reach the daemon again.
  void connection_lost();

  Snapshot snapshot() const;

 private:
  void set(Snapshot next);

  EmitFn emit_;
  mutable std::mutex mutex_;
  Snapshot current_;
  bool connection_lost_ = false;
};

// {"present":…,"owner":…|null,"reason":…|null,"seq":…}
std::string presence_json(const DaemonPresence::Snapshot& presence);

// The link made once at start: the proxy the commands take, the forwarding
// of the daemon's events to the UI as "dbus-event" and the daemon's presence.
struct DaemonLink {
  std::shared_ptr<maelo::FlashInterfaceProxy> proxy;
  std::shared_ptr<DaemonPresence> presence;
  maelo::EventSubscription events;
};

// Connects to the system bus and starts forwarding events; nullptr (after one
// Error line "Failed to create proxy: ...") when there is no bus. Never retries.
std::shared_ptr<DaemonLink> connect_daemon(EmitFn emit);

// Forwards every Event text of the daemon's current owner unchanged, as a JSON
// string payload of "dbus-event", and tells `presence` (when given) of every
// change of the owner before any event of the new one. Fails when the
// subscription cannot be made.
maelo::Result<maelo::EventSubscription> forward_daemon_events(const maelo::FlashInterfaceProxy& proxy,
                                                              EmitFn emit,
                                                              std::shared_ptr<DaemonPresence> presence = nullptr);

// The body of the UI command: a null `proxy` or `config` is the managed state
// that is not there yet (or never will be), whatever the command type. The
// daemon's answer is waited for without a time limit, and without a thread.
boost::asio::awaitable<maelo::Result<std::string>> async_send_dbus_command(
    std::shared_ptr<maelo::FlashInterfaceProxy> proxy, std::shared_ptr<ConfigState> config,
    std::string command_type, std::string payload);
// The same, waited for on the calling thread.
maelo::Result<std::string> send_dbus_command(const std::shared_ptr<maelo::FlashInterfaceProxy>& proxy,
                                             const std::shared_ptr<ConfigState>& config,
                                             std::string_view command_type, std::string_view payload);

// ExecuteCommand with `command_json`, the coroutine suspended until the daemon answers.
boost::asio::awaitable<maelo::Result<std::string>> execute_command(const maelo::FlashInterfaceProxy& proxy,
                                                                   std::string command_json);

// The error of a command whose managed state is missing, naming both.
std::string missing_state_error(std::string_view field, std::string_view command);

}  // namespace station
