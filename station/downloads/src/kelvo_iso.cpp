#include "kelvo_iso.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "async_task.hpp"
#include "disk_watch.hpp"
#include "flash_client/files.hpp"
#include "http_download.hpp"
#include "paths.hpp"
#include "log.hpp"
#include "sha256.hpp"
#include "file_io.hpp"
#include "flash_client/text.hpp"

namespace station::kelvo_iso {
namespace {

constexpr std::string_view kLogTarget = "zorvik_maelo_table_lib::kelvo_iso";
constexpr std::string_view kInvalidName = "Invalid ISO cache filename";
constexpr std::string_view kInvalidChecksum = "Vantry returned an invalid SHA-256 checksum";


// Length of the white-space character at the start of `s`, 0 when it is none.
std::size_t space_length(std::string_view s) {
  // The shortest prefix that trims to nothing is exactly one white-space character.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len)
    if (maelo::text::trim_unicode_space(s.substr(0, len)).empty()) return len;
  return 0;
}

std::string_view first_word(std::string_view line) {
  std::string_view rest = maelo::text::trim_unicode_space(line);
  // trim_unicode_space also cut the end; the word ends at the first white space inside.
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (space_length(rest.substr(i)) != 0) return rest.substr(0, i);
  return rest;
}

// Names in the cache are taken relative to the cache folder's descriptor, so
// every file is made in the folder that was checked, whatever its path names by now.
bool remove_if_exists(int dir, const std::filesystem::path& p, std::string* error) {
  if (::unlinkat(dir, p.filename().c_str(), 0) == 0 || errno == ENOENT) return true;
  if (error) *error = fmt::format("Failed to remove stale temporary file {}: {}", p.string(), maelo::text::os_error_message(errno));
  return false;
}

// The ".part" file of one download: removed on every way out unless it was promoted.
class PartFile {
 public:
  PartFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    close();
    if (created_ && !kept_) (void)::unlinkat(dir_, name_.c_str(), 0);
  }

  // A new file only: a name that was taken again since the stale one was removed,
  // or a link put in its place, is not written through.
  maelo::Result<void> create() {
    fd_ = ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return maelo::fail(maelo::text::os_error_message(errno));
    created_ = true;
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives the file the name `to` in the same folder.
  maelo::Result<void> promote(const std::string& to) {
    if (::renameat(dir_, name_.c_str(), dir_, to.c_str()) != 0) return maelo::fail(maelo::text::os_error_message(errno));
    kept_ = true;
    return {};
  }

 private:
  int dir_;
  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

std::uint64_t rate_of(std::uint64_t bytes, double seconds) {
  const double rate = static_cast<double>(bytes) / seconds;
  // Converting an out-of-range double is undefined; saturate first.
  constexpr double kMax = 18446744073709551615.0;  // rounds to 2^64
  if (!(rate >= 0)) return 0;
  if (rate >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

void emit_progress(const EmitFn& emit, const DownloadProgress& p) {
  if (emit) (void)emit(kProgressEvent, maelo::to_json(p));
}

maelo::Result<std::filesystem::path> cache_dir_for(const CacheOptions& options) {
  return options.home ? iso_cache_dir(options.home->c_str()) : iso_cache_dir();
}

}  // namespace

// ---- cache rules ----

maelo::Result<std::filesystem::path> iso_cache_dir(const char* home) {
  if (home == nullptr || !maelo::text::is_valid_utf8(home)) return maelo::fail("HOME environment variable not set");
  return std::filesystem::path(home) / ".cache" / "maelo";
}

maelo::Result<std::filesystem::path> iso_cache_dir() { return iso_cache_dir(std::getenv("HOME")); }

maelo::Result<void> validate_cache_file_name(std::string_view name) {
  auto bad = [] { return maelo::fail(std::string(kInvalidName)); };
  if (name.empty() || name.size() > 255) return bad();
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return bad();
  }
  if (name == "." || name == "..") return bad();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return bad();  // no extension, or no stem
  if (name.substr(dot + 1) != "iso") return bad();
  return {};
}

std::optional<std::string> normalize_sha256(std::string_view text) {
  const std::string_view t = maelo::text::trim_unicode_space(text);
  if (t.size() != 64) return std::nullopt;
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

std::optional<std::string> parse_sha256sum(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view word = first_word(line);
  if (word.empty()) return std::nullopt;
  return normalize_sha256(word);
}

bool checksums_match(const std::optional<std::string>& stored, std::string_view expected) {
  if (!stored) return false;
  auto a = normalize_sha256(*stored);
  auto b = normalize_sha256(expected);
  return a && b && *a == *b;
}

IsoDownloadLock::IsoDownloadLock() : state_(std::make_shared<State>()) {}

maelo::Result<DownloadGuard> IsoDownloadLock::acquire(std::string_view name) const {
  std::lock_guard hold(state_->mutex);
  // std::mutex cannot be poisoned: a thread that fails while holding it ends the process,
  // so the "lock is unavailable" outcome has no way to arise here.
  if (!state_->names.emplace(name).second)
    return maelo::fail("A download for this image is already in progress");
  return DownloadGuard(std::string(name), state_);
}

bool IsoDownloadLock::in_progress(std::string_view name) const {
  std::lock_guard hold(state_->mutex);
  return state_->names.find(name) != state_->names.end();
}

void DownloadGuard::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard hold(state_->mutex);
    state_->names.erase(name_);
  }
  state_.reset();
}

DownloadGuard& DownloadGuard::operator=(DownloadGuard&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
  }
  return *this;
}

DownloadGuard::~DownloadGuard() { release(); }

// ---- cache check ----

namespace {

// The whole sidecar, or nothing when it cannot be read. Only a regular file counts: a pipe
// or a device planted under the name would otherwise block the check or never end.
std::optional<std::string> read_sidecar(int dir, const std::string& name) {
  auto text = maelo::read_whole_file_at(dir, name, maelo::ReadLimits{.regular_file_only = true});
  if (!text) return std::nullopt;
  return std::move(*text);
}
// The image and its sidecar by their names in the cache folder `dir`.
std::pair<bool, bool> cached_iso_status(int dir, const std::string& image, const std::string& sidecar,
                                        const std::string& expected) {
  struct stat st {};
  const bool cached = ::fstatat(dir, image.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  if (!cached) return {false, false};
  std::optional<std::string> recorded;
  if (auto text = read_sidecar(dir, sidecar); text && maelo::text::is_valid_utf8(*text)) recorded = parse_sha256sum(*text);
  return {true, checksums_match(recorded, expected)};
}

}  // namespace

maelo::Result<KelvoIsoStatus> check_kelvo_iso_update(std::string_view expected_checksum,
                                                     std::string_view file_name,
                                                     const CacheOptions& options) {
  if (auto ok = validate_cache_file_name(file_name); !ok) return std::unexpected(ok.error());
  const auto expected = normalize_sha256(expected_checksum);
  if (!expected) return maelo::fail(std::string(kInvalidChecksum));
  auto dir = cache_dir_for(options);
  if (!dir) return std::unexpected(dir.error());
  const auto image = *dir / file_name;
  // A cache folder of another user is refused, not read: what it holds is theirs to swap.
  // Any other path that gives no folder (a file in its place) holds no image.
  auto cache = station::open_station_dir(*dir, station::DirCreation::look_only);
  if (!cache) {
    log::error(kLogTarget, "[KelvoIso] {}", cache.error().message);
    return std::unexpected(cache.error());
  }
  if (!*cache) return KelvoIsoStatus{false, false, image.string()};
  const std::string name(file_name);
  const auto [cached, up_to_date] = cached_iso_status(cache->get(), name, name + ".sha256", *expected);
  return KelvoIsoStatus{up_to_date, cached, image.string()};
}

// ---- download ----

namespace {

using Clock = std::chrono::steady_clock;

// Steps 4 to 18, on the download's own thread: every file call and the transfer itself run
// here, so neither a slow disk nor a fast stream holds up another transfer or a command.
maelo::Result<std::string> download_into_cache(const EmitFn& emit, DiskWatch& disk, const std::string& url,
                                               const std::string& expected, const std::string& name,
                                               const DownloadOptions& options) {
  auto dir = cache_dir_for(options);
  if (!dir) return std::unexpected(dir.error());
  auto cache = disk.run([&] { return station::open_station_dir(*dir, station::DirCreation::create); });
  if (!cache) {
    std::string text = fmt::format("Failed to create ISO cache directory: {}", maelo::text::utf8_lossy(cache.error().message));
    log::error(kLogTarget, "[KelvoIso] {}", text);
    return maelo::fail(std::move(text));
  }
  const int cache_fd = cache->get();

  const auto final_path = *dir / name;
  const auto part_path = *dir / (name + ".part");
  const auto sidecar_part_path = *dir / (name + ".sha256.part");

  std::string error;
  if (!disk.run([&] {
        return remove_if_exists(cache_fd, part_path, &error) && remove_if_exists(cache_fd, sidecar_part_path, &error);
      }))
    return maelo::fail(std::move(error));

  log::info(kLogTarget, "[KelvoIso] Downloading {} to {:?}", http::url_without_query(url), final_path.string());

  PartFile part(cache_fd, name + ".part");
  // libcurl hands the body over in chunks of at most 16 KiB. They are gathered into a block
  // of 1 MiB, and what the block holds is written out as soon as the stream pauses, so the
  // file never lags behind what was received while the link waits; a steady stream is
  // written in whole blocks. A full block is hashed on a second thread while it is written
  // and while the next one is received, so the digest costs the download no time of its own.
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> block, hashing;  // declared before the hasher, which reads `hashing`
  std::size_t block_written = 0;     // the bytes at the start of `block` already in the file
  Sha256Worker digest;
  DownloadProgress progress{0, 0, 0, name};
  Clock::time_point report_clock;
  std::uint64_t bytes_at_report = 0;
  std::uint64_t written_back = 0;

  auto on_response = [&](const http::ResponseHead& head) -> maelo::Result<void> {
    if (head.status < 200 || head.status > 299)
      return maelo::fail(fmt::format(
          "Image download failed with status {}. Request a new download link and try again.",
          http::status_text(head.status)));
    progress.total = head.content_length;
    if (auto made = disk.run([&] { return part.create(); }); !made)
      return maelo::fail(fmt::format("Failed to create temporary ISO file: {}", made.error().message));
    block.reserve(kBlock);
    hashing.reserve(kBlock);
    report_clock = Clock::now();
    return {};
  };
  // Writes the bytes of `buffer` past its first `block_written`.
  auto write_rest = [&](const std::vector<char>& buffer) -> maelo::Result<void> {
    const auto rest = std::span<const char>(buffer).subspan(block_written);
    if (rest.empty()) return {};
    if (auto w = disk.run([&] { return write_all(part.fd(), rest); }); !w) return w;
    if (disk.abandoned()) return maelo::fail("given up while the disk stalled");
    block_written = buffer.size();
    progress.downloaded += rest.size();
    // Start the write-back of every 32 MiB at once, so the final sync is short and the
    // page cache does not stall the stream in bursts.
    constexpr std::uint64_t kWriteBack = 32 << 20;
    if (progress.downloaded - written_back >= kWriteBack) {
      disk.run([&] {
        return ::sync_file_range(part.fd(), static_cast<off_t>(written_back),
                                 static_cast<off_t>(progress.downloaded - written_back), SYNC_FILE_RANGE_WRITE);
      });
      written_back = progress.downloaded;
    }
    // Reports follow writes, so they count what is in the file.
    const auto now = Clock::now();
    if (now - report_clock >= std::chrono::milliseconds(500)) {
      const double seconds = std::chrono::duration<double>(now - report_clock).count();
      DownloadProgress report = progress;
      report.bytes_per_sec = rate_of(progress.downloaded - bytes_at_report, seconds);
      emit_progress(emit, report);
      report_clock = Clock::now();
      bytes_at_report = progress.downloaded;
    }
    return {};
  };
  // Hands the block to the hasher and writes what of it is not in the file yet.
  auto finish_block = [&]() -> maelo::Result<void> {
    if (block.empty()) return {};
    digest.wait();  // the previous block is hashed, so its buffer is free again
    std::swap(block, hashing);
    block.clear();
    digest.start(hashing);
    auto w = write_rest(hashing);
    block_written = 0;
    return w;
  };
  auto on_chunk = [&](std::span<const char> chunk) -> maelo::Result<void> {
    while (!chunk.empty()) {
      const std::size_t take = std::min(chunk.size(), kBlock - block.size());
      block.insert(block.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
      chunk = chunk.subspan(take);
      if (block.size() == kBlock)
        if (auto w = finish_block(); !w) return maelo::fail(fmt::format("Failed to write image: {}", w.error().message));
    }
    return {};
  };
  auto on_pause = [&]() -> maelo::Result<void> {
    if (auto w = write_rest(block); !w) return maelo::fail(fmt::format("Failed to write image: {}", w.error().message));
    return {};
  };

  http::Request request;
  request.url = url;
  request.ca_file = options.ca_file;
  request.idle_timeout_s = options.idle_timeout_s;
  auto got = http::get(request, on_response, on_chunk, on_pause);
  const std::string stalled_at = "the cache " + dir->string();
  // Whatever way the transfer ended, the hasher must be done with `hashing` before either
  // buffer goes.
  if (!got) {
    digest.wait();
    switch (got.error().kind) {
      case http::FailureKind::request:
        return maelo::fail(
            fmt::format("Image download request failed: {}", disk.with_stall(got.error().message, stalled_at)));
      case http::FailureKind::body:
        return maelo::fail(
            fmt::format("Image download was interrupted: {}", disk.with_stall(got.error().message, stalled_at)));
      case http::FailureKind::sink:
        return maelo::fail(std::move(got.error().message));
    }
  }

  if (auto w = finish_block(); !w) {
    digest.wait();
    return maelo::fail(fmt::format("Failed to flush image: {}", w.error().message));
  }
  digest.wait();
  // Each call's errno is taken at once: the watch's own bookkeeping follows it.
  if (const int err = disk.run([&] { return ::fsync(part.fd()) == 0 ? 0 : errno; }); err != 0)
    return maelo::fail(fmt::format("Failed to sync image: {}", maelo::text::os_error_message(err)));
  part.close();
  const std::string actual = digest.finish_hex();

  if (disk.abandoned()) return maelo::fail("given up while the disk stalled");
  if (!checksums_match(actual, expected))
    return maelo::fail(fmt::format(
        "Downloaded image checksum mismatch (expected {}, got {}). The incomplete image was removed.", expected,
        actual));
  // A checksum file never describes other bytes: the old one is gone, on the disk, before the
  // image it describes is replaced, and the new one comes, whole and synced, only once the new
  // image is there for good. A failure or a crash in between leaves an image without one,
  // which the check calls not up to date.
  const std::string sidecar = name + ".sha256";
  auto promote = [&]() -> maelo::Result<void> {
    // A folder under the name records nothing; the new checksum file's rename fails on it.
    if (::unlinkat(cache_fd, sidecar.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
      return maelo::fail(maelo::text::os_error_message(errno));
    if (auto synced = sync_dir(cache_fd); !synced) return synced;
    if (auto promoted = part.promote(name); !promoted) return promoted;
    return sync_dir(cache_fd);
  };
  if (auto promoted = disk.run(promote); !promoted)
    return maelo::fail(fmt::format("Failed to finalize downloaded ISO: {}", promoted.error().message));

  auto record = [&]() -> maelo::Result<void> {
    PartFile sidecar_part(cache_fd, sidecar + ".part");
    const std::string line = fmt::format("{}  {}\n", actual, name);
    auto made = sidecar_part.create();
    if (!made) return maelo::fail(fmt::format("Failed to record verified checksum: {}", made.error().message));
    if (auto w = write_all(sidecar_part.fd(), line); !w)
      return maelo::fail(fmt::format("Failed to record verified checksum: {}", w.error().message));
    if (::fsync(sidecar_part.fd()) != 0)
      return maelo::fail(fmt::format("Failed to record verified checksum: {}", maelo::text::os_error_message(errno)));
    sidecar_part.close();
    auto promoted = sidecar_part.promote(sidecar);
    if (promoted) promoted = sync_dir(cache_fd);
    if (!promoted)
      return maelo::fail(fmt::format("Failed to finalize verified checksum: {}", promoted.error().message));
    return {};
  };
  if (auto recorded = disk.run(record); !recorded) return std::unexpected(recorded.error());

  log::info(kLogTarget, "[KelvoIso] Download complete and verified: {} bytes", progress.downloaded);
  emit_progress(emit, DownloadProgress{progress.downloaded, progress.total, 0, name});
  return final_path.string();
}

// The download runs on a thread of its own, which owns everything it uses: should its disk
// stall, the command is answered by the watch, and the thread, whenever its file call
// returns, removes the part file and only then lets the name go. Not a coroutine, and
// everything but the guard is copied, never moved, out of the caller's frame: g++ 12 may
// hold a coroutine's by-value arguments as bytewise copies of the caller's temporaries, which
// are gone by the time a stalled thread reads them.
void start_download_thread(const EmitFn& emit, DownloadGuard guard, const std::string& url,
                           const std::string& expected, const std::string& name, const DownloadOptions& options,
                           const std::string& cache, DiskWatch::Answer done) {
  struct Job {
    EmitFn emit;
    DownloadGuard guard;
    std::string url, expected, name;
    DownloadOptions options;
  };
  auto job = std::make_shared<Job>(Job{emit, std::move(guard), url, expected, name, options});
  const long limit = options.disk_stall_timeout_s;
  start_watched(
      fmt::format("Writing the image to the cache stalled: no write to {} finished for {} seconds", cache, limit),
      limit,
      [job](DiskWatch& disk) {
        return download_into_cache(job->emit, disk, job->url, job->expected, job->name, job->options);
      },
      std::move(done));
}

}  // namespace

boost::asio::awaitable<maelo::Result<std::string>> async_download_kelvo_iso(
    EmitFn emit, IsoDownloadLock lock, std::string url, std::string expected_checksum, std::string file_name,
    DownloadOptions options) {
  if (auto ok = validate_cache_file_name(file_name); !ok) co_return std::unexpected(ok.error());
  const auto expected = normalize_sha256(expected_checksum);
  if (!expected) co_return maelo::fail(std::string(kInvalidChecksum));
  auto guard = lock.acquire(file_name);
  if (!guard) co_return std::unexpected(guard.error());
  auto dir = cache_dir_for(options);
  if (!dir) co_return std::unexpected(dir.error());

  co_return co_await await_completion<maelo::Result<std::string>>(
      [&](std::function<void(maelo::Result<std::string>)> done) {
        start_download_thread(emit, std::move(*guard), url, *expected, file_name, options, dir->string(),
                              std::move(done));
      });
}

maelo::Result<std::string> download_kelvo_iso(const EmitFn& emit, const IsoDownloadLock& lock,
                                              std::string_view url,
                                              std::string_view expected_checksum,
                                              std::string_view file_name,
                                              const DownloadOptions& options) {
  return run_here(async_download_kelvo_iso(emit, lock, std::string(url), std::string(expected_checksum),
                                           std::string(file_name), options));
}

}  // namespace station::kelvo_iso
