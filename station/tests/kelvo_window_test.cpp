// The Kelvo page in the real window, end to end with real parts: the stand-in
// back-end's release and image records, the core downloading the image from
// the stand-in's file route over HTTP into the cache and verifying it, a
// stand-in lsblk listing one USB drive, and the jobs' test daemon writing the
// image to that drive (a loop device when the test may make one, else a
// regular file) with progress to the end. And what bad input leaves behind:
// the page's texts, no ".part" file, and no drive written.
#include "station_flow.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <random>
#include <regex>

#include "private_bus.hpp"
#include "root_only.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t DRIVE_SIZE = 160 * MiB;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A whole file (or block device) at once; large images are read here.
std::string read_bytes(const fs::path& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char buf[1 << 20];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

bool works(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The USB drive the daemon writes: a loop device over a file of the test,
// named like a USB disk in the daemon's fixture /dev; a regular file where no
// loop device can be made (not root).
class Drive {
 public:
  Drive(const fs::path& backing, const fs::path& node) : node_(node) {
    write_file(backing, std::string(DRIVE_SIZE, '\xAA'));
    fs::create_directories(node.parent_path());
    if (::geteuid() == 0) {
      FILE* p = ::popen(("losetup -f --show '" + backing.string() + "' 2>/dev/null").c_str(), "r");
      char buf[256] = {};
      if (p && std::fgets(buf, sizeof buf, p)) loop_ = buf;
      if (p) ::pclose(p);
      while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
      struct stat st {};
      if (!loop_.empty() && ::stat(loop_.c_str(), &st) == 0 && ::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) == 0) return;
      if (!loop_.empty()) works("losetup -d " + loop_);
      loop_.clear();
    }
    fs::copy_file(backing, node);
  }
  ~Drive() {
    if (!loop_.empty()) works("losetup -d " + loop_);
  }
  bool is_loop_device() const { return !loop_.empty(); }
  std::string bytes() const { return read_bytes(node_); }

 private:
  fs::path node_;
  std::string loop_;
};

class KelvoFlow : public StationFlow {
 protected:
  void SetUp() override {
    StationFlow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The daemon's fixture tree: the drive's removable flag, an empty mount
    // table with the stand-in umount beside it, the drive itself.
    root = dir / "root";
    write_file(root / "sys/block/sdz/removable", "1\n");
    fs::create_directories(root / "sys/dev/block");
    write_file(root / "bin/mounts", "");
    fs::copy_file(FAKE_UMOUNT, root / "bin/umount");
    fs::permissions(root / "bin/umount", fs::perms(0755));
    drive = std::make_unique<Drive>(dir / "drive.img", root / "dev/sdz");

    write_file(dir / "lsblk.json",
               nlohmann::json{{"blockdevices",
                               {{{"name", "sdz"}, {"path", "/dev/sdz"}, {"size", DRIVE_SIZE}, {"model", "Loop Stick"},
                                 {"rm", true}, {"tran", "usb"}, {"type", "disk"}}}}}
                   .dump());

    ASSERT_TRUE(bus.ok()) << bus.start_error();
    events = std::make_unique<maelo::test::EventRecorder>(bus);
    maelo::test::DaemonOptions options;
    options.binary = JOBS_TEST_DAEMON;
    options.args = {root.string()};
    daemon = std::make_unique<maelo::test::DaemonProcess>(bus, options);
    ASSERT_TRUE(daemon->wait_ready()) << daemon->start_error();
  }
  void TearDown() override {
    daemon.reset();
    events.reset();
    drive.reset();
    StationFlow::TearDown();
  }

  // A release of the Kelvo distribution; `bytes` is what its file route
  // sends, `rate` how fast (bytes per second, 0: at once).
  void seed_release(int id, const std::string& version, const std::string& created_at, const std::string* bytes,
                    const std::string& checksum, std::size_t rate = 0) {
    nlohmann::json seed = {{"distributions", nlohmann::json::array()},
                           {"releases", {{{"id", id}, {"distribution_id", 7}, {"version", version}, {"lts", true},
                                          {"created_at", created_at}}}}};
    if (!seeded_distribution_) seed["distributions"] = {{{"id", 7}, {"name", "kelvo-lenovo"}}, {{"id", 8}, {"name", "maelo-core"}}};
    seeded_distribution_ = true;
    if (bytes) {
      const fs::path file = dir / ("served-" + std::to_string(id) + ".bin");
      write_file(file, *bytes);
      nlohmann::json image = {{"status", "ready"}, {"file_name", "kelvo-" + version + ".iso"}, {"checksum", checksum},
                              {"size_bytes", bytes->size()}, {"path", file.string()}};
      if (rate) image["rate"] = rate;
      seed["images"][std::to_string(id)] = image;
    }
    ASSERT_EQ(control("POST", "/seed", seed.dump()).status, 200);
  }

  static std::string sha256(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  }

  // The signed-in window on the Kelvo page; `id` is its X window.
  void open_kelvo_page(const std::string& first_text, std::string& id) {
    auto env = app_env(bus.address());
    env["PATH"] = std::string(KELVO_FIXTURES) + "/bin:" + env["PATH"];
    env["KELVO_LSBLK_TABLE"] = (dir / "lsblk.json").string();
    app = launch(HARNESS_PROGRAM, env);
    ASSERT_TRUE(wait_until([&] { return !(id = window_id()).empty(); }, 90s)) << read_text(dir / "app.err");
    ASSERT_TRUE(wait_text("Sign in to manage and authorize devices", 90s)) << read_text(dir / "app.err");
    ASSERT_TRUE(sign_in_with_keyboard(id)) << read_text(dir / "browser.log") << page_text();
    ASSERT_TRUE(press("nav button[aria-label^='Kelvo Screens']"));
    ASSERT_TRUE(wait_text(first_text, 30s)) << page_text();
  }

  // Clicks the element `selector` names when it is there and enabled.
  bool press(const std::string& selector) {
    auto v = probe("(() => { const b = document.querySelector(" + nlohmann::json(selector).dump() +
                   "); if (!b || b.disabled) return false; b.click(); return true; })()");
    return v && *v == true;
  }
  bool enabled(const std::string& selector) {
    auto v = probe("(() => { const b = document.querySelector(" + nlohmann::json(selector).dump() + "); return !!b && !b.disabled; })()");
    return v && *v == true;
  }
  static std::string button(const std::string& label) {
    return "(() => [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === " + nlohmann::json(label).dump() +
           "))()";
  }
  bool button_enabled(const std::string& label) {
    auto v = probe("(() => { const b = " + button(label) + "; return !!b && !b.disabled; })()");
    return v && *v == true;
  }
  bool press_button(const std::string& label) {
    auto v = probe("(() => { const b = " + button(label) + "; if (!b || b.disabled) return false; b.click(); return true; })()");
    return v && *v == true;
  }

  // Records in the page every percentage it shows after `label` (for
  // example "Downloading..."), however briefly, from now on.
  bool watch_percentages(const std::string& label) {
    const std::string key = nlohmann::json(label).dump();
    auto v = probe("(() => { const all = (window.__percentSeen = window.__percentSeen || {}); const seen = all[" + key + "] = []; const re = new RegExp(" +
                   nlohmann::json(std::regex_replace(label, std::regex(R"(\.)"), R"(\.)") + R"(\s*(\d+)%)").dump() +
                   "); const look = () => { const m = document.body.innerText.match(re); if (m && seen.at(-1) !== +m[1]) "
                   "seen.push(+m[1]); }; new MutationObserver(look).observe(document.body, { subtree: true, childList: true, "
                   "characterData: true }); look(); return true; })()");
    return v && *v == true;
  }
  std::vector<int> percentages(const std::string& label) {
    auto v = probe("(window.__percentSeen || {})[" + nlohmann::json(label).dump() + "] || []");
    return v && v->is_array() ? v->get<std::vector<int>>() : std::vector<int>{};
  }

  std::vector<std::string> cache_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / ".cache/maelo", ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::size_t events_of(const std::string& type) {
    std::size_t n = 0;
    for (const auto& e : events->events()) n += e.event_json.find("\"event_type\":\"" + type + "\"") != std::string::npos;
    return n;
  }

  std::size_t starts_sent() {
    std::size_t n = 0;
    for (const auto& line : daemon->out().lines()) n += line.find("kelvo_flasher_start") != std::string::npos;
    return n;
  }

  maelo::test::PrivateBus bus;
  fs::path root;
  std::unique_ptr<Drive> drive;
  std::unique_ptr<maelo::test::EventRecorder> events;
  std::unique_ptr<maelo::test::DaemonProcess> daemon;
  Child app;
  bool seeded_distribution_ = false;
};

TEST_F(KelvoFlow, DownloadsVerifiesAndWritesTheImageToTheDrive) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the image with the operator's ids, which only root may take");
  const std::string image = random_bytes(128 * MiB + 123, 42);
  const std::string sum = sha256(image);
  // Sent at about 48 MiB/s, so the download lasts long enough to report progress.
  seed_release(50, "1.8.2", "2026-01-05T00:00:00Z", &image, sum, 48 * MiB);

  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_kelvo_page("No image downloaded yet.", id));
  std::string text = page_text();
  EXPECT_NE(text.find("1.8.2 \u00b7 current LTS"), std::string::npos) << text;
  EXPECT_NE(text.find("kelvo-1.8.2.iso \u00b7 128.0 MB"), std::string::npos) << text;
  EXPECT_NE(text.find("USB Drives (1)"), std::string::npos) << text;
  EXPECT_NE(text.find("Loop Stick \u00b7 160.0 MB"), std::string::npos) << text;

  ASSERT_TRUE(watch_percentages("Downloading..."));
  ASSERT_TRUE(press_button("Download ISO")) << page_text();
  ASSERT_TRUE(wait_text("Downloaded, ready to flash", 120s)) << page_text() << read_text(dir / "app.out");
  const auto downloading = percentages("Downloading...");
  text = page_text();
  EXPECT_NE(text.find("Image is up to date"), std::string::npos) << text;
  EXPECT_NE(text.find("Force redownload ISO"), std::string::npos) << text;
  // The core's reports of its own download reached the page.
  EXPECT_TRUE(std::any_of(downloading.begin(), downloading.end(), [](int p) { return p > 0 && p < 100; }))
      << "percentages seen: " << ::testing::PrintToString(downloading);

  const fs::path cache = dir / ".cache/maelo";
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"kelvo-release-50.iso", "kelvo-release-50.iso.sha256"}));
  EXPECT_TRUE(read_bytes(cache / "kelvo-release-50.iso") == image) << "the cached image differs from the served one";
  EXPECT_EQ(read_text(cache / "kelvo-release-50.iso.sha256"), sum + "  kelvo-release-50.iso\n");

  ASSERT_TRUE(press("input[name='drive'][value='/dev/sdz']"));
  ASSERT_TRUE(wait_text("Selected: /dev/sdz", 10s)) << page_text();
  ASSERT_TRUE(press_button("Flash Drive")) << page_text();
  ASSERT_TRUE(wait_text("This will erase all data on /dev/sdz (Loop Stick, 160.0 MB).", 10s)) << page_text();
  ASSERT_TRUE(watch_percentages("Flashing..."));
  ASSERT_TRUE(press_button("Erase & Flash")) << page_text();
  ASSERT_TRUE(wait_text("Drive flashed successfully.", 180s)) << page_text() << ::testing::PrintToString(daemon->out().lines());
  const auto flashing = percentages("Flashing...");
  std::printf("drive: %s; download percentages shown: %s; write percentages shown: %s; write progress events: %zu\n",
              drive->is_loop_device() ? "loop device" : "regular file", ::testing::PrintToString(downloading).c_str(),
              ::testing::PrintToString(flashing).c_str(), events_of("kelvo_flash_progress"));
  // The write starts at 0 %, and every progress report of the daemon is shown.
  EXPECT_EQ(events_of("kelvo_flash_event"), 1u);
  ASSERT_FALSE(flashing.empty());
  EXPECT_EQ(flashing.front(), 0);
  EXPECT_GE(flashing.size(), 1 + events_of("kelvo_flash_progress")) << ::testing::PrintToString(flashing);
  EXPECT_NE(page_text().find("1 drive detected"), std::string::npos);
  screenshot(id, "app-window-kelvo-flashed.png");

  // The drive holds the image from its first byte; the bytes after it are untouched.
  const std::string written = drive->bytes();
  ASSERT_EQ(written.size(), DRIVE_SIZE);
  EXPECT_TRUE(written.compare(0, image.size(), image) == 0) << "the drive does not hold the image";
  EXPECT_EQ(written.find_first_not_of('\xAA', image.size()), std::string::npos);
  EXPECT_EQ(starts_sent(), 1u);

  // The link's signature never reaches a log.
  const std::string out = read_text(dir / "app.out") + read_text(dir / "app.err");
  EXPECT_NE(out.find("[KelvoIso] Downloading " + where_["backend"].get<std::string>() + "/files/os/50/kelvo-1.8.2.iso to"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("sig="), std::string::npos);
  expect_no_secrets();
  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
}

// The page's process is killed while a write it started runs (the daemon
// is held stopped from before the start, so the write cannot end first): the
// window loads the UI anew, and its Kelvo page shows the write on its drive,
// offers no second start, and shows the drive flashed when the daemon ends it.
TEST_F(KelvoFlow, APageLoadedAnewDuringAWriteShowsItAndItsResult) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the image with the operator's ids, which only root may take");
  const std::string image = random_bytes(8 * MiB + 17, 7);
  seed_release(51, "1.8.3", "2026-01-06T00:00:00Z", &image, sha256(image));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_kelvo_page("No image downloaded yet.", id));
  ASSERT_TRUE(press_button("Download ISO")) << page_text();
  ASSERT_TRUE(wait_text("Downloaded, ready to flash", 120s)) << page_text();
  ASSERT_TRUE(press("input[name='drive'][value='/dev/sdz']"));
  ASSERT_TRUE(wait_text("Selected: /dev/sdz", 10s)) << page_text();
  ASSERT_TRUE(press_button("Flash Drive")) << page_text();
  ASSERT_TRUE(wait_text("This will erase all data on /dev/sdz", 10s)) << page_text();

  daemon->signal(SIGSTOP);
  ASSERT_TRUE(press_button("Erase & Flash")) << page_text();
  ASSERT_TRUE(wait_text("Flashing...", 20s)) << page_text();
  const auto pages = page_processes(app.pid);
  ASSERT_FALSE(pages.empty()) << "no page process under the window";
  for (pid_t p : pages) kill(p, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return read_text(dir / "app.out").find("The page process ended") != std::string::npos ||
                                      read_text(dir / "app.err").find("The page process ended") != std::string::npos; },
                         30s));
  ASSERT_TRUE(wait_until([&] { return press("nav button[aria-label^='Kelvo Screens']"); }, 60s)) << page_text();
  ASSERT_TRUE(wait_text("USB Drives (1)", 30s)) << page_text() << read_text(dir / "app.err");
  ASSERT_TRUE(wait_text("Flashing...", 10s)) << page_text();
  EXPECT_TRUE(wait_text("Writing to /dev/sdz", 5s)) << page_text();
  EXPECT_FALSE(button_enabled("Flash Drive")) << page_text();
  screenshot(id, "app-window-kelvo-write-after-reload.png");

  daemon->signal(SIGCONT);
  ASSERT_TRUE(wait_text("Drive flashed successfully.", 120s)) << page_text() << ::testing::PrintToString(daemon->out().lines());
  EXPECT_EQ(starts_sent(), 1u);
  EXPECT_EQ(events_of("kelvo_flash_event"), 1u);
  EXPECT_TRUE(drive->bytes().compare(0, image.size(), image) == 0) << "the drive does not hold the image";
}

TEST_F(KelvoFlow, BadInputShowsItsTextLeavesNoPartFileAndWritesNoDrive) {
  const std::string image = random_bytes(2 * MiB, 7);
  const std::string sum = sha256(image);
  seed_release(50, "1.8.2", "2026-01-05T00:00:00Z", &image, sum);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_kelvo_page("No image downloaded yet.", id));
  const std::string backend = where_["backend"];

  // The download started last ends with `text`, and no part file stays.
  auto download_failed_with = [&](const std::string& case_name, const std::string& text) {
    SCOPED_TRACE(case_name);
    EXPECT_TRUE(wait_text(text, 90s)) << page_text();
    EXPECT_NE(page_text().find("Download ISO"), std::string::npos);
    for (const auto& f : cache_files()) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
  };

  // A link that is neither http nor https.
  ASSERT_EQ(control("POST", "/fault",
                    R"({"method":"GET","path":"/releases/50/os/download","status":200,"json":{"url":"file:///etc/hostname","file_name":"kelvo.iso"}})")
                .status,
            200);
  ASSERT_TRUE(press_button("Download ISO")) << page_text();
  download_failed_with("file link", "Image download request failed: ");
  // The image route answers 404.
  ASSERT_EQ(control("POST", "/fault", R"({"method":"GET","path":"/files/os/*","status":404,"empty":true})").status, 200);
  ASSERT_TRUE(press_button("Download ISO")) << page_text();
  download_failed_with("404", "Image download failed with status 404 Not Found. Request a new download link and try again.");

  // A newer LTS release whose file route sends extra bytes after the image.
  const std::string longer = image + "extra bytes";
  seed_release(51, "1.9.0", "2026-02-05T00:00:00Z", &longer, sum);
  ASSERT_TRUE(press("button[aria-label='Refresh releases']"));
  ASSERT_TRUE(wait_text("1.9.0 \u00b7 current LTS", 30s)) << page_text();
  ASSERT_TRUE(wait_text("No image downloaded yet.", 30s)) << page_text();
  ASSERT_TRUE(press_button("Download ISO")) << page_text();
  download_failed_with("extra bytes", "Downloaded image checksum mismatch (expected " + sum + ", got " + sha256(longer) +
                                         "). The incomplete image was removed.");

  // A newer LTS release without an image: nothing can be downloaded.
  seed_release(52, "2.0.0", "2026-03-05T00:00:00Z", nullptr, "");
  ASSERT_TRUE(press("button[aria-label='Refresh releases']"));
  ASSERT_TRUE(wait_text("The current LTS Kelvo release (2.0.0) cannot be flashed: No image.", 30s)) << page_text();
  EXPECT_FALSE(button_enabled("Download ISO")) << page_text();

  // A drive listing that fails keeps the list it had.
  write_file(dir / "lsblk.json.fail", "");
  ASSERT_TRUE(press("button[aria-label='Refresh drives']"));
  ASSERT_TRUE(wait_until([&] { return read_text(dir / "app.err").find("Failed to list removable drives:") != std::string::npos; }, 20s))
      << read_text(dir / "app.err");
  EXPECT_NE(read_text(dir / "app.err").find("lsblk failed: lsblk: failed to access sysfs directory"), std::string::npos);
  EXPECT_NE(page_text().find("USB Drives (1)"), std::string::npos) << page_text();
  fs::remove(dir / "lsblk.json.fail");

  // An image route that stalls: the core gives up after a minute without data.
  seed_release(53, "2.1.0", "2026-04-05T00:00:00Z", &image, sum);
  ASSERT_EQ(control("POST", "/fault", R"({"method":"GET","path":"/files/os/*","hang":true})").status, 200);
  ASSERT_TRUE(press("button[aria-label='Refresh releases']"));
  ASSERT_TRUE(wait_text("2.1.0 \u00b7 current LTS", 30s)) << page_text();
  ASSERT_TRUE(wait_text("No image downloaded yet.", 30s)) << page_text();
  ASSERT_TRUE(press_button("Download ISO"));
  ASSERT_TRUE(wait_text("Downloading...", 20s)) << page_text();
  EXPECT_FALSE(enabled("input[name='drive']")) << "no drive can be chosen while the download runs";
  download_failed_with("stall", "Image download request failed: no data received for 60 seconds");

  EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
  EXPECT_EQ(starts_sent(), 0u);
  EXPECT_EQ(drive->bytes().find_first_not_of('\xAA'), std::string::npos) << "a drive was written";
  screenshot(id, "app-window-kelvo-bad-input.png");
  expect_no_secrets();
  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
}

// On a shared home another user made the image cache, open to all, with an
// image of theirs that looks verified: the page names the refused folder where
// it would have used it, the download writes nothing there, and no drive is
// offered the image.
TEST_F(KelvoFlow, ACacheOfAnotherUserIsNamedOnThePageAndLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the cache to another user";
  const std::string image = random_bytes(2 * MiB, 9);
  const std::string sum = sha256(image);
  seed_release(50, "1.8.2", "2026-01-05T00:00:00Z", &image, sum);
  const fs::path cache = dir / ".cache/maelo";
  fs::create_directories(cache);
  write_file(cache / "kelvo-release-50.iso", image);
  write_file(cache / "kelvo-release-50.iso.sha256", sum + "  kelvo-release-50.iso\n");
  ASSERT_EQ(chown(cache.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(cache.c_str(), 0777), 0);
  const std::string refused = "Refused the folder \"" + cache.string() + "\": it belongs to another user (uid 65534)";

  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_kelvo_page("Failed to check for updates: " + refused, id));
  EXPECT_EQ(page_text().find("Downloaded, ready to flash"), std::string::npos) << page_text();
  ASSERT_TRUE(press_button("Download ISO")) << page_text();
  EXPECT_TRUE(wait_text("Failed to create ISO cache directory: " + refused, 60s)) << page_text();
  EXPECT_FALSE(button_enabled("Flash Drive")) << page_text();

  EXPECT_EQ(cache_files(), (std::vector<std::string>{"kelvo-release-50.iso", "kelvo-release-50.iso.sha256"}));
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  const std::string out = read_text(dir / "app.out");
  EXPECT_NE(out.find("[zorvik_maelo_table_lib::kelvo_iso][ERROR] [KelvoIso] " + refused), std::string::npos) << out;
  EXPECT_EQ(starts_sent(), 0u);
  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
}

}  // namespace
