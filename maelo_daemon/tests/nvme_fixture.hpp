/*
 * Lays out a temporary directory tree shaped like the files an NVMe dock shows under Linux, and
 * fills an NvmePaths with locations inside it. A test builds the dock, adds drives, links, routers
 * and packages, then hands `paths` to the code under test, which finds the fixture where it would
 * otherwise find the machine. The adding methods and the code under test meet only through those
 * files and `env`, so the dock has to outlive every job that was given its paths.
 */
#pragma once
// A fixture of the kernel's view of an NVMe dock: /sys/block namespaces with
// their controller files, /dev nodes (plain files) with by-path links,
// Thunderbolt routers, the PCI rescan file and installed board packages.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon_fixtures.hpp"
#include "runtime/event_sink.hpp"
#include "workers/nvme_paths.hpp"

namespace maelo::test {

namespace fs = std::filesystem;

// A field set to nullopt leaves its sysfs file out, while an empty string still makes a file
// holding one newline, so a test can tell a missing attribute from a blank one.
struct FixtureDrive {
  std::string name;     // nvme0n1
  std::string by_path;  // empty: no link
  std::optional<std::string> size = "1000";
  std::optional<std::string> state = "live";
  std::optional<std::string> serial = "SN";
  std::optional<std::string> model = "MODEL";
};

class DockTree {
 public:
  DockTree() {
    paths.sys_root = dir_.path() / "sys";
    paths.dev_root = dir_.path() / "dev";
    paths.proc_mounts = dir_.path() / "proc/mounts";
    paths.proc_mountinfo = dir_.path() / "proc/mountinfo";
    paths.proc_swaps = dir_.path() / "proc/swaps";
    paths.packages_root = dir_.path() / "opt/maelo";
    paths.log_root = dir_.path() / "log/nvme";
    paths.installed_script_dir = dir_.path() / "installed-scripts";
    paths.interpreter = "/usr/bin/python3";
    // The lambda keeps a pointer to this fixture, and copies of `paths` carry it along, so entries
    // added to `env` later are still seen. With duplicate names the first entry wins.
    paths.env = [this](const char* name) -> std::optional<std::string> {
      for (auto& [k, v] : env)
        if (k == name) return v;
      return std::nullopt;
    };
    paths.cycle_pause = std::chrono::milliseconds(0);
    paths.settle_interval = std::chrono::milliseconds(1);
    paths.settle_limit = std::chrono::milliseconds(200);
    fs::create_directories(paths.block_dir());
    fs::create_directories(paths.by_path_dir());
    write_file(paths.proc_mounts, "");
    write_file(paths.proc_mountinfo, "");
    write_file(paths.proc_swaps, "Filename\tType\tSize\tUsed\tPriority\n");
  }
  // A copy's `paths.env` would still point at the first object and read that one's list.
  DockTree(const DockTree&) = delete;

  const fs::path& root() const { return dir_.path(); }

  void add_drive(const FixtureDrive& d) {
    const fs::path disk = paths.block_dir() / d.name;
    fs::create_directories(disk / "device");
    if (d.size) write_file(disk / "size", *d.size + "\n");
    if (d.state) write_file(disk / "device/state", *d.state + "\n");
    if (d.serial) write_file(disk / "device/serial", *d.serial + "\n");
    if (d.model) write_file(disk / "device/model", *d.model + "\n");
    // Disks and partitions draw from one counter, so no two share a number: a first disk gets
    // 259:0 and a partition added next gets 259:1.
    write_file(disk / "dev", "259:" + std::to_string(next_minor_++) + "\n");
    write_file(paths.dev_root / d.name, "");
    if (!d.by_path.empty()) link(d.by_path, d.name);
  }
  void add_partition(const std::string& disk, const std::string& part) {
    write_file(paths.block_dir() / disk / part / "dev", "259:" + std::to_string(next_minor_++) + "\n");
    write_file(paths.dev_root / part, "");
  }
  std::string dev_number(const std::string& disk, const std::string& part = {}) {
    auto p = paths.block_dir() / disk;
    if (!part.empty()) p /= part;
    auto text = read_file(p / "dev");
    return text.substr(0, text.find('\n'));
  }
  void link(const std::string& by_path, const std::string& target) {
    // The target is relative, as udev writes it, so it resolves inside the fixture and not in the
    // machine's own /dev.
    fs::create_symlink("../../" + target, paths.by_path_dir() / by_path);
  }
  void remove_link(const std::string& by_path) { fs::remove(paths.by_path_dir() / by_path); }

  void add_router(const std::string& name, bool authorized = true, bool unique_id = true) {
    const fs::path r = paths.thunderbolt_dir() / name;
    fs::create_directories(r);
    // Passing false leaves the file out; it does not write a 0.
    if (authorized) write_file(r / "authorized", "1\n");
    if (unique_id) write_file(r / "unique_id", "uid-" + name + "\n");
  }
  std::string authorized(const std::string& name) { return read_file(paths.thunderbolt_dir() / name / "authorized"); }

  // A package directory; `marker` is "flash.idx" or the deep marker path.
  fs::path add_board(bool encrypted, const std::string& name, const std::string& marker = "flash.idx") {
    fs::path dir = paths.packages_root / (encrypted ? "encrypted" : "unencrypted") / "full_packages" / name;
    fs::create_directories(dir);
    if (!marker.empty()) write_file(dir / marker, "");
    return dir;
  }

  NvmePaths paths;
  std::vector<std::pair<std::string, std::string>> env;

 private:
  TempDir dir_;
  int next_minor_ = 0;
};

}  // namespace maelo::test
