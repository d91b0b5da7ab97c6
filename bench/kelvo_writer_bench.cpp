// Kelvo image writer against `dd bs=4M conv=fsync` on the same device in one
// run: a loop device over a tmpfs file when losetup works here, else a regular
// file on tmpfs. Prints throughput (median of the rounds), the gap between the
// last progress event and the end event, progress events per second and the
// peak resident memory of a copy.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-rel --target kelvo_writer_bench && build-rel/maelo_daemon/kelvo_writer_bench [MiB] [rounds]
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
#include <random>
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
  bool ok = false;
};

WriterRound run_writer(const std::string& image, const maelo::KelvoPaths& paths) {
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::thread thread([&] { runtime.run(); });
  auto sink = std::make_shared<TimingSink>();
  reset_peak_rss();
  const auto t0 = Clock::now();
  auto handle = maelo::KelvoFlashWorker::spawn(runtime.get_executor(), maelo::DbusHandle(sink),
                                               {image, "/dev/sdz"}, paths);
  while (!handle.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  WriterRound r;
  r.peak_rss_kib = peak_rss_kib();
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

double run_dd(const std::string& image, const std::string& target, const std::string& extra = "") {
  const std::string cmd = "dd if='" + image + "' of='" + target + "' bs=4M conv=fsync,notrunc status=none" + extra;
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::size_t size = mib << 20;
  maelo::log::init(maelo::log::Filter{{{"", maelo::log::Level::warn}}}, false);

  // Everything on tmpfs, so the figures are the writer's and the device's, not a disk's.
  std::string tmpl = "/dev/shm/kelvo-writer-bench-XXXXXX";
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
  const fs::path backing = dir / "disk.img";
  std::ofstream(backing).flush();
  fs::resize_file(backing, size + (64u << 20));

  std::string target = backing.string();
  std::string kind = "regular file on tmpfs";
  if (::geteuid() == 0) {
    std::string loop = run_capture("losetup -f --show '" + backing.string() + "' 2>/dev/null");
    struct stat st {};
    if (!loop.empty() && ::stat(loop.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      cleanup.loop = loop;
      target = loop;
      kind = "loop device " + loop + " over a tmpfs file";
    }
  }

  // The writer reaches the target as /dev/sdz of a fixture tree.
  fs::create_directories(dir / "dev");
  fs::create_symlink(target, dir / "dev/sdz");
  fs::create_directories(dir / "sys/block/sdz");
  std::ofstream(dir / "sys/block/sdz/removable") << "1\n";
  fs::create_directories(dir / "sys/dev/block");
  std::ofstream(dir / "mounts").flush();
  const maelo::KelvoPaths paths{(dir / "sys/block").string(), (dir / "sys/dev/block").string(),
                                (dir / "mounts").string(),   (dir / "dev").string(),
                                dir.string(),                "/bin/true"};

  // A first write allocates the tmpfs pages behind the device; neither tool is charged for it.
  if (run_dd(image, target) < 0) {
    std::fprintf(stderr, "dd failed\n");
    return 1;
  }

  std::vector<double> dd_s, ours_s, gaps, rates;
  std::size_t max_events = 0;
  long peak = 0;
  for (int i = 0; i < rounds; ++i) {
    // Who goes first alternates, so neither always inherits the other's page cache.
    double d = 0;
    WriterRound w;
    if (i % 2 == 0) {
      d = run_dd(image, target);
      w = run_writer(image, paths);
    } else {
      w = run_writer(image, paths);
      d = run_dd(image, target);
    }
    if (d < 0) {
      std::fprintf(stderr, "dd failed\n");
      return 1;
    }
    dd_s.push_back(d);
    if (!w.ok) {
      std::fprintf(stderr, "the writer did not finish with its end event\n");
      return 1;
    }
    ours_s.push_back(w.seconds);
    std::printf("  round %d: dd %.3f s, writer %.3f s, %zu progress events\n", i + 1, d, w.seconds, w.progress_events);
    if (w.last_progress_to_done >= 0) gaps.push_back(w.last_progress_to_done);
    rates.push_back(static_cast<double>(w.progress_events) / w.seconds);
    max_events = std::max(max_events, w.progress_events);
    peak = std::max(peak, w.peak_rss_kib);
  }

  // The device must hold the image after a copy of the writer's own onto a zeroed device.
  run_dd("/dev/zero", target, " count=" + std::to_string(size >> 22));
  if (!run_writer(image, paths).ok) return 1;
  const std::string cmp = "cmp -s -n " + std::to_string(size) + " '" + image + "' '" + target + "'";
  const bool same = std::system(cmp.c_str()) == 0;

  const double mb = static_cast<double>(size) / 1e6;
  const double dd_med = median(dd_s), ours_med = median(ours_s);
  std::printf("target: %s; image %zu MiB; %d rounds after a warm-up write, order alternating\n", kind.c_str(), mib, rounds);
  std::printf("dd bs=4M conv=fsync : median %.3f s, %.0f MB/s\n", dd_med, mb / dd_med);
  std::printf("Kelvo writer        : median %.3f s, %.0f MB/s (%.2fx dd)\n", ours_med, mb / ours_med,
              dd_med / ours_med);
  if (gaps.empty())
    std::printf("last progress -> done: no progress event (copy under 500 ms)\n");
  else
    std::printf("last progress -> done: median %.3f s, worst %.3f s\n", median(gaps),
                *std::max_element(gaps.begin(), gaps.end()));
  std::printf("progress events      : median %.2f /s, worst %.2f /s, most in one copy %zu\n", median(rates),
              *std::max_element(rates.begin(), rates.end()), max_events);
  std::printf("peak resident memory : %.1f MiB (whole process, during a copy)\n", static_cast<double>(peak) / 1024);
  std::printf("device holds the image: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
