// maelo_daemon: the station's root service. No arguments, no configuration
// file; MAELO_LOG and NO_COLOR shape the log.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "runtime/log.hpp"

int main() {
  namespace asio = boost::asio;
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
  maelo::log::init_from_environment();
  auto started = maelo::daemon::run(runtime->get_executor(), maelo::production_spawners());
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
