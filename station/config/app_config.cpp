/*
 * Assembles the application's configuration texts from build-time constants and answers which
 * plug-in commands are permitted. The macros supply defaults that a build can override, and the
 * accessors feed them into the security policy, the update endpoint and the plug-in settings.
 * Separately, a per-plug-in list is expanded once, on first use, into a sorted key table that
 * serves both the listing and the lookup.
 */
#include "app_config.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#ifndef MAELO_BACKEND_BASE_URL
// Must not end in a slash: the update endpoint appends "/maelo/updates/..." directly.
#define MAELO_BACKEND_BASE_URL "https://vantry.zorvik.ai"
#endif
#ifndef MAELO_IDENTITY_DOMAIN
#define MAELO_IDENTITY_DOMAIN "auth0.com"
#endif
#ifndef MAELO_UPDATER_PUBKEY
#define MAELO_UPDATER_PUBKEY ""
#endif

namespace maelo::app {

std::string_view running_version() {
#ifdef MAELO_APP_VERSION
  return MAELO_APP_VERSION;
#else
  return VERSION;
#endif
}

// These accessors return views of string literals, which stay valid for the whole run.
std::string_view backend_base_url() { return MAELO_BACKEND_BASE_URL; }
std::string_view identity_domain() { return MAELO_IDENTITY_DOMAIN; }
std::string_view updater_pubkey() { return MAELO_UPDATER_PUBKEY; }

// Built anew on each call. The fields own their strings because connect-src is formatted from the
// build settings.
std::array<CspDirective, 6> csp_directives() {
  return {{
      {"default-src", "'self'"},
      {"script-src", "'self' 'unsafe-inline' 'unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"connect-src", fmt::format("'self' ipc://localhost http://localhost:* {} https://*.{}", backend_base_url(),
                                  identity_domain())},
      {"img-src", "'self' data: https:"},
      {"font-src", "'self' data:"},
  }};
}

std::string csp_text() {
  std::string out;
  for (const auto& d : csp_directives()) {
    // The separator goes before each directive but the first, so the text starts "default-src
    // 'self'; script-src" and has no trailing "; ".
    if (!out.empty()) out += "; ";
    out += d.name + " " + d.sources;
  }
  return out;
}

std::string updater_endpoint() {
  // fmt halves doubled braces, so four become two: "{{{{target}}}}" comes out as the placeholder
  // "{{target}}".
  return fmt::format("{}/maelo/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", backend_base_url());
}

// The endpoint enters as an argument, not as part of the format string, so its double braces pass
// through unchanged.
std::string plugin_settings_json() {
  // Values are build constants without characters that need escaping.
  return fmt::format(R"({{"deep-link":{{"desktop":{{"schemes":["{}"]}}}},"updater":{{"endpoints":["{}"],"pubkey":"{}"}}}})",
                     DEEP_LINK_SCHEME, updater_endpoint(), updater_pubkey());
}

namespace {

// One plug-in with its bare command names; grant_table turns each pair into a key, such as
// "plugin:shell|open".
struct PluginGrant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The union of the default permission sets of core, deep-link, process,
// shell (open only), updater and upload. Nothing of http and log.
const std::vector<PluginGrant>& grants() {
  static const std::vector<PluginGrant> g = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"upload", {"download", "upload"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "theme", "title"}},
  };
  return g;
}

// The views point into the strings of keys, so keys must not change once views is filled, and a
// copied table would still refer to the original's strings.
struct GrantTable {
  std::vector<std::string> keys;
  std::vector<std::string_view> views;
};

const GrantTable& grant_table() {
  static const GrantTable t = [] {
    GrantTable out;
    for (const auto& g : grants())
      for (auto c : g.commands) out.keys.push_back(fmt::format("plugin:{}|{}", g.plugin, c));
    // Sorting comes before the views are taken, because it moves the strings about. It also gives
    // the order that binary_search relies on.
    std::sort(out.keys.begin(), out.keys.end());
    for (const auto& k : out.keys) out.views.push_back(k);
    // Returning the table keeps the views valid: at most the vectors are moved, and their elements
    // stay where they are.
    return out;
  }();
  return t;
}

}  // namespace

std::span<const std::string_view> granted_plugin_commands() { return grant_table().views; }

// Matches the whole key, case included: "plugin:shell|open" is granted, while "open" alone or a
// command that is not listed gives false.
bool plugin_command_granted(std::string_view key) {
  const auto& v = grant_table().views;
  return std::binary_search(v.begin(), v.end(), key);
}

}  // namespace maelo::app
