#include "workers/nvme_farm.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/wakeup.hpp"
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
    auto here = co_await asio::this_coro::executor;
    auto out = std::make_shared<ScanOutcome>(here);
    if (refresh) {
      // A refresh holds its thread for up to half a minute, and scans that were
      // replaced keep running: give each its own thread so they cannot starve
      // the shared blocking pool.
      bool started = true;
      try {
        std::thread([out, refresh, paths] {
          run_scan(*out, refresh, paths);
          out->done.notify();
        }).detach();
      } catch (const std::exception& e) {
        // No thread to scan on is a broken-down scan like any other.
        out->failure = e.what();
        started = false;
      }
      if (started) co_await out->done.wait();
    } else {
      co_await run_blocking([&] { run_scan(*out, refresh, paths); });
    }
    // Named locals throughout: g++ 12 destroys temporaries of a co_await operand twice.
    if (!out->response) {
      const ErrorResponse error = nvme::job_error(fmt::format("Drive scan panicked: {}", out->failure));
      (void)co_await dbus.emit_error(error);
      co_return;
    }
    // The scan's answer is best effort: nobody is told when the send fails.
    (void)co_await dbus.emit(event_type::nvme_scan_event, *out->response);
  });
}

ThreadHandle NvmeFarmWorker::spawn_flash(asio::any_io_executor ex, DbusHandle dbus, StartNvmeFarmPayload payload,
                                         NvmePaths paths) {
  // No argument temporaries inside a co_await operand (g++ 12 destroys those twice).
  auto on_error = [dbus](const Error& e) -> asio::awaitable<void> {
    const ErrorResponse error = nvme::job_error(e.message);
    (void)co_await dbus.emit_error(error);
  };
  auto body = [dbus, payload = std::move(payload),
               paths = std::move(paths)](StopReceiver stop) -> asio::awaitable<Result<void>> {
    return nvme::run_format_job(dbus, payload, std::move(stop), paths);
  };
  return spawn_worker(ex, {nvme::LOG_TARGET, "NVMe farm"}, std::move(body), std::move(on_error));
}

}  // namespace maelo
