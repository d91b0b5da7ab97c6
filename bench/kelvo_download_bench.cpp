// Kelvo image download with verification against `curl -o /dev/null` of the same file from
// the same loopback server in the same run. Prints throughput, peak resident memory and the
// rate of progress events.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAELO_BUILD_STATION_APP=OFF
//   cmake --build build-rel --target station_kelvo_download_bench && build-rel/station/station_kelvo_download_bench [MiB]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kelvo_iso.hpp"
#include "log.hpp"
#include "sha256.hpp"
#include "test_server.hpp"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t size = mib << 20;
  download_test::TestServer server;
  if (!server.error().empty()) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  const std::string url = server.http("/gen?size=" + std::to_string(size) + "&chunk=1048576");

  // The pattern repeats every 64 KiB, so the expected digest needs no copy of the image.
  const std::string block = download_test::pattern(65536);
  station::Sha256 expected;
  for (std::size_t off = 0; off < size; off += block.size())
    expected.update(std::span<const char>(block.data(), std::min(block.size(), size - off)));
  const std::string digest = expected.finish_hex();

  const auto c0 = Clock::now();
  const int rc = download_test::run_and_wait({"/usr/bin/curl", "-s", "-o", "/dev/null", url});
  const double curl_s = std::chrono::duration<double>(Clock::now() - c0).count();
  if (rc != 0) {
    std::fprintf(stderr, "curl failed: %d\n", rc);
    return 1;
  }

  // Where the cache lies: argv[2] (for example a tmpfs, to take the disk out of the figure).
  download_test::TempDir scratch;
  const std::filesystem::path home = argc > 2 ? std::filesystem::path(argv[2]) / "bench-home" : scratch.path();
  std::filesystem::create_directories(home);

  // The same bytes written by curl to the same file system and synced: what the disk allows.
  const auto f0 = Clock::now();
  const std::string curl_file = (home / "curl.out").string();
  download_test::run_and_wait({"/usr/bin/curl", "-s", "-o", curl_file, url});
  download_test::run_and_wait({"/usr/bin/sync", curl_file});
  const double curl_file_s = std::chrono::duration<double>(Clock::now() - f0).count();
  std::filesystem::remove(curl_file);

  std::atomic<int> events{0};
  station::EmitFn emit = [&](std::string_view, std::string) -> maelo::Result<void> {
    ++events;
    return {};
  };
  station::log::set_level(station::log::Level::warn);
  station::kelvo_iso::IsoDownloadLock lock;
  station::kelvo_iso::DownloadOptions options;
  options.home = home.string();
  // CPU time of this process alone (the server and curl are other processes): steadier than
  // wall time on a loaded machine.
  auto cpu_seconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return std::pair{sec(u.ru_utime), sec(u.ru_stime)};
  };
  const auto cpu0 = cpu_seconds();
  const auto d0 = Clock::now();
  auto r = station::kelvo_iso::download_kelvo_iso(emit, lock, url, digest, "bench.iso", options);
  const double ours_s = std::chrono::duration<double>(Clock::now() - d0).count();
  const auto cpu1 = cpu_seconds();
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().message.c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("size %zu MiB\n", mib);
  std::printf("curl -o /dev/null : %.2f s, %.0f MB/s\n", curl_s, mb / curl_s);
  std::printf("curl -o file + sync: %.2f s, %.0f MB/s\n", curl_file_s, mb / curl_file_s);
  std::printf("download_kelvo_iso: %.2f s, %.0f MB/s (%.2fx curl), verified and synced\n", ours_s,
              mb / ours_s, curl_s / ours_s);
  std::printf("download CPU: %.2f s (user %.2f, system %.2f)\n", cpu1.first + cpu1.second - cpu0.first - cpu0.second,
              cpu1.first - cpu0.first, cpu1.second - cpu0.second);
  std::printf("peak RSS: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::printf("progress events: %d, %.2f per second\n", events.load(), events.load() / ours_s);
  if (argc > 2) std::filesystem::remove_all(home);
  return 0;
}
