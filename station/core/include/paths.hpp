#pragma once
// The station's per-user directories for its application identifier, laid out
// the way the desktop shell lays out its standard directories, so a station
// keeps the same files whichever build wrote them.
#include <filesystem>
#include <string_view>

#include "flash_client/result.hpp"

namespace station {

inline constexpr std::string_view APP_IDENTIFIER = "ai.zorvik.maelo";

struct StationPaths {
  std::filesystem::path data;    // $XDG_DATA_HOME/<id>, default ~/.local/share/<id>
  std::filesystem::path config;  // $XDG_CONFIG_HOME/<id>, default ~/.config/<id>
  std::filesystem::path cache;   // $XDG_CACHE_HOME/<id>, default ~/.cache/<id>
  std::filesystem::path log;     // <data>/logs

  std::filesystem::path webview() const { return data / "webview"; }
  std::filesystem::path config_file() const { return config / "config.json"; }

  // From HOME and the XDG variables; a relative XDG value is ignored, as the
  // base-directory rules require. Fails when HOME is unset or not absolute.
  static maelo::Result<StationPaths> from_environment();
  // Every directory below one root; tests use a temporary directory.
  static StationPaths under(const std::filesystem::path& root);
};

// Makes `dir` and any missing parent mode 0700, and tightens `dir` itself to 0700 when it
// exists, is ours and others could enter it: the station's directories hold the sign-in
// tokens, so no other user may read them whatever the umask. A directory of another
// owner is left as it is.
maelo::Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace station
