#include "workers/nvme_farm.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/wakeup.hpp"
#include "workers/nvme_format.hpp"
#include "workers/nvme_scan.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {

// A refresh's scan thread may outlive the job that waits for it, and the
// runtime too (the daemon ending meanwhile): it hands its outcome over here and
// touches nothing of the runtime once the waiter is gone.
struct ScanOutcome : ThreadDone {
  std::optional<NvmeScanResponse> response;
  std::string failure;
};

void run_scan(std::optional<NvmeScanResponse>& response, std::string& failure, bool refresh, const NvmePaths& paths) {
  try {
    response = nvme::scan(refresh, paths);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
}

}  // namespace

ThreadHandle NvmeFarmWorker::spawn_scan(asio::any_io_executor ex, DbusHandle dbus, bool refresh, NvmePaths paths) {
  return spawn_unstoppable(ex, [dbus = std::move(dbus), refresh, paths = std::move(paths)]() -> asio::awaitable<void> {
    std::optional<NvmeScanResponse> response;
    std::string failure;
    if (refresh) {
      // A refresh holds its thread for up to half a minute, and scans that were
      // replaced keep running: give each its own thread so they cannot starve
      // the shared blocking pool.
      auto out = std::make_shared<ScanOutcome>();
      Wakeup done(co_await asio::this_coro::executor);
      ThreadDoneWaiter registered(*out, done);
      bool started = true;
      try {
        std::thread([out, refresh, paths] {
          std::optional<NvmeScanResponse> scanned;
          std::string why;
          run_scan(scanned, why, refresh, paths);
          {
            std::lock_guard lock(out->mutex);
            out->response = std::move(scanned);
            out->failure = std::move(why);
          }
          out->finish(nullptr);
        }).detach();
      } catch (const std::exception& e) {
        // No thread to scan on is a broken-down scan like any other.
        failure = e.what();
        started = false;
      }
      if (started) {
        co_await done.wait();
        std::lock_guard lock(out->mutex);
        response = std::move(out->response);
        failure = std::move(out->failure);
      }
    } else {
      co_await run_blocking([&] { run_scan(response, failure, refresh, paths); });
    }
    // Named locals throughout: g++ 12 destroys temporaries of a co_await operand twice.
    if (!response) {
      const ErrorResponse error = nvme::job_error(fmt::format("Drive scan panicked: {}", failure));
      (void)co_await dbus.emit_error(error);
      co_return;
    }
    // The scan's answer is best effort: nobody is told when the send fails.
    (void)co_await dbus.emit(event_type::nvme_scan_event, *response);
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
