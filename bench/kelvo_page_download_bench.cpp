// A Kelvo image downloaded through the page of the real window against the
// core's own download of the same image from the same loopback server (the
// figure of station_kelvo_download_bench), in alternating rounds. The page's
// run counts from the press of "Download ISO" to "Downloaded, ready to flash",
// measured in the page; the core's from its call to its return. Also the
// longest time the page went without showing a new percentage while the image
// streamed, and from the last percentage to the end. Asserts nothing.
//   cmake --build DIR --target station_kelvo_page_bench && DIR/station/station_kelvo_page_bench
// MIB sets the image size (default 1024), ROUNDS the rounds (default 3),
// CACHE_DIR where both caches lie (default: the fixture's directory under
// /tmp; a tmpfs such as /dev/shm takes the disk out of both figures). Also
// the CPU time the window and its page process used during the page's
// download. Needs Xvfb.
#include "station_flow.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "kelvo_iso.hpp"
#include "log.hpp"
#include "private_bus.hpp"
#include "sha256.hpp"
#include "test_server.hpp"

namespace {

using namespace maelo::window_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU seconds used so far by `pid` and its children of `name` ("comm"), from /proc.
double cpu_seconds(pid_t pid, const std::string& name = "") {
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_text(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 13) continue;
    const pid_t self = std::atoi(e.path().filename().c_str()), parent = std::atoi(f[1].c_str());
    const bool counted = name.empty() ? self == pid : parent == pid && comm.starts_with(name);
    if (counted) total += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST_F(StationFlow, KelvoDownloadThroughThePageAgainstTheCore) {
  const std::size_t mib = std::getenv("MIB") ? std::strtoull(std::getenv("MIB"), nullptr, 10) : 1024;
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 3;
  const std::size_t size = mib << 20;
  download_test::TestServer server;
  ASSERT_EQ(server.error(), "");
  const std::string url = server.http("/gen?size=" + std::to_string(size) + "&chunk=1048576");
  const std::string block = download_test::pattern(65536);
  station::Sha256 expected;
  for (std::size_t off = 0; off < size; off += block.size())
    expected.update(std::span<const char>(block.data(), std::min(block.size(), size - off)));
  const std::string digest = expected.finish_hex();

  // The release the page offers; its fresh link leads to the same server.
  const nlohmann::json seed = {
      {"distributions", {{{"id", 7}, {"name", "kelvo-lenovo"}}}},
      {"releases", {{{"id", 60}, {"distribution_id", 7}, {"version", "1.8.2"}, {"lts", true}}}},
      {"images", {{"60", {{"status", "ready"}, {"file_name", "kelvo-1.8.2.iso"}, {"checksum", digest}, {"size_bytes", size}}}}}};
  ASSERT_EQ(control("POST", "/seed", seed.dump()).status, 200);
  const nlohmann::json link = {{"method", "GET"}, {"path", "/releases/60/os/download"}, {"times", 1000}, {"status", 200},
                               {"json", {{"url", url}, {"file_name", "kelvo-1.8.2.iso"}}}};
  ASSERT_EQ(control("POST", "/fault", link.dump()).status, 200);

  // Both downloads write to the same file system.
  const fs::path caches = std::getenv("CACHE_DIR") ? fs::path(std::getenv("CACHE_DIR")) / dir.filename() : dir;
  fs::create_directories(caches / "page-home");
  struct Cleanup {
    fs::path path;
    bool own;
    ~Cleanup() {
      std::error_code ec;
      if (own) fs::remove_all(path, ec);
    }
  } cleanup{caches, caches != dir};

  maelo::test::PrivateBus bus;
  auto env = app_env(bus.address());
  env["HOME"] = (caches / "page-home").string();
  Child app = launch(HARNESS_PROGRAM, env);
  const std::string id = window_id();
  ASSERT_TRUE(wait_text("Sign in to manage and authorize devices", 90s));
  ASSERT_TRUE(sign_in_with_keyboard(id));
  ASSERT_TRUE(probe("document.querySelector(\"nav button[aria-label^='Kelvo Screens']\").click() ?? true"));
  ASSERT_TRUE(wait_text("No image downloaded yet.", 60s)) << page_text();

  // In the page: the press, every new percentage shown, and the end, on the page's clock.
  const std::string start = R"((() => {
    const b = [...document.querySelectorAll('button')].find((x) => /^(Download ISO|Force redownload ISO)$/.test(x.innerText.trim()));
    if (!b || b.disabled) return false;
    const run = (window.__bench = { start: 0, shown: [], done: 0, error: null, seenDownloading: false });
    const look = () => {
      const text = document.body.innerText;
      const m = text.match(/Downloading\.\.\.\s*(\d+)%/);
      if (m) {
        run.seenDownloading = true;
        if (run.shown.length === 0 || run.shown.at(-1).p !== +m[1]) run.shown.push({ t: performance.now(), p: +m[1] });
      } else if (run.seenDownloading && !run.done) {
        if (text.includes('Downloaded, ready to flash')) run.done = performance.now();
        else run.error = text;
        // The next round watches with its own observer.
        observer.disconnect();
      }
    };
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    run.start = performance.now();
    b.click();
    return true;
  })())";

  station::log::set_level(station::log::Level::warn);
  station::kelvo_iso::IsoDownloadLock lock;
  station::kelvo_iso::DownloadOptions options;
  options.home = (caches / "core-home").string();
  station::EmitFn emit = [](std::string_view, std::string) -> maelo::Result<void> { return {}; };

  std::vector<double> core_s, page_s, ratios;
  double worst_gap_ms = 0, worst_tail_ms = 0;
  // This process serves both downloads; during the core's it also runs the
  // download itself, so the difference of its CPU between the two is what
  // the core's download costs outside the window.
  double core_cpu = 0;
  // From the second round on, both downloads replace the image of the round
  // before (the page's "Force redownload ISO"), which costs the rename the old
  // file's removal: the core's download keeps its image for the same reason.
  auto core_download = [&] {
    const double cpu0 = cpu_seconds(getpid());
    const auto c0 = Clock::now();
    auto r = station::kelvo_iso::download_kelvo_iso(emit, lock, url, digest, "bench.iso", options);
    const double seconds = std::chrono::duration<double>(Clock::now() - c0).count();
    core_cpu = cpu_seconds(getpid()) - cpu0;
    EXPECT_TRUE(r) << r.error().message;
    return seconds;
  };
  for (int round = 1; round <= rounds; ++round) {
    // The two take turns going first.
    double core = round % 2 ? core_download() : 0;
    const double window0 = cpu_seconds(app.pid), web0 = cpu_seconds(app.pid, "WebKitWebProces"),
                 served0 = cpu_seconds(getpid());
    ASSERT_TRUE(probe(start) == nlohmann::json(true)) << page_text();
    // The page keeps its own times; it is asked rarely, so the asking costs
    // the window next to nothing.
    nlohmann::json result;
    ASSERT_TRUE(wait_until(
        [&] {
          std::this_thread::sleep_for(2s);
          auto v = probe("window.__bench");
          if (!v || !v->is_object()) return false;
          result = *v;
          return result["done"].get<double>() > 0 || !result["error"].is_null();
        },
        600s));
    ASSERT_TRUE(result["error"].is_null()) << result["error"];
    const double window_cpu = cpu_seconds(app.pid) - window0, web_cpu = cpu_seconds(app.pid, "WebKitWebProces") - web0,
                 served_cpu = cpu_seconds(getpid()) - served0;
    if (round % 2 == 0) core = core_download();
    const double page = (result["done"].get<double>() - result["start"].get<double>()) / 1000.0;
    // The longest wait for a new percentage while the image streams, and the
    // time from the last one to the end (the core's final sync and rename).
    double last = result["start"].get<double>(), gap = 0;
    for (const auto& s : result["shown"]) {
      gap = std::max(gap, s["t"].get<double>() - last);
      last = s["t"].get<double>();
    }
    const double tail = result["done"].get<double>() - last;
    worst_gap_ms = std::max(worst_gap_ms, gap);
    worst_tail_ms = std::max(worst_tail_ms, tail);
    core_s.push_back(core);
    page_s.push_back(page);
    ratios.push_back(page / core);
    std::printf("round %d: core %.2f s (%.0f MB/s), page %.2f s (%.0f MB/s), %.3fx; %zu percentages shown, "
                "longest gap %.0f ms, last one to the end %.0f ms; CPU: window %.2f s, its page %.2f s, the core's "
                "download outside the window %.2f s\n",
                round, core, static_cast<double>(size) / 1e6 / core, page, static_cast<double>(size) / 1e6 / page, page / core,
                result["shown"].size(), gap, tail, window_cpu, web_cpu, core_cpu - served_cpu);
  }
  std::printf("%zu MiB: median core %.2f s, median page %.2f s, median ratio %.3fx; longest wait for a new percentage %.0f ms, "
              "longest from the last one to the end %.0f ms\n",
              mib, median(core_s), median(page_s), median(ratios), worst_gap_ms, worst_tail_ms);
  close_window(id);
  app.wait_for(20s);
}

}  // namespace
