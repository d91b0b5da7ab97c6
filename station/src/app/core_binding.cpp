/*
 * Brings the station core up and down: it prepares the per-user folders, opens the log, loads the
 * configuration, links to the daemon and asks it to stop its workers at shutdown. The results are
 * kept in the shared core state, where the commands find them. Setup stops at its first error and
 * returns it, while a failed daemon link or shutdown command does not stop the caller.
 */
#include "app/core_binding.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "config.hpp"
#include "flash_client/json_record.hpp"
#include "flash_client/records.hpp"
#include "flash_client/text.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace maelo::app {
namespace {

Result<void> create_dir(const std::filesystem::path& dir, std::string_view what,
                        station::DirCreation how = station::DirCreation::create) {
  if (auto made = station::open_station_dir(dir, how); !made)
    return fail(fmt::format("Failed to create {} directory: {}", what, made.error().message));
  return {};
}

// The label names the folder in the log and what names it in the error text: "cache" gives "Failed
// to create cache directory: " and the cause. Both are views, so they must refer to text that
// outlives the step, as the literals below do.
struct DirStep {
  std::filesystem::path dir;
  std::string_view label;
  std::string_view what;
};

// The station's per-user folders in the order setup makes them.
std::vector<DirStep> dir_steps(const station::StationPaths& paths) {
  return {
      {paths.data, "App data directory", "data"},
      {paths.webview(), "App webview data directory", "WebView data"},
      {paths.config, "App config directory", "config"},
      {paths.cache, "App cache directory", "cache"},
      {paths.log, "App log directory", "log"},
  };
}

// The setup ends at a folder it cannot use; the text names the folder.
Result<void> logged(Result<void> made) {
  if (!made) station::log::error(LOG_TARGET, "{}", made.error().message);
  return made;
}

}  // namespace

// Walks the same list as setup but with existing_only passed down, and returns the first failure
// without logging it.
Result<void> check_station_dirs(const station::StationPaths& paths) {
  for (const auto& s : dir_steps(paths))
    if (auto ok = create_dir(s.dir, s.what, station::DirCreation::existing_only); !ok) return ok;
  return {};
}

// Needs services.core to be set. The configuration is registered last, so after an earlier failure
// none has been registered here.
Result<void> setup_hook(AppServices& services) {
  CoreState& core = *services.core;
  // Logging comes first: nothing is logged before it. Its file lives in the
  // log directory, which it creates when it opens the file.
  {
    // This failure is returned without logged(), since the log is not open yet. The loop below
    // visits the log folder again as its last step.
    if (auto made = create_dir(core.paths.log, "log"); !made) return made;
    auto opened = station::log::init(core.paths.log);
    if (!opened) return std::unexpected(opened.error());
  }
  if (services.dev_mode)
    station::log::warn(LOG_TARGET, "DEVELOPER MODE ENABLED (MAELO_DEV) \u2014 operator restrictions are off");

  for (const auto& s : dir_steps(core.paths)) {
    station::log::info(LOG_TARGET, "{}: {}", s.label, maelo::text::quoted(s.dir.string()));
    if (auto made = logged(create_dir(s.dir, s.what)); !made) return made;
  }

  // A length of -1 makes the check run to the terminating zero; a path that is not valid UTF-8 is
  // left out of the log.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && g_utf8_validate(appimage, -1, nullptr))
    station::log::info(LOG_TARGET, "Running as an AppImage at {}", maelo::text::quoted(appimage));

  auto config = station::Config::load(core.paths);
  if (!config) return std::unexpected(config.error());
  core.register_config(std::make_shared<station::ConfigState>(std::move(*config), core.paths));
  return {};
}

// The callback is copied, so the returned function does not depend on services staying alive, and
// a later change to services.emit does not reach it. With no callback set, events are dropped and
// still count as sent.
station::EmitFn station_emit(const AppServices& services) {
  auto emit = services.emit;
  return [emit](std::string_view event, std::string payload) -> Result<void> {
    if (emit) emit(std::string(event), std::move(payload));
    return {};
  };
}

// done runs whether or not a link was made; without one nothing is registered.
void connect_daemon(AppServices& services, std::function<void()> done) {
  if (auto link = station::connect_daemon(station_emit(services))) services.core->register_link(std::move(link));
  done();
}

// Sends one command with an empty JSON object as its payload. Failure is logged and not returned,
// so shutdown can go on.
void send_shutdown_command(AppServices& services) {
  auto proxy = services.core->proxy();
  if (!proxy) {
    station::log::warn(LOG_TARGET, "Proxy not available at shutdown");
    return;
  }
  auto reply = proxy->execute_command(maelo::to_json(maelo::DaemonCommand{"stop_all_workers", "{}"}));
  if (reply)
    station::log::info(LOG_TARGET, "Shutdown command sent: {}", *reply);
  else
    station::log::error(LOG_TARGET, "Failed to send shutdown command: {}", reply.error().message);
}

}  // namespace maelo::app
