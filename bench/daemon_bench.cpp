// ExecuteCommand round trips against Peer.Ping on the same daemon, from one
// client, interleaved in alternating rounds of one run: the ratio of rates
// per round as min/median/max; and the daemon's idle resident memory.
//   cmake --build <build> --target maelo_daemon_bench && <build>/maelo_daemon/maelo_daemon_bench [rounds=9] [calls=1000]
// MAELO_BENCH_DAEMON=PATH runs another build of the daemon.
// Build without sanitizers for figures that mean anything.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.hpp"

namespace {

double median(std::vector<double> t) {
  std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
  return t[t.size() / 2];
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  maelo::test::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "bus: %s\n", bus.start_error().c_str());
    return 1;
  }
  maelo::test::DaemonOptions opts;
  opts.maelo_log = "warn";  // the bench measures the bus path, not the terminal
  // Another build of the daemon, to compare.
  if (const char* binary = std::getenv("MAELO_BENCH_DAEMON")) opts.binary = binary;
  maelo::test::DaemonProcess daemon(bus, opts);
  if (!daemon.wait_ready()) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle_rss = rss_kib(daemon.pid());

  auto client = bus.connect();
  if (!client) return 1;
  const std::string name = "ai.zorvik.flashworker";
  const std::string cmd = R"({"command_type":"nvme_farm_stop","payload":"{}"})";
  auto timeout = maelo::bus::Timeout::after(std::chrono::seconds(10));
  // Rounds of `calls` pairs, each pair one ExecuteCommand then one Ping (the
  // order swaps each round); a round's ratio is Ping's median time over
  // ExecuteCommand's, i.e. ExecuteCommand's rate over Ping's.
  std::vector<double> ratios, exec_medians, ping_medians;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> exec_us, ping_us;
    for (int i = 0; i < calls; ++i) {
      for (int k = 0; k < 2; ++k) {
        const bool exec = (round + k) % 2 == 0;
        auto a = std::chrono::steady_clock::now();
        bool ok = exec ? static_cast<bool>((*client)->call_method(name, "/ai/zorvik/flashworker",
                                                                  "ai.zorvik.flashworker.FlashInterface",
                                                                  "ExecuteCommand", cmd, timeout))
                       : static_cast<bool>((*client)->ping(name, timeout));
        auto b = std::chrono::steady_clock::now();
        if (!ok) {
          std::fprintf(stderr, "call failed\n");
          return 1;
        }
        (exec ? exec_us : ping_us).push_back(std::chrono::duration<double, std::micro>(b - a).count());
      }
    }
    const double e = median(exec_us), p = median(ping_us);
    exec_medians.push_back(e);
    ping_medians.push_back(p);
    ratios.push_back(p / e);
    std::printf("  round %d: ExecuteCommand %.1f us, Ping %.1f us, ratio %.3f\n", round + 1, e, p, p / e);
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f / %.3f / %.3f", v.front(), v[v.size() / 2], v.back());
    return std::string(buf);
  };
  std::printf("%d rounds of %d calls each (min / median / max):\n", rounds, calls);
  std::printf("ExecuteCommand median: %s us\n", spread(exec_medians).c_str());
  std::printf("Peer.Ping median:      %s us\n", spread(ping_medians).c_str());
  std::printf("ratio ExecuteCommand/Ping rate: %s (goal >= 0.9)\n", spread(ratios).c_str());
  std::printf("idle RSS: %ld KiB at start, %ld KiB after %d calls (goal <= 10240)\n", idle_rss,
              rss_kib(daemon.pid()), rounds * calls);
  return 0;
}
