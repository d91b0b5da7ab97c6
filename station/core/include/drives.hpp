#pragma once
// Removable drives for the Kelvo page, as the system's block-device lister reports them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash_client/json.hpp"
#include "flash_client/result.hpp"

namespace station {

struct RemovableDrive {
  std::string path;
  std::string name;
  std::optional<std::string> model;
  std::uint64_t size_bytes = 0;
  bool removable = false;
  std::optional<std::string> transport;
  bool operator==(const RemovableDrive&) const = default;
};

// A whole disk that is removable or attached over USB.
bool is_removable_disk(const maelo::json::Value& disk);
// Nothing when "path" or "name" is not a string.
std::optional<RemovableDrive> to_removable_drive(const maelo::json::Value& disk);

// Runs `program` (found on the search path) as
//   lsblk -J -b -d -o NAME,PATH,SIZE,MODEL,RM,TRAN,TYPE
// and keeps the removable disks in its order.
maelo::Result<std::vector<RemovableDrive>> list_removable_drives(const std::string& program = "lsblk");

// The UI's form: a compact array of
// {"path","name","model","size_bytes","removable","transport"}.
std::string to_ui_json(const std::vector<RemovableDrive>& drives);

}  // namespace station
