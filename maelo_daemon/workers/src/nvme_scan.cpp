/*
 * Finds NVMe namespaces, works out which of them may be formatted, and lists the board packages
 * installed on disk. A scan either reads the current state straight away or first drops and
 * restores Thunderbolt authorization, then polls the drive listing until it stops changing. Each
 * listing is rebuilt from sysfs, the device links and the mount and swap tables, with nothing
 * cached between calls. A drive that can be named but not used stays in the listing with a note,
 * and the format job refuses a selected drive that is not ready. The work is synchronous and a
 * refresh sleeps, so the format job calls it through run_blocking.
 */
#include "workers/nvme_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "flash_client/files.hpp"
#include "platform/mounts.hpp"
#include "platform/sysfs.hpp"
#include "flash_client/text.hpp"
#include "runtime/log.hpp"

namespace maelo::nvme {

namespace fs = std::filesystem;

namespace {

// sysfs attributes are a page at most; anything far larger is not what we expect.
constexpr std::size_t MAX_ATTRIBUTE_BYTES = 1 << 20;

// The empty string is rejected explicitly because all_of is true for an empty range; without that,
// "nvmen1" would pass as a namespace name.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> read_file_bytes(const fs::path& path, std::size_t limit) {
  auto bytes = read_whole_file(path.string(), ReadLimits{.max_bytes = limit});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}
// There is no O_CREAT, so a missing attribute comes back as an error instead of leaving a stray
// file. The text goes out in one write call, repeated only when a signal interrupts it.
Result<void> write_text(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return fail(text::os_error(errno));
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(text::os_error(errno));
  return {};
}

// Invalid UTF-8 is replaced, so the result suits messages and replies but may differ from the name
// on disk.
std::string name_text(const fs::path& p) { return text::utf8_lossy(p.filename().native()); }

// Entry names of a directory in directory order; none when it cannot be read.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks at the entry itself without following a symlink, so a link whose target is absent still
// counts as existing.
bool object_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// The kernel reports this size in 512-byte units whatever the drive's own block size, so "2048"
// gives 1048576 bytes. Missing, malformed and overflowing text all give 0, which list_drives
// reports as a drive that is not ready.
std::uint64_t size_bytes_of(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_ascii_digits(s)) return 0;
  std::uint64_t sectors = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), sectors);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return 0;
  std::uint64_t bytes = 0;
  // A count that does not fit in bytes is no size the kernel can mean.
  if (__builtin_mul_overflow(sectors, std::uint64_t{512}, &bytes)) return 0;
  return bytes;
}

// "major:minor" of the namespace and each of its partitions, from their sysfs "dev" files.
std::set<std::string> device_numbers(const fs::path& disk_dir, const std::string& name) {
  std::set<std::string> out;
  if (auto d = read_trim(disk_dir / "dev")) out.insert(*d);
  for (const auto& entry : list_dir(disk_dir)) {
    std::string child = entry.filename().native();
    // Partition directories sit inside the disk's own directory and extend its name, as nvme0n1p1
    // does under nvme0n1. The prefix test separates them from other entries such as "queue".
    if (child.size() > name.size() && child.starts_with(name))
      if (auto d = read_trim(entry / "dev")) out.insert(*d);
  }
  return out;
}

// A swap area on the namespace or one of its partitions, by device number or by name.
bool swap_active(const std::vector<std::string>& swap_files, const std::string& name,
                 const std::set<std::string>& numbers) {
  for (const auto& file : swap_files) {
    // The device number is tried first because it identifies the device even when the swap table
    // uses another path for it. The name comparison below still works when the path cannot be
    // examined.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        numbers.contains(fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev))))
      return true;
    std::string_view base = std::string_view(file).substr(file.rfind('/') + 1);
    if (base == name) return true;
    // For nvme0n1, the base name nvme0n1p3 matches: a "p" follows the name and the rest is digits.
    // nvme0n10 does not, since the character after the shared prefix is "0". The length test
    // guarantees at least one digit after the "p".
    if (base.size() > name.size() + 1 && base.starts_with(name) && base[name.size()] == 'p' &&
        all_ascii_digits(base.substr(name.size() + 1)))
      return true;
  }
  return false;
}

// Comparing numbers finds a mount whose source text does not spell out the device name, which the
// comparison by name in list_drives would miss.
bool mounted_by_number(const std::set<std::string>& mounted, const std::set<std::string>& numbers) {
  for (const auto& n : numbers)
    if (mounted.contains(n)) return true;
  return false;
}

}  // namespace

// Gives nothing both when the file cannot be read and when its bytes are not UTF-8. An empty
// attribute is different: it gives an empty string.
std::optional<std::string> read_trim(const fs::path& path) {
  auto bytes = read_file_bytes(path, MAX_ATTRIBUTE_BYTES);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(text::trim(*bytes));
}

// Accepts whole namespaces only. "nvme0n1" leaves "0n1", which splits into "0" and "1".
// "nvme0n1p2" fails because "1p2" is not all digits, the bare controller "nvme0" fails for lack of
// a second "n", and "nvme0c0n1" fails on "0c0".
bool is_namespace_name(std::string_view name) {
  if (!name.starts_with("nvme")) return false;
  name.remove_prefix(4);
  auto n = name.find('n');
  if (n == std::string_view::npos) return false;
  return all_ascii_digits(name.substr(0, n)) && all_ascii_digits(name.substr(n + 1));
}

// Reduces mount sources to disk names, so "/dev/nvme0n1p2" becomes "nvme0n1" and a mounted
// partition rules out its whole drive. Sources outside /dev, such as tmpfs, are dropped, and names
// that do not start with "nvme" are kept uncut.
std::vector<std::string> mounted_names(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& mounted : platform::mount_sources(text)) {
    std::string_view source = mounted;
    if (!source.starts_with("/dev/")) continue;
    source.remove_prefix(5);
    if (source.starts_with("nvme")) {
      auto p = source.find('p');
      if (p != std::string_view::npos) source = source.substr(0, p);
    }
    out.emplace_back(source);
  }
  return out;
}

// Tells host routers from attached devices by the second dash-separated part: "0-0" is the host
// and gives false, "0-1" gives true. A name without a dash also gives true, so cycle_dock checks
// for the router's attribute files before it asks.
bool is_device_router_name(std::string_view name) {
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return true;
  std::string_view second = name.substr(dash + 1);
  second = second.substr(0, second.find('-'));
  return second != "0";
}

// Drives whose mount source names them, and drives without a by-path link, are left out entirely.
// Other problems keep the drive listed with a note, so the user can see why it is unavailable.
std::vector<NvmeBay> list_drives(const NvmePaths& paths) {
  std::set<std::string> mounted;
  if (auto text = read_file_bytes(paths.proc_mounts, 16 << 20))
    for (auto& n : mounted_names(*text)) mounted.insert(std::move(n));
  std::set<std::string> mounted_numbers;
  if (auto text = read_file_bytes(paths.proc_mountinfo, 16 << 20))
    mounted_numbers = platform::mounted_device_numbers(*text);
  std::vector<std::string> swaps;
  if (auto text = read_file_bytes(paths.proc_swaps, 16 << 20)) swaps = platform::swap_files(*text);

  std::vector<std::string> candidates;
  for (const auto& entry : list_dir(paths.block_dir())) {
    std::string name = entry.filename().native();
    if (is_namespace_name(name)) candidates.push_back(std::move(name));
  }
  std::sort(candidates.begin(), candidates.end());

  std::vector<NvmeBay> drives;
  for (const auto& name : candidates) {
    if (mounted.contains(name)) {
      log::debug(LOG_TARGET, "[nvme] skipping {}: has a mounted filesystem", name);
      continue;
    }
    std::error_code ec;
    // Both sides are resolved to real paths before they are compared, since by-path entries are
    // symlinks. The first link that resolves to this node wins, in directory order.
    fs::path node = fs::canonical(paths.dev_root / name, ec);
    std::optional<std::string> link;
    if (!ec) {
      for (const auto& entry : list_dir(paths.by_path_dir())) {
        const std::string link_name = entry.filename().native();
        // These links name partitions, while formatting needs the link of the whole drive.
        if (link_name.find("-part") != std::string::npos) continue;
        std::error_code lec;
        fs::path target = fs::canonical(entry, lec);
        if (!lec && target == node) {
          link = text::utf8_lossy(link_name);
          break;
        }
      }
    }
    if (!link) {
      log::debug(LOG_TARGET, "[nvme] skipping {}: no /dev/disk/by-path link", name);
      continue;
    }
    const fs::path disk = paths.block_dir() / name;
    NvmeBay bay;
    bay.device = name;
    bay.by_path = *link;
    bay.size_bytes = size_bytes_of(read_trim(disk / "size"));
    bay.state = read_trim(disk / "device/state").value_or("unknown");
    bay.serial = read_trim(disk / "device/serial");
    bay.model = read_trim(disk / "device/model");
    // The checks form one chain, so a drive carries the first reason found: controller state, then
    // size, then use by the system. Readiness is derived from the absence of a note, so a new
    // check only has to set one.
    if (bay.state != "live") {
      bay.note = fmt::format("controller state is {}", bay.state);
    } else if (bay.size_bytes == 0) {
      bay.note = "namespace reports 0 bytes -- reconnect the dock";
    } else {
      // A drive the system itself uses is never offered for formatting.
      const auto numbers = device_numbers(disk, name);
      if (mounted_by_number(mounted_numbers, numbers))
        bay.note = "drive is in use: a partition is mounted";
      else if (swap_active(swaps, name, numbers))
        bay.note = "drive is in use: active swap";
      else if (platform::has_holders(disk, name))
        bay.note = "drive is in use: held by another device (LVM, RAID or crypt)";
    }
    bay.ready = !bay.note.has_value();
    drives.push_back(std::move(bay));
  }
  // Sorting by link name ties the order to the connection path instead of the kernel's device
  // numbering, which can change after a reconnect.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const NvmeBay& a, const NvmeBay& b) { return a.by_path < b.by_path; });
  for (std::size_t i = 0; i < drives.size(); ++i) {
    // The bay number is the drive's position in this listing, counted from 1, and is assigned
    // after sorting. It therefore depends on which drives were listed: if the first of three is
    // skipped, the other two become bays 1 and 2.
    drives[i].bay = static_cast<std::uint32_t>(i + 1);
    log::debug(LOG_TARGET, "[nvme] {}", to_log(drives[i]));
  }
  return drives;
}

// One name can appear twice, once from each tree, so a board is identified by its name together
// with the encrypted flag, as the format job does. A directory counts as a package only if
// flash.idx is present in one of the two places checked.
std::vector<NvmeBoard> installed_boards(const NvmePaths& paths) {
  std::vector<NvmeBoard> boards;
  for (bool encrypted : {true, false}) {
    const fs::path root = paths.packages_root / (encrypted ? "encrypted/full_packages" : "unencrypted/full_packages");
    for (const auto& entry : list_dir(root)) {
      std::error_code ec;
      if (!fs::is_directory(entry, ec)) continue;
      if (!object_exists(entry / "tools/kernel_flash/images/external/flash.idx") && !object_exists(entry / "flash.idx"))
        continue;
      boards.push_back(NvmeBoard{name_text(entry), text::utf8_lossy(entry.native()), encrypted});
    }
  }
  std::stable_sort(boards.begin(), boards.end(), [](const NvmeBoard& a, const NvmeBoard& b) {
    if (a.name != b.name) return a.name < b.name;
    // For equal names the unencrypted package comes first, although the encrypted tree is read
    // first.
    return !a.encrypted && b.encrypted;
  });
  return boards;
}

// Writes "0" to each router's authorized file, pauses once for all of them, then writes "1" back.
// Any failed write makes the whole call fail, even if other routers were cycled.
Result<void> cycle_dock(const NvmePaths& paths) {
  if (paths.env("MAELO_NVME_NO_TB_CYCLE") == std::optional<std::string>("1"))
    return fail("disabled by MAELO_NVME_NO_TB_CYCLE");

  std::vector<std::string> routers;
  for (const auto& entry : list_dir(paths.thunderbolt_dir())) {
    std::string name = entry.filename().native();
    if (!is_regular(entry / "authorized") || !is_regular(entry / "unique_id")) continue;
    if (!is_device_router_name(name)) continue;
    routers.push_back(std::move(name));
  }
  if (routers.empty()) return fail(fmt::format("no Thunderbolt device routers under {}", THUNDERBOLT_DIR_TEXT));
  std::sort(routers.begin(), routers.end());

  // An error is remembered but does not end either loop. Returning early would leave routers that
  // were already switched off without authorization. Only the first error is reported, and only
  // routers whose "0" was accepted are switched on again.
  std::optional<std::string> first_error;
  std::vector<std::string> deauthorized;
  for (const auto& r : routers) {
    if (auto w = write_text(paths.thunderbolt_dir() / r / "authorized", "0")) {
      log::info(LOG_TARGET, "[nvme] {}: deauthorized", text::utf8_lossy(r));
      deauthorized.push_back(r);
    } else if (!first_error) {
      first_error = fmt::format("deauthorize {}: {}", text::utf8_lossy(r), w.error().message);
    }
  }
  if (!deauthorized.empty()) {
    std::this_thread::sleep_for(paths.cycle_pause);
    for (const auto& r : deauthorized) {
      if (auto w = write_text(paths.thunderbolt_dir() / r / "authorized", "1")) {
        log::info(LOG_TARGET, "[nvme] {}: reauthorized", text::utf8_lossy(r));
      } else if (!first_error) {
        first_error = fmt::format("reauthorize {}: {}", text::utf8_lossy(r), w.error().message);
      }
    }
  }
  if (first_error) return fail(*first_error);
  return {};
}

// A failed rescan is logged and not returned, so the settling loop keeps polling whatever the
// kernel finds by itself.
void pci_rescan(const NvmePaths& paths) {
  if (auto w = write_text(paths.pci_rescan_file(), "1"); !w)
    log::warn(LOG_TARGET, "[nvme] PCI rescan failed: {}", w.error().message);
}

namespace {
// The limit as a duration's debug text: "30s", "1.5s", "300ms".
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  // 30000 gives "30s" and 300 gives "300ms". For 1050 the remainder is padded to "050" and then
  // trimmed to "05", giving "1.05s"; without the padding it would read "1.5s".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::vector<std::string> by_paths(const std::vector<NvmeBay>& drives) {
  std::vector<std::string> out;
  for (const auto& d : drives) out.push_back(d.by_path);
  return out;
}
}  // namespace

// Returns once four listings in a row show the same non-empty set of links: the first sets the
// reference, two more raise the counter to 2, and the fourth returns. An empty listing never
// counts as settled, so an empty dock is polled until the limit. Only link names are compared, so
// a change in state or readiness does not restart the count.
std::vector<NvmeBay> wait_for_stable_drives(const SettleHooks& hooks, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds interval) {
  const auto deadline = hooks.now() + limit;
  std::vector<std::string> previous;
  int stable = 0;
  for (unsigned pass = 0;; ++pass) {
    // The rescan runs on passes 0, 4, 8 and so on, giving the kernel several intervals to bring up
    // drives between requests.
    if (pass % 4 == 0) hooks.rescan();
    auto drives = hooks.list();
    auto current = by_paths(drives);
    if (!current.empty() && current == previous) {
      if (stable >= 2) return drives;
      ++stable;
    } else {
      previous = std::move(current);
      stable = 0;
    }
    // The deadline is tested after listing, so even a zero limit yields one listing. Running out
    // of time is not an error: the caller gets the latest listing, settled or not.
    if (hooks.now() >= deadline) {
      log::warn(LOG_TARGET, "[nvme] drives did not settle within {}", duration_text(limit));
      return drives;
    }
    hooks.sleep(interval);
  }
}

// Binds the polling loop to the real system and clock, and blocks the calling thread until it
// ends. The hooks hold paths by reference, which is sound because they do not outlive this call.
std::vector<NvmeBay> wait_for_stable_drives(const NvmePaths& paths) {
  SettleHooks hooks{
      .list = [&] { return list_drives(paths); },
      .rescan = [&] { pci_rescan(paths); },
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return wait_for_stable_drives(hooks, paths.settle_limit, paths.settle_interval);
}

// Without refresh the hardware is left alone, which is how the format job calls it. If the dock
// cycle fails, the scan still succeeds with the current drives, and the failure becomes a warning
// in the reply.
NvmeScanResponse scan(bool refresh, const NvmePaths& paths) {
  NvmeScanResponse out;
  if (!refresh) {
    out.bays = list_drives(paths);
  } else if (auto cycled = cycle_dock(paths)) {
    out.bays = wait_for_stable_drives(paths);
  } else {
    const std::string& m = cycled.error().message;
    log::warn(LOG_TARGET, "[nvme] dock cycle failed: {}", m);
    out.warnings.push_back(fmt::format(
        "Could not reconnect the dock ({}); showing what the kernel already had, which may be out of date.", m));
    out.bays = list_drives(paths);
  }
  log::info(LOG_TARGET, "[nvme] scan found {} drives", out.bays.size());
  out.boards = installed_boards(paths);
  if (out.bays.empty())
    out.warnings.push_back(
        "No drives found in the dock. Check the Thunderbolt cable and that drives are seated, then try again.");
  if (out.boards.empty()) out.warnings.push_back(fmt::format("No full packages found under {}.", PACKAGES_ROOT_TEXT));
  // none_of is true for an empty list, so the first test keeps this warning from being added to
  // the one about no drives being found.
  if (!out.bays.empty() && std::none_of(out.bays.begin(), out.bays.end(), [](const NvmeBay& b) { return b.ready; }))
    out.warnings.push_back("No drive is ready to flash.");
  return out;
}

}  // namespace maelo::nvme
