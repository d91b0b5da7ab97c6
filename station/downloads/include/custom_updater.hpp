#pragma once
// The application update: the package is fetched into /var/tmp and handed to the daemon,
// which installs it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "emit.hpp"
#include "flash_client/json_record.hpp"
#include "flash_client/proxy.hpp"
#include "flash_client/result.hpp"

namespace station::custom_updater {

inline constexpr std::string_view kProgressEvent = "update-progress";

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const DownloadProgress&) const = default;
};

struct UpdateOptions {
  // Where the daemon's hand-off expects the package.
  std::filesystem::path target_dir = "/var/tmp";
  // The running program; nullopt asks the kernel.
  std::optional<std::filesystem::path> executable;
  std::string ca_file;  // extra trust anchors (tests); empty: the system's store
  // A connection that delivers nothing for this long is given up. Time the download spends
  // waiting for its disk does not count: that is the disk's silence, not the network's.
  long idle_timeout_s = 60;
  // A file call of the download (creating the file, a write, the sync) that has not returned
  // after this long answers the command with the disk's stall; 0 waits for ever.
  long disk_stall_timeout_s = 60;
};

// Downloads the package and sends "update_app_start" for it through `proxy`; the
// operator's text on failure. The transfer and every file call of the download run on a
// thread of its own, so a stalled `target_dir` holds up no other transfer and no command;
// the download and the daemon's answer are waited for without holding a thread.
boost::asio::awaitable<maelo::Result<void>> async_download_and_install_update(
    EmitFn emit, std::string url, std::map<std::string, std::string> headers,
    std::shared_ptr<const maelo::FlashInterfaceProxy> proxy, UpdateOptions options);
// The same, waited for on the calling thread.
maelo::Result<void> download_and_install_update(const EmitFn& emit, std::string_view url,
                                                const std::map<std::string, std::string>& headers,
                                                const maelo::FlashInterfaceProxy& proxy,
                                                const UpdateOptions& options = {});

}  // namespace station::custom_updater

template <> struct maelo::json::Record<station::custom_updater::DownloadProgress> {
  using T = station::custom_updater::DownloadProgress;
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields = std::tuple{maelo::json::field("downloaded", &T::downloaded),
                                            maelo::json::field("total", &T::total)};
};
