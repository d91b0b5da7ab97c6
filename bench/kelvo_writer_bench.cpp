// Kelvo image writer against the device's own limit, on the same loop device
// over a file on disk (this tree's build folder), with the same durability:
// `dd bs=4M oflag=direct conv=fsync` and `fio --rw=write --direct=1
// --end_fsync=1` at 4M/qd1, 4M/qd8 and 1M/qd16 (io_uring, else libaio; fio's
// own job time), in rotating rounds of one run (the backing file is synced
// between runs, untimed, so no run inherits another's dirty data). Prints
// each tool's throughput and the ratio writer / dd and writer / the fastest
// fio job of the same round as min/median/max, the gap between the last
// progress event and the end event, progress events per second, the peak
// resident memory of a copy and the voluntary context switches of the
// writer's threads per GiB, and checks the device's bytes after a copy.
// Needs root and a free loop device; says so when fio is missing.
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/rel --target kelvo_writer_bench
//   build/rel/maelo_daemon/kelvo_writer_bench [MiB=1024] [rounds=7] [--loop-direct-io] [--writers=N] [--window=MiB]
// With --loop-direct-io the loop device writes its backing file directly, as
// a real drive takes writes: a write it accepted is on the disk.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/event_sink.hpp"
#include "runtime/log.hpp"
#include "workers/kelvo_flasher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stamped {
  std::string type;
  Clock::time_point at;
};

// Stands in for the bus: notes each event and when it was handed over.
class TimingSink : public maelo::EventSink {
 public:
  boost::asio::awaitable<maelo::Result<void>> emit(std::string event_type, std::string) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::move(event_type), Clock::now()});
    }
    co_return maelo::Result<void>{};
  }
  std::vector<Stamped> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Stamped> events_;
};

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Peak resident set since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct WriterRound {
  double seconds = 0;
  double last_progress_to_done = -1;  // seconds; -1 when no progress event came
  std::size_t progress_events = 0;
  long peak_rss_kib = 0;
  long voluntary_switches = 0;  // of the whole process during the copy
  bool ok = false;
};

long voluntary_switches(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_nvcsw;
}

WriterRound run_writer(const std::string& image, const maelo::KelvoPaths& paths,
                       const maelo::platform::ImageCopy::Options& options) {
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::thread thread([&] { runtime.run(); });
  auto sink = std::make_shared<TimingSink>();
  reset_peak_rss();
  const long switches0 = voluntary_switches(RUSAGE_SELF);
  const long polls0 = voluntary_switches(RUSAGE_THREAD);
  const auto t0 = Clock::now();
  auto handle = maelo::KelvoFlashWorker::spawn(runtime.get_executor(), maelo::DbusHandle(sink),
                                               {image, "/dev/sdz"}, maelo::Caller{0, {0}}, paths, options);
  while (!handle.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  WriterRound r;
  r.peak_rss_kib = peak_rss_kib();
  // Less this polling thread's own sleeps.
  r.voluntary_switches =
      voluntary_switches(RUSAGE_SELF) - switches0 - (voluntary_switches(RUSAGE_THREAD) - polls0);
  work.reset();
  runtime.stop();
  thread.join();
  auto events = sink->take();
  if (events.empty() || events.back().type != "kelvo_flash_event") return r;
  r.ok = true;
  r.seconds = std::chrono::duration<double>(events.back().at - t0).count();
  Clock::time_point last_progress{};
  for (const auto& e : events)
    if (e.type == "kelvo_flash_progress") {
      ++r.progress_events;
      last_progress = e.at;
    }
  if (r.progress_events) r.last_progress_to_done = std::chrono::duration<double>(events.back().at - last_progress).count();
  return r;
}

double run_dd(const std::string& image, const std::string& target, const std::string& flags) {
  const std::string cmd = "dd if='" + image + "' of='" + target + "' bs=4M " + flags + " status=none";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct FioJob {
  const char* label;
  const char* bs;
  int depth;
};
constexpr FioJob FIO_JOBS[] = {{"fio 4M/qd1 ", "4M", 1}, {"fio 4M/qd8 ", "4M", 8}, {"fio 1M/qd16", "1M", 16}};

// fio's own job time in seconds for writing `bytes` onto the target, or -1.
double run_fio(const std::string& engine, const FioJob& job, const std::string& target, std::size_t bytes) {
  const std::string cmd = "fio --name=w --filename='" + target + "' --rw=write --direct=1 --end_fsync=1 --bs=" +
                          job.bs + " --iodepth=" + std::to_string(job.depth) + " --ioengine=" + engine +
                          " --size=" + std::to_string(bytes) + " --output-format=terse --terse-version=3 2>/dev/null";
  // Terse version 3: field 5 is the error, fields 47 and 50 the bytes (KiB) and milliseconds of the writes.
  std::vector<std::string> fields;
  std::stringstream line(run_capture(cmd));
  for (std::string f; std::getline(line, f, ';');) fields.push_back(f);
  if (fields.size() < 50 || fields[4] != "0") return -1;
  const double kib = std::strtod(fields[46].c_str(), nullptr);
  const double ms = std::strtod(fields[49].c_str(), nullptr);
  if (kib * 1024 < static_cast<double>(bytes) || ms <= 0) return -1;
  return ms / 1000;
}

void sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string spread(std::vector<double> v, const char* format) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  char buf[160];
  std::snprintf(buf, sizeof buf, format, v.front(), v[v.size() / 2], v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool loop_direct = std::erase(args, "--loop-direct-io") > 0;
  maelo::platform::ImageCopy::Options options;
  for (auto it = args.begin(); it != args.end();)
    if (it->rfind("--writers=", 0) == 0) {
      options.writers = std::strtoull(it->c_str() + 10, nullptr, 10);
      it = args.erase(it);
    } else if (it->rfind("--window=", 0) == 0) {
      // MiB; the unflushed bound stays two windows.
      options.window = std::strtoull(it->c_str() + 9, nullptr, 10) << 20;
      options.unsynced_max = 2 * options.window;
      it = args.erase(it);
    } else {
      ++it;
    }
  const std::size_t mib = args.size() > 0 ? std::strtoull(args[0].c_str(), nullptr, 10) : 1024;
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 7;
  const std::size_t size = mib << 20;
  maelo::log::init(maelo::log::Filter{{{"", maelo::log::Level::warn}}}, false);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (losetup)\n");
    return 1;
  }

  // On the disk under this build folder, not on tmpfs.
  std::string tmpl = (fs::canonical("/proc/self/exe").parent_path() / "kelvo-writer-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    std::string loop;
    ~Cleanup() {
      if (!loop.empty()) std::system(("losetup -d " + loop).c_str());
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir, ""};

  const fs::path cache = dir / "home/op/.cache/maelo";
  fs::create_directories(cache);
  const std::string image = (cache / "bench.iso").string();
  {
    std::ofstream out(image, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block((4u << 20) / 8);
    for (std::size_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(block.size() * 8, size - done)));
    }
  }
  sync_file(image);
  const fs::path backing = dir / "disk.img";
  {
    // Allocated and written once, so no run pays for the file system's allocation.
    std::ofstream(backing).flush();
    fs::resize_file(backing, size + (64u << 20));
  }

  std::string loop = run_capture(std::string("losetup -f --show ") + (loop_direct ? "--direct-io=on " : "") + "'" +
                                 backing.string() + "' 2>/dev/null");
  struct stat st {};
  if (loop.empty() || ::stat(loop.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    std::fprintf(stderr, "no loop device\n");
    return 1;
  }
  cleanup.loop = loop;
  const std::string dio = run_capture("losetup -n -O DIO " + loop);

  // The writer reaches the target as /dev/sdz of a fixture tree.
  fs::create_directories(dir / "dev");
  fs::create_symlink(loop, dir / "dev/sdz");
  fs::create_directories(dir / "sys/block/sdz");
  std::ofstream(dir / "sys/block/sdz/removable") << "1\n";
  fs::create_directories(dir / "sys/dev/block");
  std::ofstream(dir / "mounts").flush();
  const maelo::KelvoPaths paths{(dir / "sys/block").string(), (dir / "sys/dev/block").string(),
                                (dir / "mounts").string(),   (dir / "dev").string(),
                                dir.string(),                "/bin/true"};

  // Direct, like every timed run: a write through the loop device's page
  // cache would leave it filled, and the first direct run would pay for
  // dropping it.
  if (run_dd(image, loop, "oflag=direct conv=fsync") < 0) {
    std::fprintf(stderr, "dd failed\n");
    return 1;
  }
  sync_file(backing);

  // fio: io_uring where it runs, else libaio; none when fio is missing.
  std::string engine;
  if (run_capture("command -v fio").empty()) {
    std::printf("fio is missing (Debian package fio): only dd is compared\n");
  } else {
    for (const char* e : {"io_uring", "libaio"})
      if (run_fio(e, FIO_JOBS[0], loop, 16u << 20) > 0) {
        engine = e;
        break;
      }
    if (engine.empty()) std::printf("fio runs neither io_uring nor libaio here: only dd is compared\n");
    sync_file(backing);
  }
  const int tools = engine.empty() ? 2 : 2 + static_cast<int>(std::size(FIO_JOBS));

  std::vector<double> ours_s, durable_s, vs_durable, vs_fio, gaps, rates, switches;
  std::vector<std::vector<double>> fio_s(std::size(FIO_JOBS));
  std::size_t max_events = 0;
  long peak = 0;
  for (int i = 0; i < rounds; ++i) {
    double df = 0;
    std::vector<double> fio(std::size(FIO_JOBS), 0);
    WriterRound w;
    // The order rotates, so no tool always runs first or after the same one.
    for (int k = 0; k < tools; ++k) {
      const int tool = (i + k) % tools;
      if (tool == 0) w = run_writer(image, paths, options);
      else if (tool == 1) df = run_dd(image, loop, "oflag=direct conv=fsync");
      else fio[tool - 2] = run_fio(engine, FIO_JOBS[tool - 2], loop, size);
      sync_file(backing);
    }
    if (df < 0) {
      std::fprintf(stderr, "dd failed\n");
      return 1;
    }
    if (!w.ok) {
      std::fprintf(stderr, "the writer did not finish with its end event\n");
      return 1;
    }
    ours_s.push_back(w.seconds);
    durable_s.push_back(df);
    vs_durable.push_back(df / w.seconds);
    std::printf("  round %d: writer %.3f s, dd oflag=direct conv=fsync %.3f s", i + 1, w.seconds, df);
    if (!engine.empty()) {
      double fastest = 1e9;
      for (std::size_t j = 0; j < fio.size(); ++j) {
        if (fio[j] < 0) {
          std::fprintf(stderr, "\nfio failed\n");
          return 1;
        }
        fio_s[j].push_back(fio[j]);
        fastest = std::min(fastest, fio[j]);
        std::printf(", %s %.3f s", FIO_JOBS[j].label, fio[j]);
      }
      vs_fio.push_back(fastest / w.seconds);
    }
    std::printf(", %zu progress events\n", w.progress_events);
    std::fflush(stdout);
    if (w.last_progress_to_done >= 0) gaps.push_back(w.last_progress_to_done);
    rates.push_back(static_cast<double>(w.progress_events) / w.seconds);
    switches.push_back(static_cast<double>(w.voluntary_switches) / (static_cast<double>(size) / (1u << 30)));
    max_events = std::max(max_events, w.progress_events);
    peak = std::max(peak, w.peak_rss_kib);
  }

  // The device must hold the image after a copy of the writer's own onto a zeroed device.
  run_dd("/dev/zero", loop, "count=" + std::to_string((size >> 22) + 1) + " conv=fsync");
  if (!run_writer(image, paths, options).ok) return 1;
  const std::string cmp = "cmp -s -n " + std::to_string(size) + " '" + image + "' '" + loop + "'";
  const bool same = std::system(cmp.c_str()) == 0;

  const double mb = static_cast<double>(size) / 1e6;
  auto rate = [&](std::vector<double> secs) {
    for (auto& s : secs) s = mb / s;
    return spread(secs, "%.0f / %.0f / %.0f MB/s");
  };
  std::printf("target: %s over a file on disk (loop direct I/O %s); image %zu MiB; %d rounds, order rotating; "
              "%zu writers; load: %s\n",
              loop.c_str(), dio.c_str(), mib, rounds, options.writers, run_capture("cat /proc/loadavg").c_str());
  std::printf("Kelvo writer                    : %s (min / median / max)\n", rate(ours_s).c_str());
  std::printf("dd bs=4M oflag=direct conv=fsync: %s\n", rate(durable_s).c_str());
  for (std::size_t j = 0; j < fio_s.size() && !engine.empty(); ++j)
    std::printf("%s (%s)          : %s\n", FIO_JOBS[j].label, engine.c_str(), rate(fio_s[j]).c_str());
  std::printf("writer / dd oflag=direct conv=fsync: %s\n", spread(vs_durable, "%.2f / %.2f / %.2f x").c_str());
  if (!engine.empty())
    std::printf("writer / fastest fio of the round  : %s\n", spread(vs_fio, "%.2f / %.2f / %.2f x").c_str());
  std::printf("last progress -> done   : %s\n", spread(gaps, "%.3f / %.3f / %.3f s").c_str());
  std::printf("progress events         : median %.2f /s, worst %.2f /s, most in one copy %zu\n",
              median(rates), *std::max_element(rates.begin(), rates.end()),
              max_events);
  std::printf("voluntary switches      : %s per GiB (the writer's threads and the runtime's)\n",
              spread(switches, "%.0f / %.0f / %.0f").c_str());
  std::printf("peak resident memory    : %.1f MiB (whole process, during a copy)\n", static_cast<double>(peak) / 1024);
  std::printf("device holds the image  : %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
