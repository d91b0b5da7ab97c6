#pragma once
// The Kelvo installer image cache: its naming and checksum rules, the set of running
// downloads, the cache check and the verified download.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "emit.hpp"
#include "flash_client/json_record.hpp"
#include "flash_client/result.hpp"

namespace station::kelvo_iso {

inline constexpr std::string_view kProgressEvent = "iso-download-progress";

// ---- cache rules ----

// $HOME/.cache/maelo; `home` is the value of HOME (nullptr when unset). Nothing is created.
maelo::Result<std::filesystem::path> iso_cache_dir(const char* home);
maelo::Result<std::filesystem::path> iso_cache_dir();  // from the environment

maelo::Result<void> validate_cache_file_name(std::string_view name);
std::optional<std::string> normalize_sha256(std::string_view text);
std::optional<std::string> parse_sha256sum(std::string_view text);
bool checksums_match(const std::optional<std::string>& stored, std::string_view expected);

class DownloadGuard;

// Names whose download runs; copies share one set.
class IsoDownloadLock {
 public:
  IsoDownloadLock();
  maelo::Result<DownloadGuard> acquire(std::string_view name) const;
  bool in_progress(std::string_view name) const;

 private:
  friend class DownloadGuard;
  struct State {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
  };
  std::shared_ptr<State> state_;
};

// Proof that one name is in the set; the name leaves the set when the guard goes away.
class DownloadGuard {
 public:
  DownloadGuard(DownloadGuard&& other) noexcept = default;
  DownloadGuard& operator=(DownloadGuard&& other) noexcept;
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  ~DownloadGuard();

 private:
  friend class IsoDownloadLock;
  DownloadGuard(std::string name, std::shared_ptr<IsoDownloadLock::State> state)
      : name_(std::move(name)), state_(std::move(state)) {}
  void release() noexcept;
  std::string name_;
  std::shared_ptr<IsoDownloadLock::State> state_;
};

// ---- records for the UI ----

struct KelvoIsoStatus {
  bool up_to_date = false;
  bool cached = false;
  std::string iso_path;
  bool operator==(const KelvoIsoStatus&) const = default;
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_per_sec = 0;
  std::string file_name;
  bool operator==(const DownloadProgress&) const = default;
};


// ---- commands ----

struct CacheOptions {
  // Stands in for HOME; nullopt reads the environment.
  std::optional<std::string> home;
};

struct DownloadOptions : CacheOptions {
  std::string ca_file;  // extra trust anchors (tests); empty: the system's store
  // A connection that delivers nothing for this long is given up. Time the download spends
  // waiting for its disk does not count: that is the disk's silence, not the network's.
  long idle_timeout_s = 60;
  // A file call of the download (a write, the sync, a rename) that has not returned after
  // this long answers the command with the cache's stall; 0 waits for ever.
  long disk_stall_timeout_s = 60;
};

maelo::Result<KelvoIsoStatus> check_kelvo_iso_update(std::string_view expected_checksum,
                                                     std::string_view file_name,
                                                     const CacheOptions& options = {});

// The verified image's path in the cache, or the text for the operator. The
// transfer and every file call of the download run on a thread of its own, so
// a stalled disk holds up no other transfer and no command; the digest is
// taken on a second thread beside the writes.
boost::asio::awaitable<maelo::Result<std::string>> async_download_kelvo_iso(
    EmitFn emit, IsoDownloadLock lock, std::string url, std::string expected_checksum, std::string file_name,
    DownloadOptions options);
// The same, waited for on the calling thread.
maelo::Result<std::string> download_kelvo_iso(const EmitFn& emit, const IsoDownloadLock& lock,
                                              std::string_view url,
                                              std::string_view expected_checksum,
                                              std::string_view file_name,
                                              const DownloadOptions& options = {});

}  // namespace station::kelvo_iso

// Both are written with maelo::to_json, compact, members in this order.
template <> struct maelo::json::Record<station::kelvo_iso::KelvoIsoStatus> {
  using T = station::kelvo_iso::KelvoIsoStatus;
  static constexpr std::string_view name = "KelvoIsoStatus";
  static constexpr auto fields = std::tuple{maelo::json::field("up_to_date", &T::up_to_date),
                                            maelo::json::field("cached", &T::cached),
                                            maelo::json::field("iso_path", &T::iso_path)};
};
template <> struct maelo::json::Record<station::kelvo_iso::DownloadProgress> {
  using T = station::kelvo_iso::DownloadProgress;
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields = std::tuple{maelo::json::field("downloaded", &T::downloaded),
                                            maelo::json::field("total", &T::total),
                                            maelo::json::field("bytes_per_sec", &T::bytes_per_sec),
                                            maelo::json::field("file_name", &T::file_name)};
};
