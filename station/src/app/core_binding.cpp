#include "app/core_binding.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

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

Result<void> create_dir(const std::filesystem::path& dir, std::string_view what) {
  if (auto made = station::make_private_dir(dir); !made)
    return fail(fmt::format("Failed to create {} directory: {}", what, made.error().message));
  return {};
}

}  // namespace

Result<void> setup_hook(AppServices& services) {
  CoreState& core = *services.core;
  // Logging comes first: nothing is logged before it. Its file lives in the
  // log directory, which it creates when it opens the file.
  {
    if (auto made = station::make_private_dir(core.paths.log); !made) return made;
    auto opened = station::log::init(core.paths.log);
    if (!opened) return std::unexpected(opened.error());
  }
  if (services.dev_mode)
    station::log::warn(LOG_TARGET, "DEVELOPER MODE ENABLED (MAELO_DEV) \u2014 operator restrictions are off");

  struct Step {
    const std::filesystem::path& dir;
    std::string_view label;
    std::string_view what;
  };
  const auto webview = core.paths.webview();
  const Step steps[] = {
      {core.paths.data, "App data directory", "data"},
      {webview, "App webview data directory", "WebView data"},
      {core.paths.config, "App config directory", "config"},
      {core.paths.cache, "App cache directory", "cache"},
      {core.paths.log, "App log directory", "log"},
  };
  for (const auto& s : steps) {
    station::log::info(LOG_TARGET, "{}: {}", s.label, maelo::text::quoted(s.dir.string()));
    if (auto made = create_dir(s.dir, s.what); !made) return made;
  }

  if (const char* appimage = std::getenv("APPIMAGE"); appimage && g_utf8_validate(appimage, -1, nullptr))
    station::log::info(LOG_TARGET, "Running as an AppImage at {}", maelo::text::quoted(appimage));

  auto config = station::Config::load(core.paths);
  if (!config) return std::unexpected(config.error());
  core.register_config(std::make_shared<station::ConfigState>(std::move(*config), core.paths));
  return {};
}

station::EmitFn station_emit(const AppServices& services) {
  auto emit = services.emit;
  return [emit](std::string_view event, std::string payload) -> Result<void> {
    if (emit) emit(std::string(event), std::move(payload));
    return {};
  };
}

void connect_daemon(AppServices& services, std::function<void()> done) {
  if (auto link = station::connect_daemon(station_emit(services))) services.core->register_link(std::move(link));
  done();
}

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
