#pragma once
// The compiled-in configuration assembled once at start-up.
#include <string>

#include "app/embedded_files.hpp"
#include "app_config.hpp"

namespace maelo::app {

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  WindowConfig window;
  std::string csp;
  std::string plugin_settings;
  const EmbeddedTable* files = nullptr;
};

AppContext build_app_context(const EmbeddedTable& files);

// Runs build_app_context on a thread of its own with an 8 MiB stack and waits
// for it; ends the process with status 101 when that fails.
AppContext build_app_context_on_thread(const EmbeddedTable& files);

}  // namespace maelo::app
