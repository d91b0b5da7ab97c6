// Flash error rules against `grep -Eci` with the same nine patterns, on
// generated flash logs of 2, 8 and 32 MiB (long carriage-return progress
// lines, short tool lines), in alternating rounds of one run:
//   - "every trigger": every rule's trigger somewhere, the first rule's last,
//     so the first rule searches the whole log before it decides;
//   - "no verdict": near misses of every rule and no match, so all nine rules
//     search the whole log.
// For each log it prints the diagnosis's wall and CPU time, grep's (a process
// of its own, so its start is in its figure), and the ratio ours / grep of
// each round as min/median/max (below 1: faster than grep). Also one 20-line
// tail. Nothing is asserted.
//   cmake -S bench -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target flash_rules_bench && build/bench/flash_rules_bench [rounds [MiB...]]
// `build/bench/flash_rules_bench --write DIR` writes the two 2 MiB logs, for a run
// under `valgrind --tool=callgrind` beside grep's (`--parse FILE` diagnoses one).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "workers/flash_errors.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The rules' patterns as grep's extended syntax takes them ("\d" is not one of its classes).
const std::vector<std::string> GREP_PATTERNS{
    "no.*tegra.*device.*found|no device found in recovery mode",
    "error:\\s*return value\\s+([0-9]+)",
    "timeout.*waiting.*device|ERROR:.*timeout",
    "failed to get device|failed to open device",
    "no such file or directory.*\\.img|cannot find.*\\.img",
    "bct.*not found|failed to read.*bct|bct.*error",
    "failed to download|download.*failed",
    "permission denied",
    "network.*usb0.*failed|cannot.*usb0",
};

std::string progress_line(int partition, std::size_t bytes) {
  std::string s = "[   4.2" + std::to_string(partition) + " ] Writing partition APP_" + std::to_string(partition) + ":";
  for (std::size_t done = 0; s.size() < bytes; done += 4096)
    s += "\r[ " + std::to_string(done * 100 / (bytes * 8)) + "%] " + std::to_string(done) + "/" +
         std::to_string(bytes * 8) + " bytes sent";
  return s + "\r\n";
}

const char* TOOL_LINES[] = {
    "[   0.0123 ] tegrarcm_v2 --chip 0x23 0 --uid --download bct_br br_bct_BR.bct --download mb1 "
    "mb1_t234_prod_aligned_sigheader.bin.encrypt\n",
    "[   0.1047 ] BR_CID: 0x80012344705DD0C4000000000F0180C0\n",
    "[   0.2011 ] Sending bct_br\n",
    "[   0.3302 ] Sending mb1 to the target, 253440 bytes\n",
    "[   1.0210 ] Boot Rom communication completed\n",
    "[   2.0004 ] Waiting for target to boot-up...\n",
    "[   3.0480 ] tegradevflash_v2 --pt flash.xml.bin --create\n",
    "[   4.0007 ] Writing partition A_mb1 with mb1_t234_prod_aligned_sigheader.bin.encrypt [ 253440 bytes ]\n",
    "[   5.1000 ] Coldbooting the device\n",
};

// About `bytes` of log: tool lines with a long progress line every so often,
// `extra` lines spread evenly through it, and `last` at its end.
std::string make_log(std::size_t bytes, const std::vector<std::string>& extra, const std::string& last) {
  std::string log;
  std::size_t next_extra = 0;
  int line = 0;
  while (log.size() < bytes) {
    if (line % 400 == 399) log += progress_line(line / 400, 96 * 1024);
    else log += TOOL_LINES[line % std::size(TOOL_LINES)];
    ++line;
    while (next_extra < extra.size() && log.size() >= (next_extra + 1) * bytes / (extra.size() + 1))
      log += extra[next_extra++];
  }
  while (next_extra < extra.size()) log += extra[next_extra++];
  return log + last;
}

struct Log {
  std::string name;
  std::string text;
  std::string expected;
};

std::vector<Log> make_logs(std::size_t bytes) {
  // Later rules first: the first rule's trigger ends the log.
  const std::vector<std::string> triggers{
      "[  30.1 ] cannot bring up usb0\n",
      "[  31.2 ] open /dev/bus/usb/001/004: Permission denied\n",
      "[  32.3 ] Failed to download mb2\n",
      "[  33.4 ] Error: BCT file not found\n",
      "[  34.5 ] cannot find system.img\n",
      "[  35.6 ] Failed to open device\n",
      "[  36.7 ] timeout while waiting for device\n",
      "[  37.8 ] ERROR: Return value 8\n",
  };
  const std::vector<std::string> near_misses{
      "[  40.1 ] device found, no tegra probe\n",       "[  40.2 ] error: status return value\n",
      "[  40.3 ] waiting: timeout\n",                   "[  40.4 ] failed to get the device list\n",
      "[  40.5 ] No such file or directory: boot0img\n", "[  40.6 ] not found: bct_br\n",
      "[  40.7 ] failed=0 after download\n",        "[  40.8 ] permission: denied\n",
      "[  40.9 ] usb0: network link failed\n",
  };
  return {Log{"every trigger", make_log(bytes, triggers, "[  38.9 ] Error: No Tegra device found\n"), "Device not found in recovery mode"},
          Log{"no verdict", make_log(bytes, near_misses, "[  41.0 ] flash ended\n"), "Flash script failed"}};
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

Sample run_ours(const std::string& text, std::string* title) {
  const double c0 = thread_cpu_seconds();
  const auto t0 = Clock::now();
  auto verdict = maelo::parse_flash_error(text);
  const auto t1 = Clock::now();
  const double c1 = thread_cpu_seconds();
  *title = verdict.title;
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

Sample run_grep(const std::string& file) {
  std::vector<std::string> args{"grep", "-Eci"};
  for (const auto& p : GREP_PATTERNS) {
    args.push_back("-e");
    args.push_back(p);
  }
  args.push_back(file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("grep");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {std::chrono::duration<double>(t1 - t0).count(), secs(usage.ru_utime) + secs(usage.ru_stime)};
}

std::string spread(std::vector<double> v, double scale, const char* unit) {
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.3g / %.3g / %.3g %s", v.front() * scale, v[v.size() / 2] * scale,
                v.back() * scale, unit);
  return buf;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--parse") {
    std::printf("%s\n", maelo::parse_flash_error(read_file(argv[2])).title.c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--write") {
    auto logs = make_logs(2u << 20);
    for (const auto& log : logs) {
      std::string path = std::string(argv[2]) + "/" + (log.name == "no verdict" ? "no-verdict.log" : "every-trigger.log");
      std::ofstream(path, std::ios::binary) << log.text;
      std::printf("%s\n", path.c_str());
    }
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::vector<std::size_t> sizes_mib;
  for (int i = 2; i < argc; ++i) sizes_mib.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mib.empty()) sizes_mib = {2, 8, 32};
  std::vector<Log> logs;
  for (std::size_t mib : sizes_mib)
    for (auto& log : make_logs(mib << 20)) {
      log.name += ", " + std::to_string(mib) + " MiB";
      logs.push_back(std::move(log));
    }

  char dir[] = "/tmp/flash-rules-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("mkdtemp");
    return 1;
  }
  int status = 0;
  for (const auto& log : logs) {
    const std::string file = std::string(dir) + "/flash.log";
    std::ofstream(file, std::ios::binary) << log.text;
    std::string title;
    run_ours(log.text, &title);  // the patterns compile on first use
    if (title != log.expected) {
      std::fprintf(stderr, "%s: verdict \"%s\", expected \"%s\"\n", log.name.c_str(), title.c_str(),
                   log.expected.c_str());
      status = 1;
    }
    std::vector<double> ours_wall, ours_cpu, grep_wall, grep_cpu, ratio_wall, ratio_cpu;
    for (int i = 0; i < rounds; ++i) {
      Sample ours, grep;
      if (i % 2 == 0) {
        ours = run_ours(log.text, &title);
        grep = run_grep(file);
      } else {
        grep = run_grep(file);
        ours = run_ours(log.text, &title);
      }
      ours_wall.push_back(ours.wall);
      ours_cpu.push_back(ours.cpu);
      grep_wall.push_back(grep.wall);
      grep_cpu.push_back(grep.cpu);
      ratio_wall.push_back(ours.wall / grep.wall);
      ratio_cpu.push_back(ours.cpu / std::max(grep.cpu, 1e-6));
    }
    std::printf("%s (%.2f MiB, verdict \"%s\"), %d alternating rounds, min / median / max:\n", log.name.c_str(),
                static_cast<double>(log.text.size()) / (1 << 20), title.c_str(), rounds);
    std::printf("  diagnosis    wall %s, cpu %s\n", spread(ours_wall, 1e3, "ms").c_str(),
                spread(ours_cpu, 1e3, "ms").c_str());
    std::printf("  grep -Eci    wall %s, cpu %s\n", spread(grep_wall, 1e3, "ms").c_str(),
                spread(grep_cpu, 1e3, "ms").c_str());
    std::printf("  ours / grep  wall %s, cpu %s\n", spread(ratio_wall, 1, "x").c_str(),
                spread(ratio_cpu, 1, "x").c_str());
    ::unlink(file.c_str());
  }
  ::rmdir(dir);

  std::string tail;
  for (int i = 0; i < 20; ++i) tail += "[ " + std::to_string(i) + ".5 ] Sending bct_mb1 to the device now\n";
  std::vector<double> tail_s;
  for (int i = 0; i < 1000; ++i) {
    const auto t0 = Clock::now();
    auto verdict = maelo::parse_flash_error(tail);
    tail_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (verdict.title.empty()) return 1;
  }
  std::printf("20-line tail, no verdict: %s\n", spread(tail_s, 1e6, "us").c_str());
  return status;
}
