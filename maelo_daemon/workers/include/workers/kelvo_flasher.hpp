#pragma once
// The Kelvo image writer: copies a cached installer image onto a whole
// removable disk, reporting progress, and syncs it before announcing the end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "platform/block_device.hpp"
#include "runtime/caller.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/thread_handle.hpp"

namespace maelo {

struct KelvoPaths {
  std::string sys_block = "/sys/block";
  std::string sys_dev_block = "/sys/dev/block";
  std::string proc_mounts = "/proc/mounts";
  // A device path "/dev/NAME" is opened as dev_dir + "/" + NAME.
  std::string dev_dir = "/dev";
  // The file system whose disk is never written.
  std::string root = "/";
  std::string umount = "umount";
};

// The size of each written piece (the last may be shorter).
inline constexpr std::size_t KELVO_COPY_BUFFER = platform::ImageCopy::PIECE;

struct KelvoFlashWorker {
  // The image is opened with the caller's rights; without a caller it is refused.
  // `copy_options` tune the copy (tests: smaller flush windows, a held or slowed copy).
  static ThreadHandle spawn(boost::asio::any_io_executor ex, DbusHandle dbus, StartKelvoFlashPayload payload,
                            std::optional<Caller> caller, KelvoPaths paths = {},
                            platform::ImageCopy::Options copy_options = {});

  static boost::asio::awaitable<Result<void>> run(DbusHandle dbus, std::string iso_path, std::string device_path,
                                                  std::optional<Caller> caller, KelvoPaths paths, StopReceiver stop,
                                                  platform::ImageCopy::Options copy_options = {});
};

// The device checks: a whole disk by name, not the disk holding the root file
// system, and removable unless MAELO_ALLOW_NON_REMOVABLE is exactly "1".
// The arguments must outlive the wait.
boost::asio::awaitable<Result<void>> validate_device(const std::string& device_path, const KelvoPaths& paths);

// Unmounts every mount of the disk or its partitions listed in the mount
// table, in table order, and checks that none is left. The arguments must
// outlive the wait.
boost::asio::awaitable<Result<void>> unmount_partitions(const std::string& device_path, const KelvoPaths& paths);

// The image cache rule: the parent directory is named "maelo" and its parent ".cache".
bool is_trusted_iso_cache_path(std::string_view path);

// A whole disk: "/dev/" then "sd" and lower-case letters, or "nvme<digits>n<digits>".
bool is_whole_disk_device_path(std::string_view device_path);

// True when a mount source names the device itself or one of its partitions.
bool mount_source_belongs(std::string_view source, std::string_view device_path);

}  // namespace maelo
