// ExecuteCommand round trips against Peer.Ping on the same daemon, from one
// client, interleaved in one run; and the daemon's idle resident memory.
//   cmake --build <build> --target maelo_daemon_bench && <build>/maelo_daemon/maelo_daemon_bench
// Build without sanitizers for figures that mean anything.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  maelo::test::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "bus: %s\n", bus.start_error().c_str());
    return 1;
  }
  maelo::test::DaemonOptions opts;
  opts.maelo_log = "warn";  // the bench measures the bus path, not the terminal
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
  std::vector<double> exec_us, ping_us;
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    auto r = (*client)->call_method(name, "/ai/zorvik/flashworker", "ai.zorvik.flashworker.FlashInterface",
                                    "ExecuteCommand", cmd, timeout);
    auto b = std::chrono::steady_clock::now();
    auto p = (*client)->ping(name, timeout);
    auto c = std::chrono::steady_clock::now();
    if (!r || !p) {
      std::fprintf(stderr, "call failed\n");
      return 1;
    }
    exec_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    ping_us.push_back(std::chrono::duration<double, std::micro>(c - b).count());
  }
  double e = median(exec_us), p = median(ping_us);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("ExecuteCommand: median %.1f us (%.0f/s)\n", e, 1e6 / e);
  std::printf("Peer.Ping:      median %.1f us (%.0f/s)\n", p, 1e6 / p);
  std::printf("ratio ExecuteCommand/Ping rate: %.2f (goal >= 0.8)\n", p / e);
  std::printf("idle RSS: %ld KiB at start, %ld KiB after %d rounds (goal <= 10240)\n", idle_rss,
              rss_kib(daemon.pid()), rounds);
  return 0;
}
