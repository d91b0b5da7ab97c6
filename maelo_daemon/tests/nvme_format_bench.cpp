// Timing of one format job over N fake drives whose script sleeps T = 3 s:
// wall time against T + 0.5 s + 20 ms per drive, and this process's CPU
// (the script processes are not counted). Not a test: run it by hand,
//   nvme_format_bench [N...]
// on a quiet machine, since the scripts' interpreter start-up is part of it.
#include <sys/resource.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>
#include "nvme_fixture.hpp"
#include "workers/nvme_farm.hpp"
using namespace maelo;
static double cpu_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
int main(int argc, char** argv) {
  std::vector<int> ns;
  for (int i = 1; i < argc; ++i) ns.push_back(atoi(argv[i]));
  if (ns.empty()) ns = {1, 4, 16, 32};
  setenv("NVME_FAKE_SECONDS", "3", 1);
  for (int n : ns) {
    test::DockTree dock;
    dock.env.push_back({"MAELO_NVME_SCRIPT_DIR", MAELO_SOURCE_DIR "/maelo_daemon/tests/fixtures/nvme"});
    if (getenv("BENCH_WITH_SH")) {
      // The same job with a shell stand-in, to tell the daemon's share from the interpreter's start-up.
      test::write_file(dock.root() / "sh/format-nvme.py", "echo writing; sleep 3; echo \"OK serial=x in 3.00s\"\n");
      dock.env.back().second = (dock.root() / "sh").string();
      dock.paths.interpreter = "/bin/sh";
    }
    dock.add_board(false, "orin");
    for (int i = 0; i < n; ++i)
      dock.add_drive(
          {.name = "nvme" + std::to_string(i) + "n1", .by_path = "pci-" + std::to_string(1000 + i) + "-slow"});
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    auto sink = std::make_shared<test::RecordingSink>();
    double c0 = cpu_self();
    auto t0 = std::chrono::steady_clock::now();
    auto h = NvmeFarmWorker::spawn_flash(io.get_executor(), DbusHandle(sink), {"orin", false, {}}, dock.paths);
    while (!h.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_self() - c0;
    int ok = 0;
    for (auto& e : sink->events())
      if (e.type == "nvme_farm_progress" && e.payload.find("\"ok\"") != std::string::npos) ++ok;
    std::printf("N=%2d wall=%.3fs goal<=%.3fs cpu=%.3fs (%.2f%% of one core) ok=%d\n", n, wall, 3.5 + 0.02 * n, cpu,
                100 * cpu / wall, ok);
    guard.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
}
