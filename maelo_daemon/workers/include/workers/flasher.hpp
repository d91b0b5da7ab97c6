#pragma once
// Board flash worker: one mass-flash run of a board package for a batch of
// boards in recovery mode, ending with a per-device "flash_event".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/thread_handle.hpp"
#include "workers/flash_paths.hpp"

namespace maelo {

struct FlashWorker {
  static ThreadHandle spawn(boost::asio::any_io_executor ex, DbusHandle dbus, StartFlashWorkerPayload payload,
                            FlasherPaths paths = {});
  static boost::asio::awaitable<Result<void>> run(DbusHandle dbus, StartFlashWorkerPayload payload, StopReceiver stop,
                                                  FlasherPaths paths);
};

std::filesystem::path package_dir(const FlasherPaths& paths, const std::string& device_type, bool encrypted,
                                  bool nvme_preflashed);
// The device path a flash log's file name names: its second "_"-separated field.
std::string get_usb_devpath(std::string_view file_name);
std::map<std::string, bool> collect_flash_status(const FlashResults& results);

}  // namespace maelo
