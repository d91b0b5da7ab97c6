#pragma once
// The worker manager: one slot per kind of background job, the command table
// that starts, restarts and stops them, and the refusals of a start while a
// job still runs.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/caller.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/thread_handle.hpp"

namespace maelo {

// How each slot's job is started. The daemon wires the real workers; tests
// plug in jobs of their own. An empty function means the job is not built in.
struct WorkerSpawners {
  template <class P>
  using Spawn = std::function<ThreadHandle(boost::asio::any_io_executor, DbusHandle, P)>;
  // A job that acts on files its caller names, with the caller's rights.
  template <class P>
  using SpawnForCaller = std::function<ThreadHandle(boost::asio::any_io_executor, DbusHandle, P, std::optional<Caller>)>;

  Spawn<StartUsbWorkerPayload> usb_monitor;
  Spawn<StartFlashWorkerPayload> flasher;
  Spawn<StartStickerPrinterPayload> sticker_printer;
  SpawnForCaller<StartAppUpdatePayload> updater;
  SpawnForCaller<StartKelvoFlashPayload> kelvo_flasher;
  Spawn<bool> nvme_scan;  // refresh
  Spawn<StartNvmeFarmPayload> nvme_farm;
  // Run by a starting daemon before its first command: clears what jobs of an
  // earlier instance left behind. Empty: nothing to clear.
  std::function<boost::asio::awaitable<void>()> start_up;
};

enum class Slot : std::size_t {
  usb_monitor_task,
  flasher_task,
  sticker_printer_task,
  updater_task,
  kelvo_flasher_task,
  nvme_scan_task,
  nvme_farm_task,
};
inline constexpr std::size_t SLOT_COUNT = 7;

class WorkerManager {
 public:
  // Seven empty slots. Copies share the slots and the bus handle.
  WorkerManager(boost::asio::any_io_executor ex, DbusHandle dbus_handle, WorkerSpawners spawners);

  // Matches the command type exactly, reads the payload, runs the action.
  // A refused start is a success. `caller` goes to the jobs that open files
  // the command names.
  boost::asio::awaitable<Result<void>> handle_command(DaemonCommand command, std::optional<Caller> caller);

  boost::asio::awaitable<void> start_usb_monitor(StartUsbWorkerPayload payload);
  boost::asio::awaitable<void> restart_usb_monitor(StartUsbWorkerPayload payload);
  boost::asio::awaitable<void> start_flasher(StartFlashWorkerPayload payload);
  boost::asio::awaitable<void> restart_flasher(StartFlashWorkerPayload payload);
  boost::asio::awaitable<void> stop_flasher();
  boost::asio::awaitable<void> start_sticker_printer(StartStickerPrinterPayload payload);
  boost::asio::awaitable<void> restart_sticker_printer_thread(StartStickerPrinterPayload payload);
  boost::asio::awaitable<void> start_updater(StartAppUpdatePayload payload, std::optional<Caller> caller);
  boost::asio::awaitable<void> start_kelvo_flasher(StartKelvoFlashPayload payload, std::optional<Caller> caller);
  boost::asio::awaitable<void> stop_kelvo_flasher();
  boost::asio::awaitable<void> start_nvme_scan(bool refresh);
  boost::asio::awaitable<void> start_nvme_farm(StartNvmeFarmPayload payload);
  boost::asio::awaitable<void> stop_nvme_farm();
  boost::asio::awaitable<void> stop_all_workers();

  // A slot holds a handle whose task has not completed.
  bool is_running(Slot slot) const;

 private:
  struct SlotState {
    mutable std::mutex mutex;
    std::optional<ThreadHandle> handle;
  };
  struct State {
    boost::asio::any_io_executor ex;
    DbusHandle dbus_handle;
    WorkerSpawners spawners;
    std::array<SlotState, SLOT_COUNT> slots;
  };

  SlotState& slot(Slot s) const { return state_->slots[static_cast<std::size_t>(s)]; }
  boost::asio::awaitable<void> emit_nvme_error(std::string message, std::string action);
  void put(Slot s, ThreadHandle handle);
  boost::asio::awaitable<void> stop_slot(Slot s, std::chrono::steady_clock::duration timeout);
  template <class P>
  bool spawn_into(Slot s, const WorkerSpawners::Spawn<P>& spawn, P payload, std::string_view job);

  std::shared_ptr<State> state_;
};

}  // namespace maelo
