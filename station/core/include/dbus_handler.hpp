#pragma once
// The daemon link (connect, event forwarding) and the relay of UI commands to
// the daemon, with the station's own answers for the configuration commands.
#include <memory>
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

// The link made once at start: the proxy the commands take, and the
// forwarding of the daemon's events to the UI as "dbus-event".
struct DaemonLink {
  std::shared_ptr<maelo::FlashInterfaceProxy> proxy;
  maelo::EventSubscription events;
};

// Connects to the system bus and starts forwarding events; nullptr (after one
// Error line "Failed to create proxy: ...") when there is no bus. Never retries.
std::shared_ptr<DaemonLink> connect_daemon(EmitFn emit);

// Forwards every Event text of the daemon's current owner unchanged, as a JSON
// string payload of "dbus-event". Fails when the subscription cannot be made.
maelo::Result<maelo::EventSubscription> forward_daemon_events(const maelo::FlashInterfaceProxy& proxy,
                                                              EmitFn emit);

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
