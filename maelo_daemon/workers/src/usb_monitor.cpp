/*
 * Lists the attached USB devices whose lsusb line contains 0955, and emits that list once at the
 * start and again after nodes appear or vanish under the watched tree. The watcher's callback
 * pushes file events into a bounded EventQueue, and UsbMonitor::run waits on that queue and on the
 * stop channel together. A create or remove event leads to a short settling pause, a purge of the
 * queue and a new listing through lsusb and udevadm. The watcher starts before the first listing,
 * so a change during that listing is queued, not lost. A failed first listing ends the run, while
 * a later one is reported and the loop goes on.
 */
#include "workers/usb_monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "flash_client/text.hpp"
#include "platform/process.hpp"
#include "platform/tree_watcher.hpp"
#include "flash_client/json.hpp"
#include "runtime/log.hpp"

namespace maelo {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using platform::FsEvent;
using platform::FsEventKind;

namespace {

constexpr std::string_view TARGET = "maelo_daemon::workers::usb_monitor";
constexpr std::size_t QUEUE_CAPACITY = 100;
constexpr std::chrono::milliseconds COALESCE_WAIT{200};
// Spent between the path query and the serial query of each device, so a listing of three devices
// takes at least 900 ms.
constexpr std::chrono::milliseconds PER_DEVICE_WAIT{300};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of whitespace count as one separator, so no word is empty. The views point into `line` and
// must not outlive it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts one to three ASCII digits: "4" and "004" pass, while "", "0004" and "4a" do not.
bool short_decimal(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The bounded queue between the watcher's thread and the monitor's task.
// The watcher blocks while it is full; closing it releases the watcher and
// drops what it sends from then on.
class EventQueue {
 public:
  explicit EventQueue(asio::any_io_executor ex) : wakeup_(ex) {}

  // Blocks the calling thread, so it belongs on the watcher's thread and not on one that runs the
  // coroutines. The predicate also tests closed_, or a sender waiting on a full queue would sleep
  // on after close.
  void send_blocking(FsEvent event) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || events_.size() < QUEUE_CAPACITY; });
    if (closed_) return;
    events_.push_back(std::move(event));
    // Unlocked before the notice, so the woken receiver does not run straight into a held mutex.
    lock.unlock();
    wakeup_.notify();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_full_.notify_all();
    wakeup_.notify();
  }

  // The next event, or nothing once the queue is closed and empty.
  asio::awaitable<std::optional<FsEvent>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Waiting events are handed out before closed_ is looked at, so those queued before a
        // close still arrive.
        if (!events_.empty()) {
          FsEvent e = std::move(events_.front());
          events_.pop_front();
          not_full_.notify_one();
          co_return e;
        }
        if (closed_) co_return std::nullopt;
      }
      // The lock's scope has ended here: held across the suspension, it would block the watcher's
      // thread. After a wake-up the loop looks at the queue again instead of assuming an event is
      // there.
      co_await wakeup_.wait();
    }
  }

  // Empties the queue without closing it, and wakes a sender that was waiting for room.
  void drop_waiting() {
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::deque<FsEvent> events_;
  bool closed_ = false;
  Wakeup wakeup_;
};

// The queue is closed before the watcher goes, so a watcher blocked on a full
// queue can end.
struct WatchSession {
  std::shared_ptr<EventQueue> queue;
  std::unique_ptr<platform::TreeWatcher> watcher;
  ~WatchSession() {
    if (queue) queue->close();
    watcher.reset();
  }
};

ErrorResponse usb_error(std::string message, std::optional<std::string> action, std::string stderr_text) {
  return ErrorResponse{"usb_monitor", std::move(message), std::move(action), std::move(stderr_text)};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple makes a cancelled wait return an error code instead of throwing, so a sleep that
  // loses a race ends quietly.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A null receiver means the caller has no stop to watch for.
bool stopping(const StopReceiver* stop) { return stop && stop->value(); }

// Waits `d`, or less when a stop comes first.
asio::awaitable<void> pause(std::chrono::milliseconds d, const StopReceiver* stop) {
  if (!stop) {
    co_await sleep_for(d);
    co_return;
  }
  StopReceiver watch(*stop);
  // Ends only on a stop: a closed channel leaves the pause to the timer.
  auto on_stop = [&]() -> asio::awaitable<void> {
    if (co_await watch.stop_requested()) co_return;
    // Outlasts the real timer: for a pause of 200 ms this branch would need an hour and 200 ms, so
    // the plain sleep wins.
    co_await sleep_for(d + std::chrono::hours(1));
  };
  auto slept = sleep_for(d);
  auto stopped = on_stop();
  co_await (std::move(slept) || std::move(stopped));
}

// A probe command; with `stop`, a stop ends it and its whole process group at
// once, so a hung tool never outlives the monitor.
asio::awaitable<Result<std::string>> probe(std::string shell, std::string command, const UsbMonitorPaths& paths,
                                           const StopReceiver* stop) {
  // The command is one shell string, which the pipe in the listing needs. Anything formatted into
  // it must therefore be checked first, as parse_listing_line does with the numbers.
  platform::ProcessOptions opts{.argv = {std::move(shell), "-c", std::move(command)},
                                .search_path = true,
                                .env_set = paths.tool_env};
  auto ex = co_await asio::this_coro::executor;
  if (!stop) {
    auto out = co_await platform::run(ex, std::move(opts));
    if (!out) co_return std::unexpected(out.error());
    // The exit status is not examined: grep exits with 1 when no line matches, and that has to
    // read as an empty list rather than as an error.
    co_return text::utf8_lossy(out->stdout_data);
  }
  StopReceiver watch(*stop);
  auto run = co_await platform::run_until_stopped(ex, std::move(opts), watch);
  if (!run) co_return std::unexpected(run.error());
  if (run->end == platform::RunEnd::stopped) co_return fail("USB probe stopped");
  co_return text::utf8_lossy(run->output.stdout_data);
}

}  // namespace

namespace usb_probe {

// "a\r\nb\n" gives "a" and "b": a final newline adds no extra line. Blank lines in between are
// kept as empty strings, which parse_listing_line turns down as too short.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Works by word position. "Bus 001 Device 004: ID 0955:0001 A B C" gives bus "001", device "004"
// and name "A B C". With fewer than nine words the name stays empty, and words after the ninth are
// ignored.
std::expected<ListingLine, LineFault> parse_listing_line(std::string_view line) {
  auto w = words(line);
  if (w.size() < 4) return std::unexpected(LineFault::too_short);
  auto strip_colons = [](std::string_view s) {
    while (!s.empty() && s.back() == ':') s.remove_suffix(1);
    return std::string(s);
  };
  ListingLine out{strip_colons(w[1]), strip_colons(w[3]), {}};
  // These numbers go into shell command lines: only plain short numbers may.
  if (!short_decimal(out.bus) || !short_decimal(out.device)) return std::unexpected(LineFault::bad_numbers);
  if (w.size() >= 9) out.name = fmt::format("{} {} {}", w[6], w[7], w[8]);
  return out;
}

// Keeps what follows the last slash: "/devices/usb1/1-2\n" becomes "1-2". Without a slash the
// whole text is trimmed and returned.
std::string port_from_udev_path(std::string_view output) {
  auto slash = output.rfind('/');
  if (slash != std::string_view::npos) output = output.substr(slash + 1);
  return std::string(text::trim(output));
}

// "ID_SERIAL_SHORT=0123\n" gives "0123", kept as text so that leading zeros survive. A missing
// "=", an empty value or any non-digit gives no serial.
std::optional<std::string> serial_from_property(std::string_view output) {
  auto eq = output.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = output.substr(eq + 1);
  value = value.substr(0, value.find('='));
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(value);
}

// The first bay whose trimmed usbid equals the trimmed port wins; 0 is the answer when none does.
std::uint32_t bay_for(std::string_view port, const std::vector<Bay>& bays) {
  auto wanted = text::trim(port);
  for (const auto& b : bays)
    if (text::trim(b.usbid) == wanted) return b.bay;
  return 0;
}

// Only a failed listing or a stop fails the whole call. A device whose path query fails is left
// out, and one whose serial query fails is still listed, without a serial.
asio::awaitable<Result<std::vector<Device>>> get_nvidia_usb_devices(std::vector<Bay> bays, UsbMonitorPaths paths,
                                                                    const StopReceiver* stop) {
  std::string list_shell = "sh", list_command = "lsusb | grep 0955";
  auto listing = co_await probe(std::move(list_shell), std::move(list_command), paths, stop);
  if (!listing) co_return std::unexpected(listing.error());
  std::vector<Device> devices;
  for (const auto& line : split_lines(*listing)) {
    auto parsed = parse_listing_line(line);
    if (!parsed) {
      if (parsed.error() == LineFault::bad_numbers)
        log::warn(TARGET, "Skipping USB listing line with unexpected bus or device number: {}", text::quoted(line));
      continue;
    }
    // The numbers stay as text, so the leading zeros of the node names are kept:
    // /dev/bus/usb/001/004.
    auto node = fmt::format("/dev/bus/usb/{}/{}", parsed->bus, parsed->device);
    std::string path_shell = "sh", path_command = "udevadm info --query=path --name=" + node;
    auto path = co_await probe(std::move(path_shell), std::move(path_command), paths, stop);
    // Checked before the error, because a stopped probe also returns one and the loop would go on
    // to the next device.
    if (stopping(stop)) co_return fail("USB probe stopped");
    if (!path) continue;
    Device device;
    device.id = port_from_udev_path(*path);
    device.name = parsed->name;
    device.bay = bay_for(device.id, bays);
    co_await pause(PER_DEVICE_WAIT, stop);
    if (stopping(stop)) co_return fail("USB probe stopped");
    std::string serial_shell = "bash",
                serial_command = "udevadm info --query=property --property=ID_SERIAL_SHORT --name=" + node;
    auto serial = co_await probe(std::move(serial_shell), std::move(serial_command), paths, stop);
    if (stopping(stop)) co_return fail("USB probe stopped");
    if (serial) device.serial = serial_from_property(*serial);
    devices.push_back(std::move(device));
  }
  co_return devices;
}

}  // namespace usb_probe

asio::awaitable<Result<void>> UsbMonitor::run(DbusHandle dbus, std::vector<Bay> bays, StopReceiver stop,
                                              UsbMonitorPaths paths) {
  auto ex = co_await asio::this_coro::executor;
  WatchSession session;
  session.queue = std::make_shared<EventQueue>(ex);
  // Both callbacks hold their own reference to the queue. The second one closes it, so a monitor
  // waiting in receive wakes up instead of waiting for events that cannot come.
  auto watcher = platform::TreeWatcher::start(
      paths.usb_root, [q = session.queue](FsEvent e) { q->send_blocking(std::move(e)); },
      [q = session.queue] { q->close(); });
  if (!watcher) co_return std::unexpected(watcher.error());
  session.watcher = std::move(*watcher);

  auto shut_down = [] {
    log::info(TARGET, "USB Monitor received shutdown signal");
    log::info(TARGET, "USB Monitor cleanup complete");
    return Result<void>{};
  };
  // Every probe ends at a stop: a hung tool cannot hold the monitor (and its
  // watcher thread and descriptors) past the stop.
  auto first = co_await usb_probe::get_nvidia_usb_devices(bays, paths, &stop);
  // The stop is tested first: the probe it cut short returns an error, yet a requested stop must
  // end the run as a success.
  if (stop.value()) co_return shut_down();
  if (!first) co_return std::unexpected(first.error());
  Devices devices{std::move(*first)};
  log::debug(TARGET, "USB devices updated: {}", to_log(devices));
  auto sent = co_await dbus.emit(event_type::usb_change, devices);
  if (!sent) co_return std::unexpected(sent.error());

  std::minstd_rand coin(std::random_device{}());
  // Each flag turns false once its source has ended. A closed, empty queue answers at once, so
  // waiting on it again would make the loop spin.
  bool queue_open = true, stop_open = true;
  for (;;) {
    std::optional<FsEvent> event;
    // When both are ready at once, the wait that loses the race may already
    // have used up the change notice: the stored value is what counts, so a
    // stop is never missed.
    bool stop_changed = stop.value();
    if (!stop_changed && queue_open && stop_open) {
      // Neither source is favoured when both are ready.
      auto on_stop = stop.changed();
      auto on_event = session.queue->receive();
      // The two branches differ only in operand order, and with it in what the index means: the
      // stop is 0 in the first and 1 in the second.
      if (coin() & 1) {
        auto r = co_await (std::move(on_stop) || std::move(on_event));
        if (r.index() == 0) stop_changed = true, stop_open = std::get<0>(r);
        else if (!(event = std::get<1>(std::move(r)))) queue_open = false;
      } else {
        auto r = co_await (std::move(on_event) || std::move(on_stop));
        if (r.index() == 1) stop_changed = true, stop_open = std::get<1>(r);
        else if (!(event = std::get<0>(std::move(r)))) queue_open = false;
      }
    } else if (!stop_changed && stop_open) {
      // With the queue closed only the stop channel is left to wait for, so this wait can end in
      // no other way than a change or the channel's end.
      stop_changed = true;
      stop_open = co_await stop.changed();
    } else if (!stop_changed && queue_open) {
      if (!(event = co_await session.queue->receive())) queue_open = false;
    } else if (!stop_changed) {
      // Nothing can reach the monitor any more.
      co_return Result<void>{};
    }

    if (stop_changed) {
      // A change that leaves the value false, or a channel that ended, is no stop: the next round
      // picks its wait again from the two flags.
      if (stop.value()) co_return shut_down();
      continue;
    }
    // An empty event means the queue has just closed. Other kinds of event do not change which
    // devices exist, so they cost no listing.
    if (!event || (event->kind != FsEventKind::create && event->kind != FsEventKind::remove)) continue;

    // One plug makes a burst of node events: let it settle and enumerate once.
    co_await pause(COALESCE_WAIT, &stop);
    if (stop.value()) co_return shut_down();
    // Dropped after the pause but before the listing: if ten events come within the pause, nine
    // are discarded here and one listing covers them all. Events that arrive during the listing
    // stay queued and cause another round.
    session.queue->drop_waiting();
    auto listed = co_await usb_probe::get_nvidia_usb_devices(bays, paths, &stop);
    if (stop.value()) co_return shut_down();
    std::optional<ErrorResponse> report;
    std::string failure_line;
    if (listed) {
      devices = Devices{std::move(*listed)};
      log::debug(TARGET, "USB devices updated: {}", to_log(devices));
      auto r = co_await dbus.emit(event_type::usb_change, devices);
      if (!r) {
        report = usb_error("Failed to emit USB event", "Unplug and replug the device.", r.error().message);
        failure_line = fmt::format("Failed to emit USB event: {}", r.error().message);
      }
    } else {
      report = usb_error("Failed to get USB devices", "Unplug and replug the device.", listed.error().message);
      failure_line = fmt::format("Failed to get USB devices: {}", listed.error().message);
    }
    // The error is logged even when the report cannot be sent, and only that failed send ends the
    // run.
    if (report) {
      auto r = co_await dbus.emit_error(*report);
      log::error(TARGET, "{}", failure_line);
      if (!r) co_return std::unexpected(r.error());
    }
  }
}

ThreadHandle UsbMonitor::spawn(asio::any_io_executor ex, DbusHandle dbus, StartUsbWorkerPayload payload,
                               UsbMonitorPaths paths) {
  auto body = [dbus, bays = std::move(payload.bays.bays),
               paths = std::move(paths)](StopReceiver stop) mutable -> asio::awaitable<Result<void>> {
    // run gets copies of the handle and the bays, since dbus is needed again below to report a
    // failure.
    auto result = co_await UsbMonitor::run(dbus, bays, std::move(stop), paths);
    if (!result) {
      // The station restarts the monitor when it sees this event; it goes out before the error line.
      const ErrorResponse failure = usb_error("USB monitor failed. Auto Restarting.", std::nullopt, result.error().message);
      (void)co_await dbus.emit_error(failure);
    }
    co_return result;
  };
  return spawn_worker(ex, WorkerNames{TARGET, "USB Monitor"}, std::move(body));
}

}  // namespace maelo
