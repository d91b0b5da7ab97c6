/*
 * Runs one mass-flash job as a worker and reports it through the D-Bus handle. The job announces
 * its start, picks the package directory, empties its log directory, checks the requested count
 * against the image map, burns fuses first for encrypted packages and then runs the flash script
 * until it ends or is stopped. Per-device outcomes are read from the log files afterwards, so
 * stale logs have to be gone before the script starts. Refusals found on the way are emitted as
 * error events, while other failures are returned to the worker wrapper.
 */
#include "workers/flasher.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <system_error>

#include "flash_client/text.hpp"
#include "flash_client/json.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "workers/flash_errors.hpp"
#include "workers/fuse_burn.hpp"

namespace maelo {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "maelo_daemon::workers::flasher";
constexpr std::string_view IMAGE_MAP = "tools/kernel_flash/initrdflashimgmap.txt";
constexpr std::string_view FLASH_SCRIPT = "./tools/kernel_flash/l4t_initrd_flash.sh";

// Caller texts in log lines: control characters escaped so one call stays one line.
std::string escape_controls(std::string_view s) {
  std::string out;
  // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters. A newline becomes the four characters \x0a.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Any ".." is refused, even inside a name such as "a..b". A slash would add path levels or, at the
// front, replace the root in package_dir, and a NUL would cut the path short at the system call.
bool acceptable_device_type(std::string_view t) {
  return !t.empty() && t.find('/') == std::string_view::npos && t.find("..") == std::string_view::npos &&
         t.find('\0') == std::string_view::npos;
}

ErrorResponse flasher_error(std::string message, std::optional<std::string> action,
                            std::optional<std::string> stderr_text) {
  return ErrorResponse{"flasher", std::move(message), std::move(action), std::move(stderr_text)};
}

// The highest device index named on the image map's last line.
Result<std::uint32_t> highest_device_index(std::string_view last_line) {
  // Compiled once, on the first call. For "flashimg7=boot7.img" the single group yields "7", and
  // the result is 7.
  static const platform::Regex pattern("flashimg(\\d+)=boot\\d+\\.img");
  auto groups = pattern.captures(last_line);
  if (!groups) return fail("no flashimg entry on the last line of the image map");
  std::string_view digits = (*groups)[0];
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits alone do not make the number fit: 4294967296 matches the pattern but overflows 32 bits
  // and is reported here.
  if (ec != std::errc{} || ptr != digits.data() + digits.size())
    return fail(fmt::format("device index {} in the image map is not a valid number", digits));
  return n;
}

// Yields whether the count fits, or an error when the map could not be read or parsed. The
// references must outlive the coroutine, which holds as long as the caller awaits it directly, as
// run does.
asio::awaitable<Result<bool>> check_num_devices(const fs::path& dir, std::uint32_t flash_num,
                                                const FlasherPaths& paths) {
  platform::ProcessOptions opts{.argv = {"tail", "-n", "1", (dir / IMAGE_MAP).string()},
                                .search_path = true,
                                .env_set = paths.tool_env,
                                .inherit_stdin = true};
  auto ex = co_await asio::this_coro::executor;
  auto out = co_await platform::run(ex, std::move(opts));
  if (!out) co_return fail(fmt::format("Failed to execute to check number of devices: {}", out.error().message));
  if (!out->status.success())
    co_return fail(fmt::format("Tail command failed with status: {}", platform::describe(out->status)));
  auto text = text::utf8_lossy(out->stdout_data);
  auto n = highest_device_index(text::trim(text));
  if (!n) co_return std::unexpected(n.error());
  // Indexes start at 0, so a highest index of 7 allows 8 devices. Widening to 64 bits before
  // adding keeps the largest 32-bit index from wrapping to a limit of 0.
  std::uint64_t limit = std::uint64_t{*n} + 1;
  log::debug(TARGET, "Max devices: {}", limit);
  log::debug(TARGET, "Flash num: {}", flash_num);
  co_return flash_num <= limit;
}

struct LogFile {
  fs::path path;
  std::string device;
};

// Collects the log files with the device each one belongs to, without reading them. It blocks on
// the file system, so callers run it through run_blocking.
Result<std::vector<LogFile>> list_flash_logs(const fs::path& log_dir) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return fail(text::os_error(ec.value()));
  std::vector<LogFile> logs;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(text::os_error(ec.value()));
    // A separate error code lets an entry that cannot be examined be skipped without failing the
    // whole listing.
    std::error_code tec;
    if (!fs::is_regular_file(it->path(), tec)) continue;
    std::string name = it->path().filename().string();
    // The device is taken from the text after the first underscore, so a name without one has no
    // device to report on. Names that are not UTF-8 are skipped too.
    if (!text::is_valid_utf8(name) || name.find('_') == std::string::npos) continue;
    logs.push_back(LogFile{it->path(), get_usb_devpath(name)});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs. Without this check a partial listing would pass as complete.
  if (ec) return fail(text::os_error(ec.value()));
  return logs;
}

asio::awaitable<Result<FlashResults>> check_flash_status(const fs::path& dir, const FlasherPaths& paths) {
  const fs::path log_dir = dir / "initrdlog";
  auto logs = co_await run_blocking([&] { return list_flash_logs(log_dir); });
  if (!logs) co_return std::unexpected(logs.error());
  FlashResults results;
  for (const auto& log_file : *logs) {
    platform::ProcessOptions opts{.argv = {"tail", "-n", "20", log_file.path.string()},
                                  .search_path = true,
                                  .env_set = paths.tool_env};
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await platform::run(ex, std::move(opts));
    if (!out) {
      log::error(TARGET, "Failed to tail {}: {}", escape_controls(log_file.path.string()), out.error().message);
      // One log that cannot be read does not spoil the others; its device is then absent from the
      // results unless another log names it.
      continue;
    }
    DeviceFlashResult r;
    std::string tail = text::utf8_lossy(out->stdout_data);
    // Success is judged by this text within the last 20 lines. The tail is kept only for a failed
    // device, as material for its error report.
    r.success = tail.find("Flash is successful") != std::string::npos;
    if (!r.success) r.log_tail = std::move(tail);
    // When two logs name the same device, the one read last wins.
    results.insert_or_assign(log_file.device, std::move(r));
  }
  co_return results;
}

}  // namespace

// Only composes the path and touches no disk. An encrypted, preflashed device type "x" gives
// root/encrypted/qspi_packages/x.
fs::path package_dir(const FlasherPaths& paths, const std::string& device_type, bool encrypted,
                     bool nvme_preflashed) {
  return paths.root / (encrypted ? "encrypted" : "unencrypted") / (nvme_preflashed ? "qspi_packages" : "full_packages") /
         device_type;
}

// Returns what lies between the first and second underscore: "flash_1-2_0.log" gives "1-2". With a
// single underscore the rest of the name is returned, extension included, and with none the result
// is empty.
std::string get_usb_devpath(std::string_view file_name) {
  auto first = file_name.find('_');
  if (first == std::string_view::npos) return {};
  auto rest = file_name.substr(first + 1);
  return std::string(rest.substr(0, rest.find('_')));
}

std::map<std::string, bool> collect_flash_status(const FlashResults& results) {
  std::map<std::string, bool> status;
  for (const auto& [device, r] : results) status.emplace(device, r.success);
  return status;
}

asio::awaitable<Result<void>> FlashWorker::run(DbusHandle dbus, StartFlashWorkerPayload payload, StopReceiver stop,
                                               FlasherPaths paths) {
  const PrintResponse started{true};
  auto sent = co_await dbus.emit(event_type::start_flash_event, started);
  // If even the start event cannot be sent, the job ends before it has touched anything on disk.
  if (!sent) co_return sent;

  const fs::path dir = package_dir(paths, payload.device_type, payload.encrypted, payload.nvme_preflashed);
  bool usable = acceptable_device_type(payload.device_type);
  if (usable) {
    // A package name is one directory name: nothing that could leave the tree reaches the file system.
    std::error_code ec;
    // An error while looking, such as denied access, counts the same as a missing directory.
    usable = co_await run_blocking([&] { return fs::exists(dir, ec) && !ec; });
  }
  if (!usable) {
    auto refusal =
        flasher_error(fmt::format("Work directory does not exist: {}", text::utf8_lossy(dir.string())),
                      "Reinstall the program with sudo apt install (need to give a path here).", std::nullopt);
    co_return co_await dbus.emit_error(refusal);
  }

  const fs::path log_dir = dir / "initrdlog";
  // Old logs would be counted as results of this run. Removing a directory that does not exist is
  // no error, so a first run passes here as well.
  auto reset = co_await run_blocking([&]() -> Result<void> {
    std::error_code ec;
    fs::remove_all(log_dir, ec);
    if (ec) return fail(text::os_error(ec.value()));
    fs::create_directories(log_dir, ec);
    if (ec) return fail(text::os_error(ec.value()));
    return {};
  });
  if (!reset) co_return reset;

  // Checked before the fuse burn, so a refused count has burnt no fuses.
  auto within = co_await check_num_devices(dir, payload.flash_num, paths);
  if (!within) {
    auto failure = flasher_error("Failed to read flash image map to validate device count", std::nullopt,
                                 within.error().message);
    co_return co_await dbus.emit_error(failure);
  }
  if (!*within) {
    auto refusal = flasher_error("Flash count exceeds the maximum number of supported devices",
                                 "Remove a device or lower the number.", std::nullopt);
    co_return co_await dbus.emit_error(refusal);
  }

  // Stays empty both when no burn was asked for and when it succeeded; text in it is the reason
  // for a failure. That reason does not end the job but goes into the device errors of the final
  // event.
  std::optional<std::string> fuse_burn_outcome;
  if (payload.encrypted) {
    fuse_burn_outcome = co_await run_fuseburn(payload.device_type, paths);
    if (!fuse_burn_outcome)
      log::info(TARGET, "Fuse burn completed for {}", escape_controls(payload.device_type));
    else
      log::info(TARGET, "Fuse burn did not complete ({}); continuing to flash", *fuse_burn_outcome);
  }

  // The script path is relative to the package directory, hence the working directory. Its output
  // goes straight to the daemon's own streams and is not captured, so the outcomes have to come
  // from the logs.
  platform::ProcessOptions script{
      .argv = {std::string(FLASH_SCRIPT), "--flash-only", "--massflash", std::to_string(payload.flash_num), "--network",
               "usb0"},
      .working_directory = dir,
      .env_set = paths.tool_env,
      .stdout_mode = platform::StreamMode::inherit,
      .stderr_mode = platform::StreamMode::inherit,
      .inherit_stdin = true};
  auto ex = co_await asio::this_coro::executor;
  // The stop receiver is consulted only here; the steps before and after run to their end.
  auto flashed = co_await platform::run_until_stopped(ex, std::move(script), stop);
  if (!flashed) co_return std::unexpected(flashed.error());
  // Stopped: the script's whole group (its per-board flashers too) is gone; no event.
  if (flashed->end == platform::RunEnd::stopped) co_return Result<void>{};

  auto results = co_await check_flash_status(dir, paths);
  if (!results) {
    auto failure = flasher_error("Failed to read flash log files after script completed",
                                 "Check that the daemon has read access to the initrdlog directory.",
                                 results.error().message);
    co_return co_await dbus.emit_error(failure);
  }

  // The leading true does not say that every device succeeded; the status map carries that for
  // each device.
  FlashResponse response{true, collect_flash_status(*results), collect_device_errors(*results, fuse_burn_outcome)};
  co_return co_await dbus.emit(event_type::flash_event, response);
}

ThreadHandle FlashWorker::spawn(asio::any_io_executor ex, DbusHandle dbus, StartFlashWorkerPayload payload,
                                FlasherPaths paths) {
  log::debug(TARGET, "Flash called with number of devices: {} and device type: {}", payload.flash_num,
             escape_controls(payload.device_type));
  // The lambda owns the payload and paths, and run takes its own copies, so nothing refers back to
  // spawn's parameters after it returns.
  auto body = [dbus, payload = std::move(payload),
               paths = std::move(paths)](StopReceiver stop) mutable -> asio::awaitable<Result<void>> {
    co_return co_await FlashWorker::run(dbus, payload, std::move(stop), paths);
  };
  // Turns an error returned by the job into an error event. A failed send is dropped, as there is
  // nowhere left to report it.
  auto on_error = [dbus](const Error& e) -> asio::awaitable<void> {
    auto failure = flasher_error(e.message, std::nullopt, std::nullopt);
    (void)co_await dbus.emit_error(failure);
  };
  return spawn_worker(ex, WorkerNames{TARGET, "Flasher"}, std::move(body), std::move(on_error));
}

}  // namespace maelo
