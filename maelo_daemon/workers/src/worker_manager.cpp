/*
 * Turns named commands into the starting and stopping of background jobs, with at most one job
 * handle held per slot. A command's name selects a table row, whose action reads the payload and
 * awaits one member function. Starts check the slot and then go through spawn_into and put, while
 * stops and restarts empty it through stop_slot. The check and the later put lock the slot's mutex
 * separately, so commands have to be run one at a time. The mutex is not held across a co_await.
 */
#include "workers/worker_manager.hpp"

#include <fmt/format.h>

#include <string_view>

#include "runtime/log.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "maelo_daemon::workers";

using MaybeCaller = std::optional<Caller>;
using Action = asio::awaitable<Result<void>> (*)(WorkerManager&, const std::string& payload, MaybeCaller caller);

// Reads the payload into P before anything is touched; a payload that does not
// read ends the command with the reader's error.
template <class P, asio::awaitable<void> (WorkerManager::*Op)(P)>
asio::awaitable<Result<void>> with_payload(WorkerManager& m, const std::string& payload, MaybeCaller) {
  auto record = read_record<P>(payload);
  if (!record) co_return std::unexpected(record.error());
  co_await (m.*Op)(std::move(*record));
  // Success means that the operation ran to its end, not that a job was launched: a start that is
  // refused because the slot is busy, or that finds no spawner, also ends here.
  co_return Result<void>{};
}

// As with_payload, for jobs that need to know who asked. The caller is handed on only once the
// payload has been read.
template <class P, asio::awaitable<void> (WorkerManager::*Op)(P, MaybeCaller)>
asio::awaitable<Result<void>> with_payload_and_caller(WorkerManager& m, const std::string& payload, MaybeCaller caller) {
  auto record = read_record<P>(payload);
  if (!record) co_return std::unexpected(record.error());
  co_await (m.*Op)(std::move(*record), std::move(caller));
  co_return Result<void>{};
}

// The payload is not even parsed, so a stop command works with an empty or malformed one.
template <asio::awaitable<void> (WorkerManager::*Op)()>
asio::awaitable<Result<void>> ignoring_payload(WorkerManager& m, const std::string&, MaybeCaller) {
  co_await (m.*Op)();
  co_return Result<void>{};
}

// The caller's job as the slots start every job: from an executor, the bus handle and the payload.
template <class P>
WorkerSpawners::Spawn<P> for_caller(const WorkerSpawners::SpawnForCaller<P>& spawn, MaybeCaller caller) {
  // An empty spawner has to stay empty: wrapped in the lambda it would look callable, and
  // spawn_into could no longer report the job as unavailable.
  if (!spawn) return {};
  return [spawn, caller = std::move(caller)](asio::any_io_executor ex, DbusHandle dbus, P payload) {
    return spawn(std::move(ex), std::move(dbus), std::move(payload), caller);
  };
}

asio::awaitable<Result<void>> nvme_scan(WorkerManager& m, const std::string& payload, MaybeCaller) {
  // An unreadable request counts as a refresh; its error goes nowhere.
  auto request = read_record<NvmeScanRequest>(payload);
  // With an unreadable payload refresh is true, so the request is then refused while an NVMe flash
  // is running, just like an explicit refresh.
  co_await m.start_nvme_scan(request ? request->refresh : true);
  co_return Result<void>{};
}

// The payload type and the member function are template arguments of the action, so rows with
// different payloads share one plain function pointer type and the table can be constexpr.
struct Row {
  std::string_view command_type;
  Action action;
};

// The whole command table, in one place.
constexpr Row COMMANDS[] = {
    {"usb_worker_restart", &with_payload<StartUsbWorkerPayload, &WorkerManager::restart_usb_monitor>},
    {"flash_worker_start_flash", &with_payload<StartFlashWorkerPayload, &WorkerManager::start_flasher>},
    {"flash_worker_restart_flash", &with_payload<StartFlashWorkerPayload, &WorkerManager::restart_flasher>},
    {"flash_worker_stop_flash", &ignoring_payload<&WorkerManager::stop_flasher>},
    {"sticker_worker_start_print", &with_payload<StartStickerPrinterPayload, &WorkerManager::start_sticker_printer>},
    {"sticker_worker_restart_print",
     &with_payload<StartStickerPrinterPayload, &WorkerManager::restart_sticker_printer_thread>},
    {"update_app_start", &with_payload_and_caller<StartAppUpdatePayload, &WorkerManager::start_updater>},
    {"kelvo_flasher_start", &with_payload_and_caller<StartKelvoFlashPayload, &WorkerManager::start_kelvo_flasher>},
    {"kelvo_flasher_stop", &ignoring_payload<&WorkerManager::stop_kelvo_flasher>},
    {"nvme_farm_scan", &nvme_scan},
    {"nvme_farm_start", &with_payload<StartNvmeFarmPayload, &WorkerManager::start_nvme_farm>},
    {"nvme_farm_stop", &ignoring_payload<&WorkerManager::stop_nvme_farm>},
    {"stop_all_workers", &ignoring_payload<&WorkerManager::stop_all_workers>},
};

}  // namespace

WorkerManager::WorkerManager(asio::any_io_executor ex, DbusHandle dbus_handle, WorkerSpawners spawners)
    : state_(std::make_shared<State>()) {
  // Every later start takes its executor, bus handle and spawner from this state, so all three are
  // filled in before a command can arrive.
  state_->ex = std::move(ex);
  state_->dbus_handle = std::move(dbus_handle);
  state_->spawners = std::move(spawners);
}

// Looks the command up by exact name and returns the action's result. An unknown name is both
// logged and returned as an error, and no slot is touched.
asio::awaitable<Result<void>> WorkerManager::handle_command(DaemonCommand command, std::optional<Caller> caller) {
  for (const auto& row : COMMANDS) {
    if (row.command_type == command.command_type) {
      // The action receives the payload by reference. It stays valid because command lives in this
      // coroutine's frame, which waits here until the action is done. Moving caller inside the
      // loop is fine, as the next statement leaves it.
      Result<void> done = co_await row.action(*this, command.payload, std::move(caller));
      co_return done;
    }
  }
  log::error(TARGET, "Unknown command type!");
  co_return fail("Unknown command type!");
}

// A job that ended by itself leaves its handle in the slot until the next put or stop, so a filled
// slot is not enough: the handle must also be unfinished. An empty slot gives false.
bool WorkerManager::is_running(Slot s) const {
  auto& st = slot(s);
  std::lock_guard lock(st.mutex);
  return st.handle && !st.handle->finished();
}

void WorkerManager::put(Slot s, ThreadHandle handle) {
  // Declared before the lock so that it is destroyed after it: the old handle's destructor then
  // runs with the mutex already released.
  std::optional<ThreadHandle> old;
  auto& st = slot(s);
  std::lock_guard lock(st.mutex);
  // The old handle (a finished task, or none) is dropped: its channel closes.
  old = std::move(st.handle);
  st.handle.emplace(std::move(handle));
}

// The stop takes the handle out first, so the slot is empty whatever happens;
// the command loop is the only caller, so nobody can see the slot meanwhile.
asio::awaitable<void> WorkerManager::stop_slot(Slot s, std::chrono::steady_clock::duration timeout) {
  std::optional<ThreadHandle> handle;
  {
    auto& st = slot(s);
    std::lock_guard lock(st.mutex);
    handle = std::move(st.handle);
    // Moving from an optional leaves it engaged with a moved-from handle, so the reset is what
    // really empties the slot for is_running.
    st.handle.reset();
  }
  // Awaited outside the locked block, so the mutex is free while the job winds down. Stopping an
  // empty slot does nothing.
  if (handle) co_await ThreadHandle::stop(std::move(*handle), timeout);
}

// Launches the job and stores its handle. Whatever the slot held is replaced, so callers first
// check is_running or stop the slot. Without a spawner the slot keeps its content and false is
// returned.
template <class P>
bool WorkerManager::spawn_into(Slot s, const WorkerSpawners::Spawn<P>& spawn, P payload, std::string_view job) {
  if (!spawn) {
    log::error(TARGET, "{} is not available in this build", job);
    return false;
  }
  // The spawner runs while the arguments are evaluated, before put takes the slot's mutex.
  put(s, spawn(state_->ex, state_->dbus_handle, std::move(payload)));
  return true;
}

asio::awaitable<void> WorkerManager::start_usb_monitor(StartUsbWorkerPayload payload) {
  // Never refused: the restart always empties the slot first.
  if (is_running(Slot::usb_monitor_task)) co_return;
  spawn_into(Slot::usb_monitor_task, state_->spawners.usb_monitor, std::move(payload), "USB monitor");
}

// The stop must be complete before the start, which would otherwise see a running monitor and
// return without using the new payload.
asio::awaitable<void> WorkerManager::restart_usb_monitor(StartUsbWorkerPayload payload) {
  co_await stop_slot(Slot::usb_monitor_task, STOP_TIMEOUT);
  co_await start_usb_monitor(std::move(payload));
}

asio::awaitable<void> WorkerManager::start_flasher(StartFlashWorkerPayload payload) {
  if (is_running(Slot::flasher_task)) {
    log::warn(TARGET,
              "Flasher already running, skipping start. Call `restart_flasher_thread` to stop and start again.");
    co_return;
  }
  spawn_into(Slot::flasher_task, state_->spawners.flasher, std::move(payload), "Flasher");
}

// Same order as for the USB monitor: start_flasher skips a busy slot, so the slot is emptied
// first.
asio::awaitable<void> WorkerManager::restart_flasher(StartFlashWorkerPayload payload) {
  co_await stop_flasher();
  co_await start_flasher(std::move(payload));
}

asio::awaitable<void> WorkerManager::stop_flasher() { co_await stop_slot(Slot::flasher_task, STOP_TIMEOUT); }

asio::awaitable<void> WorkerManager::start_sticker_printer(StartStickerPrinterPayload payload) {
  if (is_running(Slot::sticker_printer_task)) {
    log::warn(TARGET,
              "Printer already running, skipping start. Call `restart_sticker_printer_thread` to stop and start "
              "again.");
    co_return;
  }
  spawn_into(Slot::sticker_printer_task, state_->spawners.sticker_printer, std::move(payload), "Sticker printer");
}

asio::awaitable<void> WorkerManager::restart_sticker_printer_thread(StartStickerPrinterPayload payload) {
  co_await stop_slot(Slot::sticker_printer_task, STOP_TIMEOUT);
  co_await start_sticker_printer(std::move(payload));
}

// A second start is only logged, and the running update continues with its original payload and
// caller.
asio::awaitable<void> WorkerManager::start_updater(StartAppUpdatePayload payload, std::optional<Caller> caller) {
  if (is_running(Slot::updater_task)) {
    log::warn(TARGET, "Updater already running, skipping start.");
    co_return;
  }
  spawn_into(Slot::updater_task, for_caller(state_->spawners.updater, std::move(caller)), std::move(payload), "Updater");
}

// Unlike the updater, a refused start is reported over the bus as an error response, and the
// command itself still succeeds.
asio::awaitable<void> WorkerManager::start_kelvo_flasher(StartKelvoFlashPayload payload,
                                                         std::optional<Caller> caller) {
  if (is_running(Slot::kelvo_flasher_task)) {
    // A failed emission of the manager's own refusals is ignored.
    const ErrorResponse refusal{"kelvo_flasher", "Kelvo flasher already running",
                                "Wait for the current flash to finish or cancel it.", std::nullopt};
    (void)co_await state_->dbus_handle.emit_error(refusal);
    co_return;
  }
  spawn_into(Slot::kelvo_flasher_task, for_caller(state_->spawners.kelvo_flasher, std::move(caller)),
             std::move(payload), "Kelvo flasher");
}

asio::awaitable<void> WorkerManager::stop_kelvo_flasher() { co_await stop_slot(Slot::kelvo_flasher_task, STOP_TIMEOUT); }

// Only a refresh is refused during a flash. With refresh false and the farm running, the condition
// fails and the scan goes ahead.
asio::awaitable<void> WorkerManager::start_nvme_scan(bool refresh) {
  if (refresh && is_running(Slot::nvme_farm_task)) {
    std::string message = "Cannot scan while a flash is running.";
    std::string action = "Wait for the current flash to finish, or stop it first.";
    co_await emit_nvme_error(std::move(message), std::move(action));
    co_return;
  }
  // A new scan replaces an earlier one instead of being refused, so the slot is emptied before the
  // spawn.
  co_await stop_slot(Slot::nvme_scan_task, STOP_TIMEOUT);
  spawn_into(Slot::nvme_scan_task, state_->spawners.nvme_scan, refresh, "NVMe scan");
}

asio::awaitable<void> WorkerManager::start_nvme_farm(StartNvmeFarmPayload payload) {
  if (is_running(Slot::nvme_farm_task)) {
    std::string message = "NVMe flash already running.";
    std::string action = "Wait for it to finish or stop it first.";
    co_await emit_nvme_error(std::move(message), std::move(action));
    co_return;
  }
  spawn_into(Slot::nvme_farm_task, state_->spawners.nvme_farm, std::move(payload), "NVMe farm");
}

// The farm is stopped with its own timeout constant, here and in stop_all_workers alike.
asio::awaitable<void> WorkerManager::stop_nvme_farm() { co_await stop_slot(Slot::nvme_farm_task, NVME_STOP_TIMEOUT); }

// The stops run one after another, so their waiting times add up. The updater and NVMe scan slots
// are not part of this sequence.
asio::awaitable<void> WorkerManager::stop_all_workers() {
  co_await stop_slot(Slot::flasher_task, STOP_TIMEOUT);
  co_await stop_slot(Slot::kelvo_flasher_task, STOP_TIMEOUT);
  co_await stop_slot(Slot::nvme_farm_task, NVME_STOP_TIMEOUT);
  co_await stop_slot(Slot::sticker_printer_task, STOP_TIMEOUT);
  co_await stop_slot(Slot::usb_monitor_task, STOP_TIMEOUT);
  log::info(TARGET, "All background workers stopped");
}

// Shared by the refusals of scan and farm, so both carry the source "nvme_farm". The emission's
// result is discarded and cannot fail the command.
asio::awaitable<void> WorkerManager::emit_nvme_error(std::string message, std::string action) {
  const ErrorResponse error{"nvme_farm", std::move(message), std::move(action), std::nullopt};
  (void)co_await state_->dbus_handle.emit_error(error);
}

}  // namespace maelo
