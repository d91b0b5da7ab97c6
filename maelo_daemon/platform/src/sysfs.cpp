/*
 * Answers from sysfs which whole disks lie under a block device, and whether a disk or one of its
 * partitions is in use by another device. disks_holding() resolves the device number to its
 * directory, and collect_disks() follows the "slaves" entries down to devices that have none.
 * has_holders() looks the other way, at the "holders" directories.
 */
#include "platform/sysfs.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "flash_client/files.hpp"
#include "flash_client/text.hpp"

namespace maelo::platform {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Mapped devices nest only a few levels deep in practice; the bound keeps a
// malformed tree from recursing without end.
constexpr int MAX_DEPTH = 8;

// Adds the disks below dir to out. A device with members is not listed itself; only the bottom
// ones are.
void collect_disks(const fs::path& dir, int depth, std::vector<DiskId>& out) {
  if (depth > MAX_DEPTH) return;
  std::error_code ec;
  fs::path slaves = dir / "slaves";
  bool has_members = false;
  if (fs::is_directory(slaves, ec)) {
    for (const auto& entry : fs::directory_iterator(slaves, ec)) {
      // The entries are links; the real path is needed because the parent of a partition's
      // directory is taken as its disk below.
      fs::path member = fs::canonical(entry.path(), ec);
      if (ec) continue;
      has_members = true;
      collect_disks(member, depth + 1, out);
    }
  }
  if (has_members) return;
  // A partition's directory lies inside its disk's: .../sda/sda1 has a "partition" file, so sda is
  // taken.
  fs::path disk = fs::exists(dir / "partition", ec) ? dir.parent_path() : dir;
  DiskId id{disk.filename().string(), ""};
  // The file holds text such as "8:0" and a newline; if it cannot be read, the number stays empty.
  if (auto number = read_text_file((disk / "dev").string())) id.number = trimmed(*number);
  // Two partitions of one disk may both be members; the disk is listed once.
  for (const auto& known : out)
    if (known.name == id.name) return;
  out.push_back(std::move(id));
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(text::os_error(bytes.error()));
  return std::move(*bytes);
}
std::vector<DiskId> disks_holding(const std::string& sys_dev_block, dev_t dev) {
  std::vector<DiskId> out;
  std::error_code ec;
  fs::path link = fs::path(sys_dev_block) / fmt::format("{}:{}", major(dev), minor(dev));
  fs::path dir = fs::canonical(link, ec);
  // An unknown device number gives an empty list, not an error.
  if (ec) return out;
  collect_disks(dir, 0, out);
  return out;
}

namespace {
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}
}  // namespace

bool has_holders(const fs::path& disk_dir, const std::string& name) {
  if (has_entries(disk_dir / "holders")) return true;
  std::error_code ec;
  for (fs::directory_iterator it(disk_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string child = it->path().filename().native();
    // Partition directories begin with the disk's name, as sda1 does under sda; other children,
    // such as "queue", are passed over.
    if (child.size() > name.size() && child.starts_with(name) && has_entries(it->path() / "holders")) return true;
  }
  return false;
}

}  // namespace maelo::platform
