#pragma once
// The station's per-user directories for its application identifier, laid out
// the way the desktop shell lays out its standard directories, so a station
// keeps the same files whichever build wrote them.
#include <filesystem>
#include <string_view>

#include "flash_client/files.hpp"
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

enum class DirCreation { create, existing_only, look_only };

// Opens the station folder `dir` (O_PATH) for work relative to it, once it is
// known to be the operator's: `dir` itself must belong to the operator, and
// every folder on the way to it to the operator or root, none of them open to
// every user for writing without the sticky bit; a link on the way must belong
// to the operator or root. Anything else is refused with a text that names
// `dir` and what was refused, and nothing is made or changed. `create` makes the
// missing folders (mode 0700) and closes `dir` to other users (0700) whatever
// the umask or an earlier build left: the station's folders hold the sign-in
// tokens. `existing_only` makes and changes nothing and gives an empty
// descriptor when `dir` is not there. `look_only` is `existing_only` for a
// caller that only reads: whatever keeps `dir` from being opened as a folder
// (a file in its place, a folder on the way it may not enter) gives the empty
// descriptor too, and only a refusal is an error.
maelo::Result<maelo::UniqueFd> open_station_dir(const std::filesystem::path& dir, DirCreation how);

// open_station_dir with `create`, for folders used by path.
maelo::Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace station
