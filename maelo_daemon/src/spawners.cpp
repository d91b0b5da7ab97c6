// The production wiring: every worker built into the daemon, with its
// default paths.
#include "spawners.hpp"

#include "workers/flasher.hpp"
#include "workers/kelvo_flasher.hpp"
#include "workers/nvme_farm.hpp"
#include "workers/sticker_printer.hpp"
#include "workers/updater.hpp"
#include "workers/usb_monitor.hpp"

namespace maelo {

namespace asio = boost::asio;

// Builds the table that main hands to the daemon's serve call. No worker starts here: each entry
// is a captureless lambda that runs only when it is called, takes its arguments by value and moves
// them into a worker's static spawn function, so the table itself keeps no executor, handle or
// payload.
WorkerSpawners production_spawners() {
  WorkerSpawners s;
  s.usb_monitor = [](asio::any_io_executor ex, DbusHandle d, StartUsbWorkerPayload p) {
    return UsbMonitor::spawn(std::move(ex), std::move(d), std::move(p));
  };
  s.flasher = [](asio::any_io_executor ex, DbusHandle d, StartFlashWorkerPayload p) {
    return FlashWorker::spawn(std::move(ex), std::move(d), std::move(p));
  };
  s.sticker_printer = [](asio::any_io_executor ex, DbusHandle d, StartStickerPrinterPayload p) {
    return StickerPrinterWorker::spawn(std::move(ex), std::move(d), std::move(p));
  };
  s.updater = [](asio::any_io_executor ex, DbusHandle d, StartAppUpdatePayload p, std::optional<Caller> c) {
    // The caller is passed on as it came, empty or not; this entry makes no decision on it.
    return UpdateWorker::spawn(std::move(ex), std::move(d), std::move(p), std::move(c));
  };
  s.kelvo_flasher = [](asio::any_io_executor ex, DbusHandle d, StartKelvoFlashPayload p, std::optional<Caller> c) {
    return KelvoFlashWorker::spawn(std::move(ex), std::move(d), std::move(p), std::move(c));
  };
  s.nvme_scan = [](asio::any_io_executor ex, DbusHandle d, bool refresh) {
    // With refresh true the scan gets its own detached thread, with false it runs on the shared
    // blocking pool.
    return NvmeFarmWorker::spawn_scan(std::move(ex), std::move(d), refresh);
  };
  s.nvme_farm = [](asio::any_io_executor ex, DbusHandle d, StartNvmeFarmPayload p) {
    return NvmeFarmWorker::spawn_flash(std::move(ex), std::move(d), std::move(p));
  };
  // Unlike the other entries this one takes no executor or handle; its paths are
  // default-constructed at each call.
  s.start_up = [] { return UpdateWorker::clear_staging(UpdaterPaths{}); };
  return s;
}

}  // namespace maelo
