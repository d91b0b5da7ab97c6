#pragma once
// The station configuration: the bay table, the sticker values and whether
// boards come with pre-flashed NVMe, kept in "config.json" in the
// configuration directory.
#include <string>
#include <string_view>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "paths.hpp"

namespace station {

struct Config {
  maelo::Bays bays;
  maelo::StickerConfig sticker;
  bool nvme_preflashed = false;
  bool operator==(const Config&) const = default;

  static Config defaults();
  // Reads "config.json"; when it cannot even be looked at, the defaults are
  // saved and returned. A file that is there but unreadable is an error: it is
  // never replaced by defaults.
  static maelo::Result<Config> load(const StationPaths& paths);
  // Replaces "config.json" atomically: written to a temporary file in the same
  // directory, synced and renamed, so a crash leaves the old or the new file whole.
  maelo::Result<void> save(const StationPaths& paths) const;
};

maelo::StickerConfig default_sticker_config();

// The shared record reader applied to a configuration text.
maelo::Result<Config> read_config(std::string_view text);
// The file form and the "get_config" reply: two-space indentation, no final line break.
std::string to_pretty_json(const Config& config);

}  // namespace station

template <> struct maelo::json::Record<station::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{
      maelo::json::field("bays", &station::Config::bays), maelo::json::field("sticker", &station::Config::sticker),
      maelo::json::field_with_default("nvme_preflashed", &station::Config::nvme_preflashed)};
};
