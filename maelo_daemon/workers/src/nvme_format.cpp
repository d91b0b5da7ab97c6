#include "workers/nvme_format.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "flash_client/text.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/wakeup.hpp"
#include "workers/nvme_scan.hpp"

namespace maelo::nvme {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view SCRIPT_DIR_VAR = "MAELO_NVME_SCRIPT_DIR";
// The tail of a script's output kept in memory; standard error only needs its last line.
constexpr std::size_t CAPTURE_LIMIT = 4 << 20;
// The most of one drive's failure text that its result carries.
constexpr std::size_t DRIVE_ERROR_LIMIT = 64 << 10;

// The success-line expression, compiled once for the whole daemon. A match
// limit keeps a pathological line (a progress bar redrawn with "\r" for
// megabytes) from taking unbounded time.
const platform::Regex& worker_ok_re() {
  static const platform::Regex re(R"(^OK\s+serial=(\S+).*?\bin ([0-9.]+)s)",
                                  platform::RegexOptions{.utf = true, .match_limit = 10'000'000, .depth_limit = 10'000});
  return re;
}

double seconds_value(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return 0;
  return v;
}

// Arguments by reference: callers hand named locals (g++ 12 destroys argument
// temporaries of a co_await operand twice).
asio::awaitable<void> emit_progress(const DbusHandle& dbus, std::uint32_t bay, const std::string& by_path,
                                    const std::string& status, const std::optional<std::string>& message) {
  const NvmeFarmProgress p{bay, by_path, status, message};
  // A lost progress event does not stop the drive: the final result carries it all.
  (void)co_await dbus.emit(event_type::nvme_farm_progress, p);
}

// What one drive run shares with its child's output callback and its waiter.
struct DriveState {
  explicit DriveState(asio::any_io_executor ex) : finished(ex) {}

  std::mutex mutex;
  int log_fd = -1;
  bool stdout_failed = false;
  bool stdout_ended = false;
  std::optional<OkLine> ok;

  Wakeup finished;
  std::atomic<bool> done{false};
  platform::ProcessOutput output;

  ~DriveState() {
    if (log_fd >= 0) ::close(log_fd);
  }

  void append(std::string_view bytes) {
    while (!bytes.empty() && log_fd >= 0) {
      ssize_t n = ::write(log_fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full or failing log does not stop the drive
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void on_stdout_line(std::string_view raw) {
    std::lock_guard lock(mutex);
    if (stdout_failed) return;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!text::is_valid_utf8(raw)) {
      // Text that is not UTF-8 ends the reading of standard output.
      stdout_failed = true;
      return;
    }
    std::string line(raw);
    line += '\n';
    append(line);
    if (auto m = parse_ok_line(raw)) ok = std::move(m);
  }

  void on_stdout_end() {
    std::lock_guard lock(mutex);
    stdout_ended = true;
  }

  // Standard output has ended, or stopped being read because it was not text.
  bool reading_done() {
    std::lock_guard lock(mutex);
    return stdout_ended || stdout_failed;
  }
};

// Tells whether a script has exited, reaped or not. Opened right after the
// spawn, before anything can reap the child, so it always names the script.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ExitWatch(const ExitWatch&) = delete;
  ~ExitWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Unknown (no descriptor) counts as still running.
  bool exited() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }

 private:
  int fd_;
};

Result<int> create_log(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(text::os_error(errno));
  return fd;
}

}  // namespace

Result<void> check_board_name(std::string_view board) {
  if (board.empty() || board.find('/') != std::string_view::npos || board.find("..") != std::string_view::npos ||
      board.find('\0') != std::string_view::npos)
    return fail(fmt::format("Invalid board name: {}", board));
  return {};
}

std::optional<OkLine> parse_ok_line(std::string_view line) {
  auto m = worker_ok_re().captures(line);
  if (!m) return std::nullopt;
  return OkLine{std::string((*m)[0]), seconds_value((*m)[1])};
}

std::optional<std::string> last_error_line(std::string_view text) {
  std::optional<std::string> last;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text::trim(text.substr(0, nl));
    if (!line.empty()) last = std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return last;
}

Result<std::vector<NvmeBay>> select_drives(const std::vector<NvmeBay>& listed, const std::vector<std::uint32_t>& bays) {
  std::vector<NvmeBay> selected;
  for (const auto& d : listed) {
    bool wanted = bays.empty() ? d.ready : std::find(bays.begin(), bays.end(), d.bay) != bays.end();
    if (wanted) selected.push_back(d);
  }
  if (selected.empty()) return fail("No drives selected, or none are ready.");
  for (const auto& d : selected)
    if (!d.ready) return fail(fmt::format("Bay {} is not ready: {}", d.bay, d.note.value_or("unknown")));
  return selected;
}

std::string script_dir(const NvmePaths& paths) {
  if (auto v = paths.env(SCRIPT_DIR_VAR.data()); v && text::is_valid_utf8(*v)) return *v;
  return paths.installed_script_dir;
}

std::string elapsed_message(double seconds) { return fmt::format("{:.1f}s", seconds); }

ErrorResponse job_error(std::string message) { return ErrorResponse{"nvme_farm", std::move(message), std::nullopt, std::nullopt}; }

asio::awaitable<NvmeBayResult> flash_one(DbusHandle dbus, DriveRun run, StopReceiver stop) {
  const auto started = std::chrono::steady_clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  const std::string log_path = run.run_dir + "/" + run.bay.by_path + ".log";
  const std::string device_path = "/dev/disk/by-path/" + run.bay.by_path;
  NvmeBayResult result;
  result.bay = run.bay.bay;
  result.by_path = run.bay.by_path;
  result.serial = run.bay.serial;
  result.log_path = log_path;

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<DriveState>(ex);

  auto fd = co_await run_blocking([&] { return create_log(log_path); });
  if (!fd) {
    result.error = fmt::format("cannot open {}: {}", log_path, fd.error().message);
    co_return result;
  }
  state->log_fd = *fd;
  state->append(
      fmt::format("# python3 {}/format-nvme.py --mfi {} --yes {}\n", run.script_dir, run.board_path, device_path));

  bool stopped = false;
  if (stop.value()) {
    // The job was stopped before this drive began: no script is started.
    stopped = true;
  } else {
    platform::ProcessOptions opts;
    opts.argv = {run.interpreter, run.script_dir + "/format-nvme.py", "--mfi", run.board_path, "--yes", device_path};
    opts.search_path = true;
    opts.inherit_stdin = true;
    opts.capture_limit = CAPTURE_LIMIT;
    opts.on_stdout_line = [state](std::string_view line) { state->on_stdout_line(line); };
    opts.on_stdout_end = [state] { state->on_stdout_end(); };
    auto spawned = platform::Child::spawn(ex, std::move(opts));
    if (!spawned) {
      result.error = fmt::format("failed to launch format-nvme.py: {}", spawned.error().message);
      co_return result;
    }
    auto child = std::make_shared<platform::Child>(std::move(*spawned));
    const ExitWatch script(child->pid());
    // The waiter owns the child until it is reaped, whatever happens to this run.
    asio::co_spawn(
        ex,
        [child, state]() -> asio::awaitable<void> {
          platform::ProcessOutput output = co_await child->wait();
          state->output = std::move(output);
        },
        [state](std::exception_ptr) {
          state->done.store(true);
          state->finished.notify();
        });

    {
      std::string status = "running";
      std::optional<std::string> no_message;
      co_await emit_progress(dbus, result.bay, result.by_path, status, no_message);
    }

    // A stop is watched until the script has exited, so a script that closed its
    // output but keeps running is still killed by it. A script whose output has
    // ended and that has exited when the stop arrives keeps its real status: its
    // drive is done. The end of the output is taken from the pipe itself, as
    // the reader may not have come to it yet.
    bool watching = true;
    while (!state->done.load()) {
      if (watching && stop.value()) {
        if (!script.exited() || !(state->reading_done() || child->stdout_closed())) {
          child->kill_group();
          stopped = true;
        }
        watching = false;
        continue;
      }
      if (watching && stop.closed()) watching = false;  // dropped without a stop request
      if (watching) {
        auto either = state->finished.wait() || stop.changed();
        co_await std::move(either);
      } else {
        co_await state->finished.wait();
      }
    }

    std::string err_text = state->output.stderr_data;
    if (!text::is_valid_utf8(err_text)) err_text.clear();
    {
      std::lock_guard lock(state->mutex);
      if (!err_text.empty()) state->append(err_text);
      if (!stopped && state->output.status.success()) result.success = true;
      if (state->ok) {
        result.serial = state->ok->serial;
        result.elapsed_secs = state->ok->seconds;
      }
      ::close(std::exchange(state->log_fd, -1));
    }
    // Up to 32 drives report in one event: each keeps a short tail of its line.
    if (!result.success && !stopped)
      result.error = event_text_tail(last_error_line(err_text).value_or("worker exited non-zero"), DRIVE_ERROR_LIMIT);
  }
  if (stopped) {
    std::lock_guard lock(state->mutex);
    if (state->log_fd >= 0) ::close(std::exchange(state->log_fd, -1));
    result.error = "cancelled";
  }
  if (result.elapsed_secs == 0) result.elapsed_secs = since_start();

  std::string status = result.success ? "ok" : "failed";
  std::optional<std::string> message = elapsed_message(result.elapsed_secs);
  co_await emit_progress(dbus, result.bay, result.by_path, status, message);
  co_return result;
}

asio::awaitable<Result<void>> run_format_job(DbusHandle dbus, StartNvmeFarmPayload payload, StopReceiver stop,
                                             NvmePaths paths) {
  if (auto ok = check_board_name(payload.board); !ok) co_return std::unexpected(ok.error());

  std::optional<NvmeBoard> board;
  for (auto& b : installed_boards(paths))
    if (b.name == payload.board && b.encrypted == payload.encrypted) {
      board = std::move(b);
      break;
    }
  if (!board)
    co_return fail(fmt::format("No {} package named '{}' under {}", payload.encrypted ? "encrypted" : "unencrypted",
                               payload.board, PACKAGES_ROOT_TEXT));

  std::optional<NvmeScanResponse> listing;
  std::string listing_failure;
  try {
    NvmeScanResponse listed = co_await run_blocking([&] { return scan(false, paths); });
    listing = std::move(listed);
  } catch (const std::exception& e) {
    listing_failure = e.what();
  }
  if (!listing) co_return fail(listing_failure);

  if (auto sent = co_await dbus.emit(event_type::nvme_scan_event, *listing); !sent)
    co_return std::unexpected(sent.error());

  auto selected = select_drives(listing->bays, payload.bays);
  if (!selected) co_return std::unexpected(selected.error());

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const fs::path run_dir = paths.log_root / std::to_string(secs);
  auto made = co_await run_blocking([&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(run_dir, ec);
    if (ec) return fail(text::os_error(ec.value()));
    return {};
  });
  if (!made) co_return std::unexpected(made.error());

  const std::string scripts = script_dir(paths);
  log::info(LOG_TARGET, "[nvme] flashing {} drives -> {}", selected->size(), run_dir.native());

  // Every drive runs at once; the results keep the selection order.
  struct Gather {
    explicit Gather(asio::any_io_executor ex, std::size_t n) : all_done(ex), results(n), remaining(n) {}
    Wakeup all_done;
    std::vector<NvmeBayResult> results;
    std::atomic<std::size_t> remaining;
  };
  auto ex = co_await asio::this_coro::executor;
  auto gather = std::make_shared<Gather>(ex, selected->size());
  for (std::size_t i = 0; i < selected->size(); ++i) {
    const NvmeBay& bay = (*selected)[i];
    DriveRun run{scripts, board->path, bay, run_dir.native(), paths.interpreter};
    asio::co_spawn(ex, flash_one(dbus, std::move(run), StopReceiver(stop)),
                   [gather, i, fallback = bay, log_dir = run_dir.native()](std::exception_ptr e, NvmeBayResult r) {
                     if (e) {
                       r = NvmeBayResult{};
                       r.bay = fallback.bay;
                       r.by_path = fallback.by_path;
                       r.serial = fallback.serial;
                       r.log_path = log_dir + "/" + fallback.by_path + ".log";
                       r.error = "worker exited non-zero";
                     }
                     gather->results[i] = std::move(r);
                     if (gather->remaining.fetch_sub(1) == 1) gather->all_done.notify();
                   });
  }
  while (gather->remaining.load() != 0) co_await gather->all_done.wait();

  NvmeFarmResponse response;
  response.success =
      std::all_of(gather->results.begin(), gather->results.end(), [](const NvmeBayResult& r) { return r.success; });
  response.results = std::move(gather->results);
  if (auto sent = co_await dbus.emit(event_type::nvme_farm_event, response); !sent)
    co_return std::unexpected(sent.error());
  co_return Result<void>{};
}

}  // namespace maelo::nvme
