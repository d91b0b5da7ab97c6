#include "paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "flash_client/text.hpp"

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

maelo::Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST)
      return maelo::fail(maelo::text::os_error_message(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return maelo::fail(maelo::text::os_error_message(errno));
  if (!S_ISDIR(st.st_mode)) return maelo::fail(maelo::text::os_error_message(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    return maelo::fail(maelo::text::os_error_message(errno));
  return {};
}

}  // namespace station
