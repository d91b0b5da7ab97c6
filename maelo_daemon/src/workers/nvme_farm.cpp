#include "workers/nvme_farm.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/signal.hpp"
#include "workers/nvme_format.hpp"
#include "workers/nvme_scan.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {

struct ScanOutcome {
  explicit ScanOutcome(asio::any_io_executor ex) : done(ex) {}
  std::optional<NvmeScanResponse> response;
  std::string failure;
  Wakeup done;
};

void run_scan(ScanOutcome& out, bool refresh, const NvmePaths& paths) {
  try {
    out.response = nvme::scan(refresh, paths);
  } catch (const std::exception& e) {
    out.failure = e.what();
  } catch (...) {
    out.failure = "unknown failure";
  }
}

}  // namespace

ThreadHandle NvmeFarmWorker::spawn_scan(asio::any_io_executor ex, DbusHandle dbus, bool refresh, NvmePaths paths) {
  return spawn_unstoppable(ex, [dbus = std::move(dbus), refresh, paths = std::move(paths)]() -> asio::awaitable<void> {
    auto out = std::make_shared<ScanOutcome>(co_await asio::this_coro::executor);
    if (refresh) {
      // A refresh holds its thread for up to half a minute, and scans that were
      // replaced keep running: give each its own thread so they cannot starve
      // the shared blocking pool.
      std::thread([out, refresh, paths] {
        run_scan(*out, refresh, paths);
        out->done.notify();
      }).detach();
      co_await out->done.wait();
    } else {
      co_await run_blocking([&] { run_scan(*out, refresh, paths); });
    }
    if (!out->response) {
      co_await nvme::emit_error(dbus, fmt::format("Drive scan panicked: {}", out->failure));
      co_return;
    }
    // The scan's answer is best effort: nobody is told when the send fails.
    (void)co_await dbus.emit_event(std::string(event_type::nvme_scan_event), to_json(*out->response));
  });
}

ThreadHandle NvmeFarmWorker::spawn_flash(asio::any_io_executor ex, DbusHandle dbus, StartNvmeFarmPayload payload,
                                         NvmePaths paths) {
  auto on_error = [dbus](const Error& e) -> asio::awaitable<void> { co_await nvme::emit_error(dbus, e.message); };
  auto body = [dbus, payload = std::move(payload),
               paths = std::move(paths)](StopReceiver stop) -> asio::awaitable<Result<void>> {
    co_return co_await nvme::run_format_job(dbus, payload, std::move(stop), paths);
  };
  return spawn_worker(ex, {nvme::LOG_TARGET, "NVMe farm"}, std::move(body), std::move(on_error));
}

}  // namespace maelo
