#include "daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace maelo::daemon {

namespace asio = boost::asio;

namespace {
constexpr std::string_view TARGET = "maelo_daemon::daemon";
}

asio::awaitable<void> run_command_loop(CommandReceiver receiver, CommandHandler handler) {
  for (;;) {
    auto command = co_await receiver.receive();
    if (!command) break;
    Result<void> result;
    try {
      result = co_await handler(std::move(*command));
    } catch (const std::exception& e) {
      // One bad command must not end the loop of a root service.
      result = fail(e.what());
    }
    if (!result) log::error(TARGET, "Failed to handle command: {}", result.error().message);
  }
  log::info(TARGET, "Command handler shutting down");
}

asio::awaitable<void> run_command_loop(CommandReceiver receiver, WorkerManager manager) {
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  CommandHandler handler = [manager](QueuedCommand c) mutable {
    return manager.handle_command(std::move(c.command), std::move(c.caller));
  };
  co_await run_command_loop(std::move(receiver), std::move(handler));
}

void start_command_loop(asio::any_io_executor ex, CommandReceiver receiver, CommandHandler handler) {
  spawn_task(ex, run_command_loop(std::move(receiver), std::move(handler)), asio::detached);
}

namespace {

// Without the bus the daemon can neither be reached nor report: it ends with
// an error, so that the service manager starts it anew.
[[noreturn]] void bus_lost() {
  log::error(TARGET, "Lost the connection to the bus");
  std::fprintf(stderr, "Error: lost the connection to the bus\n");
  std::fflush(stderr);
  std::_Exit(1);
}

// The daemon's runtime directory: the service manager's, else /run/maelo_daemon.
std::filesystem::path runtime_directory() {
  const char* given = std::getenv("RUNTIME_DIRECTORY");
  if (given && *given) {
    std::string_view dirs(given);
    return std::filesystem::path(std::string(dirs.substr(0, dirs.find(':'))));
  }
  return "/run/maelo_daemon";
}

// Under the service manager a killed daemon's jobs go with its control group;
// outside it their direct children get the parent-death signal, and what they
// started is ended here, from the process groups the killed instance recorded.
void take_over_job_records() {
  const auto dir = runtime_directory();
  for (pid_t group : platform::end_recorded_process_groups(dir))
    log::warn(TARGET, "Ended process group {} left running by an earlier instance", group);
  if (auto recorded = platform::record_process_groups(dir); !recorded)
    log::warn(TARGET, "Job processes are not recorded for a later instance: {}", recorded.error().message);
}

}  // namespace

Result<void> run(asio::any_io_executor ex, WorkerSpawners spawners, DBus::Opener open) {
  log::info(TARGET, "Starting flash worker");
  auto [sender, receiver] = CommandQueue::create(ex, COMMAND_QUEUE_CAPACITY);
  auto handle = make_dbus_handle(ex, std::move(sender), DBus::Options{.open = std::move(open), .on_lost = [] { bus_lost(); }});
  if (!handle) return std::unexpected(handle.error());

  // Announce. A failed emission changes nothing here.
  auto announce = [](DbusHandle dbus) -> asio::awaitable<void> {
    std::string ready_type(event_type::daemon_ready);
    std::string ready_payload = "{}";
    (void)co_await dbus.emit_event(std::move(ready_type), std::move(ready_payload));
    const ErrorResponse notice{"usb_monitor", "USB monitor failed. Auto Restarting.", std::nullopt, std::nullopt};
    (void)co_await dbus.emit_error(notice);
  };
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  spawn_task(ex, announce(*handle), [done](std::exception_ptr) { done->set_value(); });
  fut.wait();

  // Before the first command, so that nothing a job of this instance makes is taken for a leftover.
  if (auto start_up = std::exchange(spawners.start_up, {})) {
    auto cleared = std::make_shared<std::promise<void>>();
    auto cleared_fut = cleared->get_future();
    spawn_task(ex, start_up(), [cleared](std::exception_ptr) { cleared->set_value(); });
    cleared_fut.wait();
  }

  WorkerManager manager(ex, *handle, std::move(spawners));
  spawn_task(ex, run_command_loop(std::move(receiver), std::move(manager)), asio::detached);
  return {};
}

int serve(WorkerSpawners spawners) {
  std::optional<asio::io_context> runtime;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  try {
    runtime.emplace();
    work.emplace(runtime->get_executor());
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { runtime->run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  log::init_from_environment();
  take_over_job_records();
  auto started = run(runtime->get_executor(), std::move(spawners));
  if (!started) {
    std::fprintf(stderr, "Error: %s\n", started.error().message.c_str());
    std::fflush(stderr);
    // Nothing else is running that needs a clean end.
    std::_Exit(1);
  }
  // Serve until a signal ends the process.
  runtime->run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace maelo::daemon
