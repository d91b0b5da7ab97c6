/*
 * Finds the removable disks by running lsblk and reading its JSON, then renders them as a JSON
 * array for the UI. list_removable_drives gives up on a failed start, a bad exit status or
 * unreadable output, in that order. Each listed device then goes through is_removable_disk and
 * to_removable_drive, so what comes out are disks that have both a path and a name.
 */
#include "drives.hpp"

#include <fmt/format.h>

#include "flash_client/text.hpp"
#include "platform/process.hpp"

namespace station {
namespace {

const std::string* string_member(const maelo::json::Value& v, std::string_view name) {
  const auto* m = v.find(name);
  return m ? m->as_string() : nullptr;
}

}  // namespace

// Either sign is enough: a disk with rm false and tran "usb" still counts, while a device of type
// "part" is turned down before either is looked at.
bool is_removable_disk(const maelo::json::Value& disk) {
  const auto* type = string_member(disk, "type");
  if (type == nullptr || *type != "disk") return false;
  const auto* rm = disk.find("rm");
  if (rm && rm->as_bool() && *rm->as_bool()) return true;
  const auto* tran = string_member(disk, "tran");
  return tran != nullptr && *tran == "usb";
}

// Only path and name are required. A missing model, size, rm or tran leaves that field at its
// default, so one incomplete device does not fail the whole list.
std::optional<RemovableDrive> to_removable_drive(const maelo::json::Value& disk) {
  const auto* path = string_member(disk, "path");
  const auto* name = string_member(disk, "name");
  if (path == nullptr || name == nullptr) return std::nullopt;
  RemovableDrive d;
  d.path = *path;
  d.name = *name;
  if (const auto* model = string_member(disk, "model")) d.model = std::string(maelo::text::trim_unicode_space(*model));
  if (const auto* size = disk.find("size"); size && size->as_u64()) d.size_bytes = *size->as_u64();
  if (const auto* rm = disk.find("rm"); rm && rm->as_bool()) d.removable = *rm->as_bool();
  if (const auto* tran = string_member(disk, "tran")) d.transport = *tran;
  return d;
}

maelo::Result<std::vector<RemovableDrive>> list_removable_drives(const std::string& program) {
  // Standard input is /dev/null; both outputs are captured, read together so a
  // child that fills one pipe never stalls.
  maelo::platform::ProcessOptions options;
  // -b makes SIZE a plain byte count, as size_bytes needs, and -d leaves out partitions.
  options.argv = {program, "-J", "-b", "-d", "-o", "NAME,PATH,SIZE,MODEL,RM,TRAN,TYPE"};
  options.search_path = true;
  auto run = maelo::platform::run_and_capture(std::move(options));
  if (!run) return maelo::fail(fmt::format("Failed to run lsblk: {}", run.error().message));
  if (!run->status.success())
    return maelo::fail(fmt::format("lsblk failed: {}", maelo::text::utf8_lossy(run->stderr_data)));
  auto doc = maelo::json::parse(maelo::text::utf8_lossy(run->stdout_data));
  if (!doc) return maelo::fail(fmt::format("Failed to parse lsblk output: {}", doc.error().message));
  std::vector<RemovableDrive> drives;
  const auto* devices = doc->find("blockdevices");
  // No device array counts as no drives, not as an error.
  if (devices == nullptr || !devices->is_array()) return drives;
  for (const auto& disk : *devices->as_array()) {
    if (!is_removable_disk(disk)) continue;
    if (auto d = to_removable_drive(disk)) drives.push_back(std::move(*d));
  }
  return drives;
}

// Strings go through append_string for quoting and escaping; an absent model or transport becomes
// null, and an empty list gives [].
std::string to_ui_json(const std::vector<RemovableDrive>& drives) {
  std::string out = "[";
  auto opt = [&](const std::optional<std::string>& s) {
    if (s)
      maelo::json::append_string(out, *s);
    else
      out += "null";
  };
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const auto& d = drives[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    maelo::json::append_string(out, d.path);
    out += ",\"name\":";
    maelo::json::append_string(out, d.name);
    out += ",\"model\":";
    opt(d.model);
    out += fmt::format(",\"size_bytes\":{},\"removable\":{},\"transport\":", d.size_bytes, d.removable);
    opt(d.transport);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace station
