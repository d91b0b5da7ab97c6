#pragma once
// The daemon link (connect, event forwarding) and the relay of UI commands to
// the daemon, with the station's own answers for the configuration commands.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config.hpp"
#include "emit.hpp"
#include "flash_client/proxy.hpp"
#include "flash_client/result.hpp"
#include "paths.hpp"

namespace station {

// The configuration in memory, shared by the commands. Writers
// ("update_config", "usb_worker_restart") hold the lock exclusively.
struct ConfigState {
  ConfigState(Config c, StationPaths p) : config(std::move(c)), paths(std::move(p)) {}
  std::shared_mutex lock;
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
// that is not there yet (or never will be), whatever the command type.
maelo::Result<std::string> send_dbus_command(const std::shared_ptr<maelo::FlashInterfaceProxy>& proxy,
                                             const std::shared_ptr<ConfigState>& config,
                                             std::string_view command_type, std::string_view payload);

// The error of a command whose managed state is missing, naming both.
std::string missing_state_error(std::string_view field, std::string_view command);

}  // namespace station
