#pragma once
// Where the NVMe dock worker finds the kernel's view of the dock, the board
// packages and the format script. The shipped daemon uses the defaults; tests
// point the fields at fixture trees.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace maelo {

// Reads one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

inline std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

struct NvmePaths {
  std::filesystem::path sys_root = "/sys";  // block/, bus/thunderbolt/devices/, bus/pci/rescan
  std::filesystem::path dev_root = "/dev";  // namespace nodes and disk/by-path/
  std::filesystem::path proc_mounts = "/proc/mounts";
  std::filesystem::path proc_mountinfo = "/proc/self/mountinfo";
  std::filesystem::path proc_swaps = "/proc/swaps";
  std::filesystem::path packages_root = "/opt/maelo";
  std::filesystem::path log_root = "/var/log/maelo/nvme";
  std::string installed_script_dir = "/usr/lib/zorvik-maelo-table/nvme";
  // The format script's interpreter; a bare name is looked up on the daemon's PATH.
  std::string interpreter = "python3";
  // MAELO_NVME_NO_TB_CYCLE and MAELO_NVME_SCRIPT_DIR are read through this.
  EnvLookup env = process_env;

  // Dock timing: the pause between deauthorize and reauthorize, and the settle wait.
  std::chrono::milliseconds cycle_pause{2000};
  std::chrono::milliseconds settle_interval{500};
  std::chrono::milliseconds settle_limit{30000};

  std::filesystem::path block_dir() const { return sys_root / "block"; }
  std::filesystem::path thunderbolt_dir() const { return sys_root / "bus/thunderbolt/devices"; }
  std::filesystem::path pci_rescan_file() const { return sys_root / "bus/pci/rescan"; }
  std::filesystem::path by_path_dir() const { return dev_root / "disk/by-path"; }
};

}  // namespace maelo
