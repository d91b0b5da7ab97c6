#include "daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/log.hpp"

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
  CommandHandler handler = [manager](DaemonCommand c) mutable { return manager.handle_command(std::move(c)); };
  co_await run_command_loop(std::move(receiver), std::move(handler));
}

Result<void> run(asio::any_io_executor ex, WorkerSpawners spawners, DBus::Opener open) {
  log::info(TARGET, "Starting flash worker");
  auto [sender, receiver] = CommandQueue::create(ex, COMMAND_QUEUE_CAPACITY);
  auto handle = make_dbus_handle(ex, std::move(sender), std::move(open));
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
  asio::co_spawn(ex, announce(*handle), [done](std::exception_ptr) { done->set_value(); });
  fut.wait();

  WorkerManager manager(ex, *handle, std::move(spawners));
  asio::co_spawn(ex, run_command_loop(std::move(receiver), manager), asio::detached);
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
