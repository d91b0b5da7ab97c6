#include "app/commands.hpp"

#include <array>

#include "app/bridge.hpp"
#include "app/core_binding.hpp"
#include "app/sign_in_page.hpp"
#include "auth_server.hpp"
#include "custom_updater.hpp"
#include "dbus_handler.hpp"
#include "drives.hpp"
#include "installed_package.hpp"
#include "flash_client/json_record.hpp"
#include "kelvo_iso.hpp"
#include "qa_agent.hpp"

namespace maelo::app {
namespace {

Result<std::string> dev_mode_body(const CallArgs&, AppServices& s) { return s.dev_mode ? "true" : "false"; }

// The page that forwarded the browser of a sign-in goes once that sign-in has
// ended: a new one starts, the receiver has taken its redirect, or the UI
// stops it (cancelled, or not completed in time).
void sign_in_ended(const AppServices& s) {
  if (s.sign_in_page) s.sign_in_page->remove();
}

// The UI gives the state of the sign-in it starts: the receiver ends on that
// sign-in's own redirect only.
Result<std::string> start_auth_server_body(const CallArgs& a, AppServices& s) {
  auto state = a.string("state");
  if (!state) return std::unexpected(state.error());
  sign_in_ended(s);
  auto emit = station_emit(s);
  station::EmitFn on_callback = [emit, page = s.sign_in_page](std::string_view event, std::string payload) {
    if (page && event == station::AUTH_CALLBACK_EVENT) page->remove();
    return emit(event, std::move(payload));
  };
  auto uri = station::start_auth_server(std::move(on_callback), *state);
  if (!uri) return std::unexpected(uri.error());
  return json_string(*uri);
}

Result<std::string> stop_auth_server_body(const CallArgs&, AppServices& s) {
  auto r = station::stop_auth_server();
  sign_in_ended(s);
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

// The daemon's presence as the link last saw it; cheap enough to ask at any time.
Result<std::string> daemon_presence_body(const CallArgs& a, AppServices& s) {
  auto presence = s.core ? s.core->presence() : nullptr;
  if (!presence) return a.missing_state("proxy");
  return station::presence_json(presence->snapshot());
}

// Each body takes its inputs in table order; the first failure answers.
#define TAKE(var, expr)            \
  auto var = (expr);               \
  if (!var) co_return std::unexpected(var.error())

using Task = boost::asio::awaitable<Result<std::string>>;

// The tasks take their arguments by value: they live in the coroutine's frame.
Task qa_agent_status_task(CallArgs a, AppServices&) {
  TAKE(ips, a.strings("ips"));
  TAKE(status, co_await station::async_qa_agent_status(std::move(*ips), station::QA_AGENT_PORT));
  co_return station::to_ui_json(*status);
}

Task qa_agent_finish_task(CallArgs a, AppServices&) {
  TAKE(ips, a.strings("ips"));
  TAKE(done, co_await station::async_qa_agent_finish(std::move(*ips), station::QA_AGENT_PORT));
  co_return std::string("null");
}

// Bounded local work (a short child process, a file check): it runs in place
// on the pool thread that runs the task.
Task list_removable_drives_task(CallArgs, AppServices&) {
  TAKE(drives, station::list_removable_drives());
  co_return station::to_ui_json(*drives);
}

// After the daemon's restart the UI asks what the package manager has
// installed: only that says whether an update took.
Task installed_package_version_task(CallArgs, AppServices&) {
  TAKE(version, co_await station::async_installed_package_version("dpkg-query", station::INSTALLED_VERSION_LIMIT));
  co_return json_string(*version);
}

Task check_kelvo_iso_update_task(CallArgs a, AppServices&) {
  TAKE(checksum, a.string("expectedChecksum"));
  TAKE(file_name, a.string("fileName"));
  TAKE(status, station::kelvo_iso::check_kelvo_iso_update(*checksum, *file_name));
  co_return maelo::to_json(*status);
}

Task download_kelvo_iso_task(CallArgs a, AppServices& s) {
  TAKE(url, a.string("url"));
  TAKE(checksum, a.string("expectedChecksum"));
  TAKE(file_name, a.string("fileName"));
  station::kelvo_iso::DownloadOptions options;
  TAKE(path, co_await station::kelvo_iso::async_download_kelvo_iso(station_emit(s), s.core->iso_lock, std::move(*url),
                                                                   std::move(*checksum), std::move(*file_name),
                                                                   std::move(options)));
  co_return json_string(*path);
}

Task send_dbus_command_task(CallArgs a, AppServices& s) {
  auto proxy = s.core->proxy();
  if (!proxy) co_return a.missing_state("proxy");
  auto config = s.core->config();
  if (!config) co_return a.missing_state("config");
  TAKE(command_type, a.string("commandType"));
  TAKE(payload, a.string("payload"));
  TAKE(reply, co_await station::async_send_dbus_command(std::move(proxy), std::move(config), std::move(*command_type),
                                                        std::move(*payload)));
  co_return json_string(*reply);
}

Task download_and_install_update_task(CallArgs a, AppServices& s) {
  TAKE(url, a.string("url"));
  TAKE(headers, a.string_map("headers"));
  auto proxy = s.core->proxy();
  if (!proxy) co_return a.missing_state("proxy");
  station::custom_updater::UpdateOptions options;
  TAKE(done, co_await station::custom_updater::async_download_and_install_update(
                 station_emit(s), std::move(*url), std::move(*headers), std::move(proxy), std::move(options)));
  co_return std::string("null");
}

#undef TAKE

const std::array<CommandSpec, 12>& table() {
  static const std::array<CommandSpec, 12> t = {{
      {"dev_mode", CommandKind::sync, dev_mode_body, {}},
      {"daemon_presence", CommandKind::sync, daemon_presence_body, {}},
      {"start_auth_server", CommandKind::sync, start_auth_server_body, {}},
      {"stop_auth_server", CommandKind::sync, stop_auth_server_body, {}},
      {"qa_agent_status", CommandKind::async, {}, qa_agent_status_task},
      {"qa_agent_finish", CommandKind::async, {}, qa_agent_finish_task},
      {"list_removable_drives", CommandKind::async, {}, list_removable_drives_task},
      {"installed_package_version", CommandKind::async, {}, installed_package_version_task},
      {"check_kelvo_iso_update", CommandKind::async, {}, check_kelvo_iso_update_task},
      {"download_kelvo_iso", CommandKind::async, {}, download_kelvo_iso_task},
      {"send_dbus_command", CommandKind::async, {}, send_dbus_command_task},
      {"download_and_install_update", CommandKind::async, {}, download_and_install_update_task},
  }};
  return t;
}

}  // namespace

std::span<const CommandSpec> own_commands() { return table(); }

const CommandSpec* find_own_command(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace maelo::app
