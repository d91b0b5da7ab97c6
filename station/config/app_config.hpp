#pragma once
// The station application's compiled-in desktop configuration: identity, the
// one window, the content security policy, plug-in settings and the window's
// permission set. Nothing here is read from disk; every value is a constant
// of the build.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace maelo::app {

inline constexpr std::string_view PRODUCT_NAME = "zorvik-maelo-table";
inline constexpr std::string_view IDENTIFIER = "ai.zorvik.maelo";
// The application's version, and the package's: written here and nowhere
// else.
inline constexpr std::string_view VERSION = "0.3.8";
// The version this build runs as: VERSION, unless a test build of a package
// compiled another one in (CMake's MAELO_VERSION, given to app_config.cpp
// alone, so that changing it rebuilds one file).
std::string_view running_version();
inline constexpr std::string_view DESCRIPTION = "Zorvik Maelo Table";

// The scheme the embedded UI is served from; pages of this origin alone reach
// the command bridge.
inline constexpr std::string_view UI_SCHEME = "maelo";
inline constexpr std::string_view UI_ORIGIN = "maelo://localhost";
// Development builds load the UI from the dev server instead.
inline constexpr std::string_view DEV_URL = "http://localhost:3000/";

inline constexpr std::string_view DEEP_LINK_SCHEME = "zorvik-maelo";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool center, resizable, decorations, devtools;
};

inline constexpr WindowConfig MAIN_WINDOW{
    .label = "main",
    .title = "Zorvik Maelo Table",
    .width = 1280,
    .height = 800,
    .min_width = 800,
    .min_height = 600,
    .center = true,
    .resizable = true,
    .decorations = true,
    .devtools = true,
};

// Build settings: the back-end's HTTPS origin, the identity provider's domain
// and the key that signs update packages.
std::string_view backend_base_url();
std::string_view identity_domain();
std::string_view updater_pubkey();

// One directive of the policy: its name and its sources in order.
struct CspDirective {
  std::string name;
  std::string sources;  // blank-separated
};

// The six directives of the UI's policy, in order.
std::array<CspDirective, 6> csp_directives();
// The policy as one header text ("; "-separated).
std::string csp_text();

// The update plug-in's one endpoint, placeholders kept.
std::string updater_endpoint();

// The plug-in settings map as compact JSON text ("deep-link" and "updater").
std::string plugin_settings_json();

// Plug-in commands the window "main" may call, as "plugin:NAME|COMMAND" keys,
// sorted.
std::span<const std::string_view> granted_plugin_commands();
bool plugin_command_granted(std::string_view key);

}  // namespace maelo::app
