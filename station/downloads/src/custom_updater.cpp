#include "custom_updater.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cstring>
#include <vector>

#include "async_task.hpp"
#include "dbus_handler.hpp"
#include "disk_watch.hpp"
#include "flash_client/files.hpp"
#include "flash_client/records.hpp"
#include "http_download.hpp"
#include "log.hpp"
#include "file_io.hpp"
#include "flash_client/text.hpp"

namespace station::custom_updater {
namespace {

constexpr std::string_view kLogTarget = "zorvik_maelo_table_lib::custom_updater";


maelo::Result<std::filesystem::path> current_executable(const UpdateOptions& options) {
  if (options.executable) return *options.executable;
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return maelo::fail(maelo::text::os_error_message(errno));
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // Once a package upgrade replaced the program, the kernel marks the old file as deleted
  // in the link text; the program's file name is still the one without the mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted) && ::access(path.c_str(), F_OK) != 0)
    path.resize(path.size() - kDeleted.size());
  return std::filesystem::path(path);
}

// The package always lands in a file of its own: whatever sits at the path (a file left
// from an earlier attempt, or a planted link) is removed, never written through. The error
// is the errno value.
std::expected<int, int> create_fresh(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::uint64_t random_part() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return r;
}

// The drop directory is shared and sticky: a file another user put under the usual name
// can be neither removed nor replaced by us (and is not ours to remove), so the package
// then goes to a name of its own beside it, which `name` is changed to.
maelo::Result<int> create_drop_file(const std::filesystem::path& dir, std::string& name) {
  constexpr std::string_view kSuffix = "-update.deb";
  const auto usual = dir / name;
  struct stat st {};
  const bool taken = ::lstat(usual.c_str(), &st) == 0 && st.st_uid != ::geteuid();
  if (!taken) {
    auto fd = create_fresh(usual);
    if (fd) return *fd;
    // Another user may have created it between the removal and the creation.
    if (fd.error() != EPERM && fd.error() != EACCES && fd.error() != EEXIST)
      return maelo::fail(maelo::text::os_error_message(fd.error()));
  }
  log::warn(kLogTarget, "[Updater] {:?} belongs to another user; downloading under a name of its own",
            maelo::text::utf8_lossy(usual.string()));
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  for (int attempt = 0;; ++attempt) {
    std::string own = fmt::format("{}-{:016x}{}", stem, random_part(), kSuffix);
    const int fd = ::open((dir / own).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      name = std::move(own);
      return fd;
    }
    if (errno != EEXIST || attempt == 100) return maelo::fail(maelo::text::os_error_message(errno));
  }
}

// The package's download, on a thread of its own with every file call watched: a stalled
// disk then holds up no other transfer and no command, and only the disk's stall ends the
// download with a text about the disk. The name of the complete, synced package, or the
// operator's text.
maelo::Result<std::string> download_package(const EmitFn& emit, DiskWatch& disk, const std::string& url,
                                            const std::map<std::string, std::string>& headers,
                                            const UpdateOptions& options) {
  http::Request request;
  request.url = url;
  request.ca_file = options.ca_file;
  request.idle_timeout_s = options.idle_timeout_s;
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);

  maelo::UniqueFd file;
  std::optional<std::filesystem::path> created;
  std::string file_name;
  DownloadProgress progress;
  constexpr std::string_view kGivenUp = "given up while the disk stalled";

  auto on_response = [&](const http::ResponseHead& head) -> maelo::Result<void> {
    if (head.status < 200 || head.status > 299)
      return maelo::fail(fmt::format("Download failed with status: {}", http::status_text(head.status)));
    progress.total = head.content_length;
    log::info(kLogTarget, "[Updater] Total size: {} bytes", progress.total);

    auto exe = current_executable(options);
    if (!exe) return maelo::fail(fmt::format("Failed to get current exe: {}", exe.error().message));
    log::info(kLogTarget, "[Updater] Current executable: {:?}", maelo::text::utf8_lossy(exe->string()));
    if (!exe->has_filename()) return maelo::fail("Failed to get current exe name");
    file_name = maelo::text::utf8_lossy(exe->filename().string()) + "-update.deb";
    auto fd = disk.run([&] { return create_drop_file(options.target_dir, file_name); });
    if (!fd) return maelo::fail(fmt::format("Failed to create temp file: {}", fd.error().message));
    file.reset(*fd);
    created = options.target_dir / file_name;
    log::info(kLogTarget, "[Updater] Downloading to: {:?}", maelo::text::utf8_lossy(created->string()));
    return {};
  };
  auto on_chunk = [&](std::span<const char> chunk) -> maelo::Result<void> {
    if (auto w = disk.run([&] { return write_all(file.get(), chunk); }); !w)
      return maelo::fail(fmt::format("Write error: {}", w.error().message));
    if (disk.abandoned()) return maelo::fail(std::string(kGivenUp));
    progress.downloaded += chunk.size();
    if (emit) (void)emit(kProgressEvent, maelo::to_json(progress));
    return {};
  };

  auto got = http::get(request, on_response, on_chunk);
  const std::string stalled_at = options.target_dir.string();
  if (!got) {
    switch (got.error().kind) {
      case http::FailureKind::request:
        return maelo::fail(fmt::format("Request failed: {}", disk.with_stall(got.error().message, stalled_at)));
      case http::FailureKind::body:
        // A stream that broke off keeps what it wrote; one whose server went silent
        // leaves nothing behind.
        if (got.error().idle && created) disk.run([&] { return ::unlink(created->c_str()); });
        return maelo::fail(fmt::format("Stream error: {}", disk.with_stall(got.error().message, stalled_at)));
      case http::FailureKind::sink:
        return maelo::fail(std::move(got.error().message));
    }
  }
  // The daemon installs what is on the disk, so the package is synced before the hand-off.
  // Each call's errno is taken at once: the watch's own bookkeeping follows it.
  if (const int err = disk.run([&] { return ::fsync(file.get()) == 0 ? 0 : errno; }); err != 0)
    return maelo::fail(fmt::format("Flush error: {}", maelo::text::os_error_message(err)));
  if (disk.abandoned()) return maelo::fail(std::string(kGivenUp));
  log::info(kLogTarget, "[Updater] Download complete: {} bytes", progress.downloaded);
  return file_name;
}

// Everything the download's thread uses is copied, never moved, out of the caller's frame:
// g++ 12 may hold a coroutine's by-value arguments as bytewise copies of the caller's
// temporaries, which are gone by the time a stalled thread reads them.
void start_download_thread(const EmitFn& emit, const std::string& url,
                           const std::map<std::string, std::string>& headers, const UpdateOptions& options,
                           DiskWatch::Answer done) {
  struct Job {
    EmitFn emit;
    std::string url;
    std::map<std::string, std::string> headers;
    UpdateOptions options;
  };
  auto job = std::make_shared<Job>(Job{emit, url, headers, options});
  const long limit = options.disk_stall_timeout_s;
  start_watched(fmt::format("Writing the update to {} stalled: no write finished for {} seconds",
                            maelo::text::utf8_lossy(options.target_dir.string()), limit),
                limit,
                [job](DiskWatch& disk) {
                  return download_package(job->emit, disk, job->url, job->headers, job->options);
                },
                std::move(done));
}

}  // namespace

boost::asio::awaitable<maelo::Result<void>> async_download_and_install_update(
    EmitFn emit, std::string url, std::map<std::string, std::string> headers,
    std::shared_ptr<const maelo::FlashInterfaceProxy> proxy, UpdateOptions options) {
  log::info(kLogTarget, "[Updater] Starting download from: {}", http::url_without_query(url));
  auto file_name = co_await await_completion<maelo::Result<std::string>>(
      [&](DiskWatch::Answer done) { start_download_thread(emit, url, headers, options, std::move(done)); });
  if (!file_name) co_return std::unexpected(file_name.error());

  const maelo::DaemonCommand command{std::string(maelo::command_type::update_app_start),
                                     maelo::to_json(maelo::StartAppUpdatePayload{*file_name})};
  auto reply = co_await execute_command(*proxy, maelo::to_json(command));
  if (!reply) {
    log::error(kLogTarget, "Command execution failed: {}", reply.error().message);
    co_return std::unexpected(reply.error());
  }
  log::debug(kLogTarget, "Command executed successfully: {}", *reply);
  co_return maelo::Result<void>{};
}

maelo::Result<void> download_and_install_update(const EmitFn& emit, std::string_view url,
                                                const std::map<std::string, std::string>& headers,
                                                const maelo::FlashInterfaceProxy& proxy,
                                                const UpdateOptions& options) {
  // The caller keeps the proxy alive for the whole wait.
  std::shared_ptr<const maelo::FlashInterfaceProxy> borrowed(std::shared_ptr<void>(), &proxy);
  return run_here(async_download_and_install_update(emit, std::string(url), headers, borrowed, options));
}

}  // namespace station::custom_updater
