#pragma once
// Reading the kernel's block-device view: small text files and the disks that
// sit under a block device (a partition's disk, a mapped device's members).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "flash_client/result.hpp"

namespace maelo::platform {

// The whole file as text; the error is the operating system's error text.
Result<std::string> read_text_file(const std::string& path);

struct DiskId {
  std::string name;    // kernel name, e.g. "sda"
  std::string number;  // "MAJOR:MINOR" as the kernel writes it, empty when unknown
};

// The whole disks that hold the block device `dev`, found through the tree
// at `sys_dev_block` (/sys/dev/block): a partition gives its disk, a
// device-mapper or RAID device gives the disks of its members. Empty when
// `dev` is no block device the kernel lists (a virtual file system).
std::vector<DiskId> disks_holding(const std::string& sys_dev_block, dev_t dev);

// True when something holds the disk or one of its partitions (LVM, RAID,
// crypt): a "holders" directory with entries under the disk's sysfs directory
// or under one of its partitions' (the entries whose names start with `name`).
bool has_holders(const std::filesystem::path& disk_dir, const std::string& name);

}  // namespace maelo::platform
