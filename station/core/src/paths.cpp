#include "paths.hpp"

#include <cstdlib>
#include <string>

namespace station {
namespace {

std::filesystem::path base_dir(const char* variable, const std::filesystem::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return fallback;
}

}  // namespace

maelo::Result<StationPaths> StationPaths::from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return maelo::fail("could not determine the home directory");
  std::filesystem::path h = home;
  std::string id(APP_IDENTIFIER);
  StationPaths p;
  p.data = base_dir("XDG_DATA_HOME", h / ".local/share") / id;
  p.config = base_dir("XDG_CONFIG_HOME", h / ".config") / id;
  p.cache = base_dir("XDG_CACHE_HOME", h / ".cache") / id;
  p.log = p.data / "logs";
  return p;
}

StationPaths StationPaths::under(const std::filesystem::path& root) {
  StationPaths p;
  p.data = root / "data";
  p.config = root / "config";
  p.cache = root / "cache";
  p.log = root / "data/logs";
  return p;
}

}  // namespace station
