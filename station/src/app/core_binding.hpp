#pragma once
// Where the window meets the station core: the core's managed state, the
// setup steps that create it, the daemon link task and the exit-time stop.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/commands.hpp"
#include "dbus_handler.hpp"
#include "flash_client/result.hpp"
#include "kelvo_iso.hpp"
#include "paths.hpp"

namespace maelo::app {

inline constexpr std::string_view LOG_TARGET = "zorvik_maelo_table_lib";

// Managed state of the core. Each piece is registered once and never
// replaced; a command that finds its piece absent answers the missing-state error.
struct CoreState {
  station::StationPaths paths;
  station::kelvo_iso::IsoDownloadLock iso_lock;

  std::shared_ptr<station::ConfigState> config() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  std::shared_ptr<maelo::FlashInterfaceProxy> proxy() const {
    std::lock_guard lock(mutex_);
    return link_ ? link_->proxy() : nullptr;
  }
  std::shared_ptr<station::DaemonLink> link() const {
    std::lock_guard lock(mutex_);
    return link_;
  }
  std::shared_ptr<station::DaemonPresence> presence() const {
    std::lock_guard lock(mutex_);
    return link_ ? link_->presence : nullptr;
  }
  void register_config(std::shared_ptr<station::ConfigState> c) {
    std::lock_guard lock(mutex_);
    if (!config_) config_ = std::move(c);
  }
  void register_link(std::shared_ptr<station::DaemonLink> l) {
    std::lock_guard lock(mutex_);
    if (!link_) link_ = std::move(l);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<station::ConfigState> config_;
  std::shared_ptr<station::DaemonLink> link_;
};

// The core's event callback over the window's event queue.
station::EmitFn station_emit(const AppServices& services);

// Refuses, before the window exists, a station folder that is not the operator's:
// the window's web process writes into its storage folders as soon as it starts.
// Makes nothing; the error text is the one setup would give for that folder.
Result<void> check_station_dirs(const station::StationPaths& paths);

// Steps 1-10 of setup: logging, the developer-mode warning, the per-user
// directories, the AppImage line and the configuration. The error text is the
// failing step's.
Result<void> setup_hook(AppServices& services);

// The daemon connect task; `done` runs when it has finished or failed.
void connect_daemon(AppServices& services, std::function<void()> done);

// Asks the daemon to stop all workers and waits for its answer; logs the outcome.
void send_shutdown_command(AppServices& services);

}  // namespace maelo::app
