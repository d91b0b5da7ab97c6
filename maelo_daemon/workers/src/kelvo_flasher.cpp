#include "workers/kelvo_flasher.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "flash_client/text.hpp"
#include "platform/block_device.hpp"
#include "platform/caller_path.hpp"
#include "platform/mounts.hpp"
#include "platform/process.hpp"
#include "platform/sysfs.hpp"
#include "runtime/blocking.hpp"
#include "runtime/caller_threads.hpp"
#include "runtime/log.hpp"
#include "runtime/wakeup.hpp"

namespace maelo {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view TARGET = "maelo_daemon::workers::kelvo_flasher";
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(500);

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view final_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash);
}

bool non_removable_allowed() {
  const char* value = std::getenv("MAELO_ALLOW_NON_REMOVABLE");
  return value && std::string_view(value) == "1";
}

// The disk that holds the root file system is never a target, whatever the
// override says: writing it destroys the station itself.
Result<void> refuse_root_disk(const std::string& device_path, const std::string& device_name,
                              const KelvoPaths& paths) {
  struct stat root {};
  if (::stat(paths.root.c_str(), &root) != 0)
    return fail(fmt::format("Failed to find the disk of {}: {}", paths.root, text::os_error(errno)));
  auto disks = platform::disks_holding(paths.sys_dev_block, root.st_dev);
  if (disks.empty()) return {};
  std::string node_number;
  struct stat node {};
  if (::stat((paths.dev_dir + "/" + device_name).c_str(), &node) == 0 && S_ISBLK(node.st_mode))
    node_number = fmt::format("{}:{}", major(node.st_rdev), minor(node.st_rdev));
  for (const auto& disk : disks)
    if (disk.name == device_name || (!node_number.empty() && disk.number == node_number))
      return fail(fmt::format("Device {} holds the root file system", device_path));
  return {};
}

}  // namespace

asio::awaitable<Result<void>> validate_device(const std::string& device_path, const KelvoPaths& paths) {
  if (!is_whole_disk_device_path(device_path)) co_return fail("Device path rejected: " + device_path);
  const std::string device_name = device_path.substr(5);
  const std::string flag_file = paths.sys_block + "/" + device_name + "/removable";

  auto root = co_await run_blocking([&] { return refuse_root_disk(device_path, device_name, paths); });
  if (!root) co_return root;
  if (non_removable_allowed()) co_return Result<void>{};

  auto flag = co_await run_blocking([&] { return platform::read_text_file(flag_file); });
  if (!flag) co_return fail(fmt::format("Failed to read {}: {}", flag_file, flag.error().message));
  std::string_view value = *flag;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!value.empty() && ws(value.front())) value.remove_prefix(1);
  while (!value.empty() && ws(value.back())) value.remove_suffix(1);
  if (value != "1") co_return fail(fmt::format("Device {} is not removable", device_path));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> unmount_partitions(const std::string& device_path, const KelvoPaths& paths) {
  auto ex = co_await asio::this_coro::executor;
  auto table = co_await run_blocking([&] { return platform::read_text_file(paths.proc_mounts); });
  if (!table) co_return std::unexpected(table.error());
  for (const auto& source : platform::mount_sources(*table)) {
    if (!mount_source_belongs(source, device_path)) continue;
    platform::ProcessOptions options;
    options.argv = {paths.umount, source};
    options.search_path = paths.umount.find('/') == std::string::npos;
    options.inherit_stdin = true;
    options.stdout_mode = platform::StreamMode::inherit;
    options.stderr_mode = platform::StreamMode::inherit;
    auto ran = co_await platform::run(ex, std::move(options));
    if (!ran) co_return std::unexpected(ran.error());
    if (!ran->status.success()) co_return fail("Failed to unmount " + source);
  }
  table = co_await run_blocking([&] { return platform::read_text_file(paths.proc_mounts); });
  if (!table) co_return std::unexpected(table.error());
  for (const auto& source : platform::mount_sources(*table))
    if (mount_source_belongs(source, device_path))
      co_return fail(fmt::format("Device {} still has mounted partitions", device_path));
  co_return Result<void>{};
}


bool is_trusted_iso_cache_path(std::string_view path) {
  std::string_view parent = parent_of(path);
  if (parent.empty() && path.find('/') == std::string_view::npos) return false;
  if (final_component(parent) != "maelo") return false;
  std::string_view grandparent_dir = parent_of(parent);
  if (grandparent_dir.empty() && parent.find('/') == std::string_view::npos) return false;
  return final_component(grandparent_dir) == ".cache";
}

bool is_whole_disk_device_path(std::string_view p) {
  constexpr std::string_view prefix = "/dev/";
  if (!p.starts_with(prefix)) return false;
  p.remove_prefix(prefix.size());
  if (p.starts_with("sd")) {
    p.remove_prefix(2);
    if (p.empty()) return false;
    for (char c : p)
      if (!is_lower(c)) return false;
    return true;
  }
  if (!p.starts_with("nvme")) return false;
  p.remove_prefix(4);
  std::size_t i = 0;
  while (i < p.size() && is_digit(p[i])) ++i;
  if (i == 0 || i >= p.size() || p[i] != 'n') return false;
  std::size_t j = i + 1;
  while (j < p.size() && is_digit(p[j])) ++j;
  return j > i + 1 && j == p.size();
}

bool mount_source_belongs(std::string_view source, std::string_view device_path) {
  if (!source.starts_with(device_path)) return false;
  if (source.size() == device_path.size()) return true;
  const char next = source[device_path.size()];
  const bool nvme = device_path.starts_with("/dev/nvme");
  return nvme ? !is_digit(next) : !is_lower(next);
}

namespace {

// The copy loop: true when the whole image is written, false after a stop.
// The copy runs on its own threads; this loop only wakes for its end, a
// change of the stop value and each progress report, so the copy never waits
// for the runtime or for a report's send.
asio::awaitable<Result<bool>> copy_image(DbusHandle& dbus, platform::ImageCopy& copy, Wakeup& ended,
                                         std::uint64_t total_bytes, const std::string& image_path,
                                         StopReceiver& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_report = Clock::now() + PROGRESS_INTERVAL;
  std::uint64_t reported = 0;
  bool stop_open = true;
  // A stop that came during the checks or the unmounting takes effect before
  // the first byte is written.
  if (!stop.value()) copy.start();
  for (;;) {
    if (stop.value()) {
      log::info(TARGET, "Kelvo flash cancelled");
      co_return false;
    }
    // The image is the caller's: a read of it that never answers ends the job, not the daemon's wait.
    if (copy.read_stalled()) co_return fail("Failed to read ISO: " + copy.stall_message(image_path));
    if (auto outcome = copy.outcome()) {
      if (!*outcome)
        co_return fail((outcome->error().reading ? "Failed to read ISO: " : "Failed to write to device: ") +
                       outcome->error().message);
      co_return true;
    }
    timer.expires_at(next_report);
    auto interval = [&]() -> asio::awaitable<void> {
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    std::size_t woke = 0;  // 0: the copy ended, 1: the interval ran out, 2: the stop value changed
    if (stop_open) {
      auto r = co_await (ended.wait() || interval() || stop.changed());
      woke = r.index();
      // false: the channel closed; its last value stays what it was.
      if (woke == 2) stop_open = std::get<2>(r);
    } else {
      woke = (co_await (ended.wait() || interval())).index();
    }
    if (woke != 1) continue;
    // Progress follows what the device has accepted; a report only when it moved.
    const std::uint64_t written = copy.written();
    if (written > reported) {
      const KelvoFlashProgress progress{written, total_bytes};
      auto sent = co_await dbus.emit(event_type::kelvo_flash_progress, progress);
      if (!sent) co_return std::unexpected(sent.error());
      reported = written;
    }
    next_report = Clock::now() + PROGRESS_INTERVAL;
  }
}

}  // namespace

asio::awaitable<Result<void>> KelvoFlashWorker::run(DbusHandle dbus, std::string iso_path, std::string device_path,
                                                    std::optional<Caller> caller, KelvoPaths paths, StopReceiver stop,
                                                    platform::ImageCopy::Options copy_options) {
  if (!caller)
    co_return fail("ISO path rejected: " + text::quoted(iso_path) + ": the caller's credentials could not be read");
  // The image is opened first, with the caller's rights, and the rule looks
  // at the opened file's own path: the file that passed it is the one copied,
  // however the directories on the way are renamed or linked meanwhile, and
  // only a file the caller may read reaches the drive. Everything that
  // touches the image runs on threads of the caller's places, one of which
  // this job keeps while it reads: a file system of the caller's that never
  // answers holds up that caller alone.
  auto place = CallerPlace::take(caller->uid);
  if (!place) co_return fail("Failed to canonicalize ISO path: " + place.error().message);
  // Named, not a temporary of the co_await: g++ 12 destroys such a
  // temporary's captures twice.
  auto open_image = [iso_path, caller = *caller] {
    return platform::open_caller_path(
        iso_path,
        [](std::string_view resolved) {
          return is_trusted_iso_cache_path(resolved) && text::has_extension(resolved, "iso");
        },
        caller);
  };
  auto opened = co_await run_for_caller(*place, stop, std::move(open_image));
  if (!opened) {
    log::info(TARGET, "Kelvo flash cancelled");
    co_return Result<void>{};
  }
  if (!*opened && opened->error().rejected) co_return fail("ISO path rejected: " + text::quoted(opened->error().path));
  if (!*opened) co_return fail("Failed to canonicalize ISO path: " + opened->error().message);
  auto& checked = **opened;
  ClosedForCaller closed(*place);
  closed.add(checked.readable);
  copy_options.held_by_readers = std::make_shared<const CallerPlace>(*place);

  if (auto valid = co_await validate_device(device_path, paths); !valid) co_return valid;
  if (auto unmounted = co_await unmount_partitions(device_path, paths); !unmounted) co_return unmounted;

  // The thread's own view of the image: it may outlive the job.
  auto for_copy = platform::duplicate(checked);
  if (!for_copy) co_return fail("Failed to open ISO: " + for_copy.error().message);
  auto open_for_copy = [file = std::move(*for_copy)] { return platform::open_checked_image(file); };
  auto image_opened = co_await run_for_caller(*place, stop, std::move(open_for_copy));
  if (!image_opened) {
    log::info(TARGET, "Kelvo flash cancelled");
    co_return Result<void>{};
  }
  auto& image = *image_opened;
  ClosedForCaller image_closed(*place);
  if (image) image_closed.add(image->fd);
  if (!image) co_return fail("Failed to open ISO: " + image.error().message);
  const std::uint64_t total_bytes = image->size;

  const std::string device_file = paths.dev_dir + "/" + device_path.substr(5);
  auto device = co_await run_blocking([&] { return platform::open_disk_exclusive(device_file); });
  if (!device) co_return fail(fmt::format("Failed to open device {}: {}", device_path, device.error().message));

  // The copy's threads are started and stopped on the blocking pool: a stop
  // waits for a write or a flush under way, which the runtime must not.
  Wakeup ended(co_await asio::this_coro::executor);
  auto copy = co_await run_blocking([&] {
    return std::make_unique<platform::ImageCopy>(image->fd.get(), total_bytes, *device, copy_options,
                                                 [&ended] { ended.notify(); });
  });
  auto copied = co_await copy_image(dbus, *copy, ended, total_bytes, checked.path, stop);
  if (copied && *copied) {
    auto synced = co_await run_blocking([&] { return copy->finish(); });
    if (!synced) copied = fail("Failed to sync device: " + synced.error().message);
  }
  // The drive is let go of before the end is announced: "done" means another
  // program may open it at once.
  co_await run_blocking([&] {
    copy.reset();
    device->fd.reset();
  });
  if (!copied) co_return std::unexpected(copied.error());
  if (!*copied) co_return Result<void>{};
  const KelvoFlashResponse done{true, device_path, std::nullopt};
  co_return co_await dbus.emit(event_type::kelvo_flash_event, done);
}

ThreadHandle KelvoFlashWorker::spawn(asio::any_io_executor ex, DbusHandle dbus, StartKelvoFlashPayload payload,
                                     std::optional<Caller> caller, KelvoPaths paths,
                                     platform::ImageCopy::Options copy_options) {
  DbusHandle reporter = dbus;
  return spawn_worker(
      ex, WorkerNames{TARGET, "Kelvo flasher"},
      [dbus = std::move(dbus), payload = std::move(payload), caller = std::move(caller), paths = std::move(paths),
       copy_options = std::move(copy_options)](StopReceiver stop) -> asio::awaitable<Result<void>> {
        return run(dbus, payload.iso_path, payload.device_path, caller, paths, std::move(stop), copy_options);
      },
      [reporter](const Error& error) -> asio::awaitable<void> {
        // Mount sources come from the kernel's table as raw bytes.
        const ErrorResponse response{"kelvo_flasher", text::utf8_lossy(error.message), std::nullopt, std::nullopt};
        (void)co_await reporter.emit_error(response);
      });
}

}  // namespace maelo
