#pragma once
// The NVMe dock's view from sysfs: drive listing with bays and readiness, the
// installed board packages, the Thunderbolt dock cycle and the settle wait.
// Everything here blocks (file I/O and sleeps) and never fails: problems become
// warnings, log lines or drives left out.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "workers/nvme_paths.hpp"

namespace maelo::nvme {

inline constexpr std::string_view LOG_TARGET = "maelo_daemon::workers::nvme_farm";
inline constexpr std::string_view PACKAGES_ROOT_TEXT = "/opt/maelo";
inline constexpr std::string_view THUNDERBOLT_DIR_TEXT = "/sys/bus/thunderbolt/devices";

// The whole file as UTF-8 text, trimmed; none when unreadable or not UTF-8.
std::optional<std::string> read_trim(const std::filesystem::path& path);

// "^nvme\d+n\d+$" with ASCII digits: a namespace block device, not a partition.
bool is_namespace_name(std::string_view name);
// Kernel names that /proc/mounts shows as mounted ("nvme0n1p2" counts for "nvme0n1").
std::vector<std::string> mounted_names(std::string_view proc_mounts_text);
// A router of the dock (not the host router), by its sysfs entry name.
bool is_device_router_name(std::string_view name);

std::vector<NvmeBay> list_drives(const NvmePaths& paths);
std::vector<NvmeBoard> installed_boards(const NvmePaths& paths);

// Takes the dock's routers offline and back; the error message of the first failure.
Result<void> cycle_dock(const NvmePaths& paths);
void pci_rescan(const NvmePaths& paths);

// The settle wait's seams, so its pass counting runs without real sleeps.
struct SettleHooks {
  std::function<std::vector<NvmeBay>()> list;
  std::function<void()> rescan;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
std::vector<NvmeBay> wait_for_stable_drives(const SettleHooks& hooks, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds interval);
std::vector<NvmeBay> wait_for_stable_drives(const NvmePaths& paths);

NvmeScanResponse scan(bool refresh, const NvmePaths& paths);

}  // namespace maelo::nvme
