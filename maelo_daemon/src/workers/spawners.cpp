// The production wiring: every worker built into the daemon, with its
// default paths. A worker whose library is not part of the build stays unwired.
#include "workers/mod.hpp"

#if defined(MAELO_HAVE_USB_MONITOR) && __has_include("workers/usb_monitor.hpp")
#include "workers/usb_monitor.hpp"
// Chooses at compile time which workers the table holds. A worker is wired when its MAELO_HAVE_
// macro is defined and its header can be found; the WIRE_ macro records that result, and the
// function below tests only this macro, so an entry is never compiled without its include. For
// example, with MAELO_HAVE_FLASHER defined but workers/flasher.hpp not on the include path,
// WIRE_FLASHER stays undefined and the flasher assignment drops out without a compile error.
#define WIRE_USB_MONITOR 1
#endif
#if defined(MAELO_HAVE_FLASHER) && __has_include("workers/flasher.hpp")
#include "workers/flasher.hpp"
#define WIRE_FLASHER 1
#endif
#if defined(MAELO_HAVE_STICKER_PRINTER) && __has_include("workers/sticker_printer.hpp")
#include "workers/sticker_printer.hpp"
#define WIRE_STICKER_PRINTER 1
#endif
#if defined(MAELO_HAVE_UPDATER) && __has_include("workers/updater.hpp")
#include "workers/updater.hpp"
#define WIRE_UPDATER 1
#endif
#if defined(MAELO_HAVE_KELVO_FLASHER) && __has_include("workers/kelvo_flasher.hpp")
#include "workers/kelvo_flasher.hpp"
#define WIRE_KELVO_FLASHER 1
#endif
#if defined(MAELO_HAVE_NVME_FARM) && __has_include("workers/nvme_farm.hpp")
#include "workers/nvme_farm.hpp"
#define WIRE_NVME_FARM 1
#endif

namespace maelo {

namespace asio = boost::asio;

WorkerSpawners production_spawners() {
  // Entries skipped by the conditions below keep the value they get here from default
  // construction.
  WorkerSpawners s;
#ifdef WIRE_USB_MONITOR
  s.usb_monitor = [](asio::any_io_executor ex, DbusHandle d, StartUsbWorkerPayload p) {
    return UsbMonitor::spawn(std::move(ex), std::move(d), std::move(p));
  };
#endif
#ifdef WIRE_FLASHER
  s.flasher = [](asio::any_io_executor ex, DbusHandle d, StartFlashWorkerPayload p) {
    return FlashWorker::spawn(std::move(ex), std::move(d), std::move(p));
  };
#endif
#ifdef WIRE_STICKER_PRINTER
  s.sticker_printer = [](asio::any_io_executor ex, DbusHandle d, StartStickerPrinterPayload p) {
    return StickerPrinterWorker::spawn(std::move(ex), std::move(d), std::move(p));
  };
#endif
#ifdef WIRE_UPDATER
  s.updater = [](asio::any_io_executor ex, DbusHandle d, StartAppUpdatePayload p) {
    return UpdateWorker::spawn(std::move(ex), std::move(d), std::move(p));
  };
#endif
#ifdef WIRE_KELVO_FLASHER
  s.kelvo_flasher = [](asio::any_io_executor ex, DbusHandle d, StartKelvoFlashPayload p) {
    return KelvoFlashWorker::spawn(std::move(ex), std::move(d), std::move(p));
  };
#endif
#ifdef WIRE_NVME_FARM
  // Scan and flash come from the same worker class, so one macro switches both: they are wired
  // together or not at all.
  s.nvme_scan = [](asio::any_io_executor ex, DbusHandle d, bool refresh) {
    return NvmeFarmWorker::spawn_scan(std::move(ex), std::move(d), refresh);
  };
  s.nvme_farm = [](asio::any_io_executor ex, DbusHandle d, StartNvmeFarmPayload p) {
    // The job's outcome does not come back through this call's arguments; errors are reported as
    // events through the handle.
    return NvmeFarmWorker::spawn_flash(std::move(ex), std::move(d), std::move(p));
  };
#endif
  return s;
}

}  // namespace maelo
