#pragma once
// The daemon's main sequence and its command loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "dbus/dbus.hpp"
#include "flash_client/result.hpp"
#include "runtime/command_queue.hpp"
#include "workers/worker_manager.hpp"

namespace maelo::daemon {

// Takes commands in arrival order and runs each to its end before the next.
boost::asio::awaitable<void> run_command_loop(CommandReceiver receiver, WorkerManager manager);

// Same, with any handler in the manager's place (tests hold a command to fill the queue).
using CommandHandler = std::function<boost::asio::awaitable<Result<void>>(QueuedCommand)>;
boost::asio::awaitable<void> run_command_loop(CommandReceiver receiver, CommandHandler handler);

// Starts the command loop as a task on a strand of its own, as the daemon runs it.
void start_command_loop(boost::asio::any_io_executor ex, CommandReceiver receiver, CommandHandler handler);

// Steps from the queue to the command loop. Returns only when the bus set-up
// fails; otherwise the caller's runtime keeps every task alive.
Result<void> run(boost::asio::any_io_executor ex, WorkerSpawners spawners, DBus::Opener open = {});

// The process around run(): builds the multi-threaded runtime, installs
// logging from the environment and serves until a signal ends the process.
// A failed bus set-up prints "Error: " and the error and exits with status 1;
// so does a lost bus connection later (the service manager then restarts it).
int serve(WorkerSpawners spawners);

}  // namespace maelo::daemon
