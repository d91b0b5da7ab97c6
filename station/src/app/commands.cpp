#include "app/commands.hpp"

#include <array>

#include "app/bridge.hpp"
#include "app/core_binding.hpp"
#include "auth_server.hpp"
#include "custom_updater.hpp"
#include "dbus_handler.hpp"
#include "drives.hpp"
#include "flash_client/json_record.hpp"
#include "kelvo_iso.hpp"
#include "qa_agent.hpp"

namespace maelo::app {
namespace {

Result<std::string> dev_mode_body(const CallArgs&, AppServices& s) { return s.dev_mode ? "true" : "false"; }

Result<std::string> start_auth_server_body(const CallArgs&, AppServices& s) {
  auto uri = station::start_auth_server(station_emit(s));
  if (!uri) return std::unexpected(uri.error());
  return json_string(*uri);
}

Result<std::string> stop_auth_server_body(const CallArgs&, AppServices&) {
  auto r = station::stop_auth_server();
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

// Each body takes its inputs in table order; the first failure answers.
#define TAKE(var, expr)            \
  auto var = (expr);               \
  if (!var) return std::unexpected(var.error())

Result<std::string> qa_agent_status_body(const CallArgs& a, AppServices&) {
  TAKE(ips, a.strings("ips"));
  TAKE(status, station::qa_agent_status(*ips));
  return station::to_ui_json(*status);
}

Result<std::string> qa_agent_finish_body(const CallArgs& a, AppServices&) {
  TAKE(ips, a.strings("ips"));
  TAKE(done, station::qa_agent_finish(*ips));
  return std::string("null");
}

Result<std::string> list_removable_drives_body(const CallArgs&, AppServices&) {
  TAKE(drives, station::list_removable_drives());
  return station::to_ui_json(*drives);
}

Result<std::string> check_kelvo_iso_update_body(const CallArgs& a, AppServices&) {
  TAKE(checksum, a.string("expectedChecksum"));
  TAKE(file_name, a.string("fileName"));
  TAKE(status, station::kelvo_iso::check_kelvo_iso_update(*checksum, *file_name));
  return maelo::to_json(*status);
}

Result<std::string> download_kelvo_iso_body(const CallArgs& a, AppServices& s) {
  TAKE(url, a.string("url"));
  TAKE(checksum, a.string("expectedChecksum"));
  TAKE(file_name, a.string("fileName"));
  TAKE(path, station::kelvo_iso::download_kelvo_iso(station_emit(s), s.core->iso_lock, *url, *checksum, *file_name));
  return json_string(*path);
}

Result<std::string> send_dbus_command_body(const CallArgs& a, AppServices& s) {
  auto proxy = s.core->proxy();
  if (!proxy) return a.missing_state("proxy");
  auto config = s.core->config();
  if (!config) return a.missing_state("config");
  TAKE(command_type, a.string("commandType"));
  TAKE(payload, a.string("payload"));
  TAKE(reply, station::send_dbus_command(proxy, config, *command_type, *payload));
  return json_string(*reply);
}

Result<std::string> download_and_install_update_body(const CallArgs& a, AppServices& s) {
  TAKE(url, a.string("url"));
  TAKE(headers, a.string_map("headers"));
  auto proxy = s.core->proxy();
  if (!proxy) return a.missing_state("proxy");
  TAKE(done, station::custom_updater::download_and_install_update(station_emit(s), *url, *headers, *proxy));
  return std::string("null");
}

#undef TAKE

const std::array<CommandSpec, 10>& table() {
  static const std::array<CommandSpec, 10> t = {{
      {"dev_mode", CommandKind::sync, dev_mode_body},
      {"start_auth_server", CommandKind::sync, start_auth_server_body},
      {"stop_auth_server", CommandKind::sync, stop_auth_server_body},
      {"qa_agent_status", CommandKind::async, qa_agent_status_body},
      {"qa_agent_finish", CommandKind::async, qa_agent_finish_body},
      {"list_removable_drives", CommandKind::async, list_removable_drives_body},
      {"check_kelvo_iso_update", CommandKind::async, check_kelvo_iso_update_body},
      {"download_kelvo_iso", CommandKind::async, download_kelvo_iso_body},
      {"send_dbus_command", CommandKind::async, send_dbus_command_body},
      {"download_and_install_update", CommandKind::async, download_and_install_update_body},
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
