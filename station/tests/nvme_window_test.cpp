// The NVMe page in the real station window under Xvfb, signed in through the
// stand-in browser, against the real daemon on a private bus. The daemon runs
// in a private mount namespace over a fixture dock (sysfs namespaces with
// their controller files, by-path links, a Thunderbolt router, installed
// board packages) and formats with a stand-in format-nvme.py, so nothing real
// is ever written.
#include "station_flow.hpp"

#include "private_bus.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string DAEMON_FIXTURES = MAELO_SOURCE_DIR "/maelo_daemon/tests/fixtures/nvme";

bool namespaces_available() {
  return ::geteuid() == 0 && std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The kernel's view of a dock, as the daemon's namespace wrapper mounts it
// over /sys/block, /sys/bus, /dev, /opt and /var/log.
struct FixtureDock {
  explicit FixtureDock(const fs::path& root) : root(root) {
    for (auto d : {"sys/block", "sys/bus/thunderbolt/devices", "dev/disk/by-path", "opt", "var-log"})
      fs::create_directories(root / d);
    write_file(root / "sys/bus/pci/rescan", "");
    write_file(root / "sys/bus/thunderbolt/devices/0-1/authorized", "1\n");
    write_file(root / "sys/bus/thunderbolt/devices/0-1/unique_id", "uid-0-1\n");
  }
  // `word` chooses how the stand-in script behaves for this drive.
  void add_drive(int index, const std::string& word, std::uint64_t sectors, const std::string& serial,
                 const std::string& model) {
    const std::string name = "nvme" + std::to_string(index) + "n1";
    const fs::path disk = root / "sys/block" / name;
    write_file(disk / "size", std::to_string(sectors) + "\n");
    write_file(disk / "dev", "259:" + std::to_string(100 + index) + "\n");
    write_file(disk / "device/state", "live\n");
    write_file(disk / "device/serial", serial + "\n");
    write_file(disk / "device/model", model + "\n");
    write_file(root / "dev" / name, "");
    fs::create_symlink("../../" + name, root / "dev/disk/by-path" / by_path(index, word));
  }
  static std::string by_path(int index, const std::string& word) {
    return "pci-0000:0" + std::to_string(index + 1) + ":00.0-nvme-" + word;
  }
  fs::path add_board(const std::string& name, bool encrypted) {
    const fs::path dir = root / "opt/maelo" / (encrypted ? "encrypted" : "unencrypted") / "full_packages" / name;
    write_file(dir / "flash.idx", "");
    return dir;
  }
  fs::path root;
};

class NvmeWindow : public StationFlow {
 protected:
  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "needs root and mount namespaces";
    StationFlow::SetUp();
  }

  // The real daemon over the fixture dock, in a mount namespace of its own.
  static maelo::test::DaemonOptions in_dock(const FixtureDock& dock) {
    maelo::test::DaemonOptions opts;
    opts.binary = "/usr/bin/unshare";
    opts.args = {"-m", "--propagation", "private", "/bin/sh", DAEMON_FIXTURES + "/in-dock-namespace.sh",
                 dock.root.string(), maelo::test::built_program("maelo_daemon/maelo_daemon").string()};
    opts.maelo_log = "info";
    opts.extra_env = {{"MAELO_NVME_SCRIPT_DIR", DAEMON_FIXTURES}};
    return opts;
  }

  // The text of the first element matching `selector`, or null.
  std::string text_of(const std::string& selector) {
    return "(() => { const e = document.querySelector(" + json(selector).dump() +
           "); return e ? e.innerText.trim() : null; })()";
  }
  // Presses a navigation entry, known by its label.
  bool click_nav(const std::string& label) {
    auto v = probe("(() => { const b = document.querySelector('nav [aria-label=' + " + json(json(label).dump()).dump() +
                   " + ']'); if (b) b.click(); return !!b; })()");
    return v && *v == true;
  }
  bool wait_value(const std::string& expression, const json& value, std::chrono::milliseconds limit) {
    return wait_until([&] { return probe(expression) == value; }, limit);
  }
};

// Each drive row as the operator reads it, by its by-path name.
const std::string ROWS =
    "Object.fromEntries([...document.querySelectorAll('.nvme-drive')].map((r) => [r.dataset.byPath, "
    "r.innerText.replace(/\\s+/g, ' ').trim()]))";
const std::string BADGES =
    "Object.fromEntries([...document.querySelectorAll('.nvme-drive')].map((r) => [r.dataset.byPath, "
    "r.querySelector('[data-testid=nvme-badge]').innerText]))";

TEST_F(NvmeWindow, SignedInTheOperatorScansTheFixtureDockAndFormatsItsDrives) {
  FixtureDock dock(dir / "dock");
  const std::uint64_t sectors = 976773168;  // a 500 GB drive: 465.8 GB
  dock.add_drive(0, "ok", sectors, "SN-OK", "Fixture NVMe");
  dock.add_drive(1, "trace", sectors, "SN-TRACE", "Fixture NVMe");
  dock.add_drive(2, "slow", sectors, "SN-SLOW", "");
  dock.add_drive(3, "zero", 0, "SN-ZERO", "Fixture NVMe");
  const fs::path board = dock.add_board("orinnxr1", false);
  dock.add_board("orinnano", true);
  const std::string ok = FixtureDock::by_path(0, "ok"), bad = FixtureDock::by_path(1, "trace"),
                    slow = FixtureDock::by_path(2, "slow"), zero = FixtureDock::by_path(3, "zero");

  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  maelo::test::DaemonOptions opts = in_dock(dock);
  // The slow drive takes long enough to be seen being written.
  opts.extra_env["NVME_FAKE_SECONDS"] = "6";
  maelo::test::DaemonProcess daemon(bus, opts);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.start_error();

  Child app = launch(HARNESS_PROGRAM, app_env(bus.address()));
  ASSERT_GT(app.pid, 0);
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(click_nav("NVMe Duplicator")) << page_text();
  ASSERT_TRUE(wait_text("No drives listed yet", 20s)) << page_text();
  EXPECT_EQ(probe(text_of("[data-testid=nvme-summary]")), json("0 drives in dock\n0 will be flashed"));
  // The packages come with the answer to the scan every load sends.
  EXPECT_TRUE(wait_value(text_of("[data-testid=nvme-package]"), "Package: orinnxr1 unencrypted", 20s))
      << probe(text_of("[data-testid=nvme-package]"))->dump();
  std::size_t plain_scans = 0;
  for (const auto& l : daemon.out().lines())
    plain_scans += l.find("Executing command: ") != std::string::npos && l.find("nvme_farm_scan") != std::string::npos &&
                   l.find("refresh\\\":false") != std::string::npos;
  EXPECT_EQ(plain_scans, 2u) << "one before the sign-in's reload, one after";

  // Reconnect: the daemon cycles the fixture dock's router and lists its drives.
  ASSERT_TRUE(click("Reconnect")) << page_text();
  ASSERT_TRUE(wait_text("NVMe Drives (4)", 60s)) << page_text();
  EXPECT_EQ(read_text(dock.root / "sys/bus/thunderbolt/devices/0-1/authorized"), "1");
  EXPECT_EQ(read_text(dock.root / "sys/bus/pci/rescan"), "1");
  EXPECT_EQ(probe(ROWS), (json{
                             {ok, "Bay: 1 SN-OK Fixture NVMe · 465.8 GB Ready"},
                             {bad, "Bay: 2 SN-TRACE Fixture NVMe · 465.8 GB Ready"},
                             {slow, "Bay: 3 SN-SLOW nvme2n1 · 465.8 GB Ready"},
                             {zero, "Bay: 4 SN-ZERO Fixture NVMe · — Skipped namespace reports 0 bytes -- reconnect the dock"},
                         }));
  EXPECT_EQ(probe(text_of("[data-testid=nvme-summary]")), json("4 drives in dock\n3 will be flashed"));

  // Flash All: another dock cycle, then the three ready drives at once.
  ASSERT_TRUE(click("Flash All")) << page_text();
  const std::string run_state = "({ badges: " + BADGES +
                                ", stop: [...document.querySelectorAll('button')].some((b) => b.innerText === 'Stop') })";
  const json mid_run = {{"badges", {{ok, "Flashed · 12.3s"}, {bad, "Failed"}, {slow, "Flashing..."}, {zero, "Skipped"}}},
                        {"stop", true}};
  ASSERT_TRUE(wait_value(run_state, mid_run, 60s)) << probe(run_state)->dump() << page_text();
  screenshot(id, "nvme-window-running.png");

  ASSERT_TRUE(wait_text("2 of 3 succeeded", 30s)) << page_text();
  EXPECT_EQ(probe(BADGES), (json{{ok, "Flashed · 12.3s"}, {bad, "Failed"}, {slow, "Flashed · 6.0s"}, {zero, "Skipped"}}));
  EXPECT_EQ(probe(text_of("[data-testid=nvme-summary]")), json("4 drives in dock\n3 will be flashed\n2 of 3 succeeded"));
  screenshot(id, "nvme-window-screenshot.png");

  // Each ready drive was given to the stand-in script through its by-path
  // link with the board package; the drive that is not ready never was.
  for (const auto& p : {ok, bad, slow}) EXPECT_TRUE(fs::exists(board / (p + ".started"))) << p;
  EXPECT_FALSE(fs::exists(board / (zero + ".started")));
  std::vector<std::string> logs;
  for (const auto& e : fs::recursive_directory_iterator(dock.root / "var-log"))
    if (e.path().extension() == ".log") logs.push_back(e.path().filename().string());
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{ok + ".log", bad + ".log", slow + ".log"}));
  std::size_t starts = 0;
  for (const auto& l : daemon.out().lines()) starts += l.find("Executing command: ") != std::string::npos && l.find("nvme_farm_start") != std::string::npos;
  EXPECT_EQ(starts, 1u);

  // Closing the window stops every job through the daemon (slow on a loaded machine).
  close_window(id);
  EXPECT_EQ(app.wait_for(90s), 0) << read_text(dir / "app.err");
  EXPECT_TRUE(daemon.out().wait_for_text("stop_all_workers", 10s).has_value());
  expect_no_secrets();
}

// A dock cycle that hangs: the fixture's PCI rescan file is a pipe, so the
// daemon's dock cycle waits on it until the test reads it. The harness build
// takes a short dock-cycle limit from the test settings, which then runs in
// real time.
TEST_F(NvmeWindow, ADockCycleThatNeverAnswersEndsByItselfAndItsLateAnswerStartsNoFormat) {
  FixtureDock dock(dir / "dock");
  dock.add_drive(0, "ok", 976773168, "SN-OK", "Fixture NVMe");
  const fs::path board = dock.add_board("orinnxr1", false);
  const fs::path rescan = dock.root / "sys/bus/pci/rescan";
  fs::remove(rescan);
  ASSERT_EQ(::mkfifo(rescan.c_str(), 0600), 0);

  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  maelo::test::DaemonProcess daemon(bus, in_dock(dock));
  ASSERT_TRUE(daemon.wait_ready()) << daemon.start_error();
  // Reading the pipe lets the held cycle go on; a test that ends early still
  // does so before the daemon is stopped.
  struct Reader {
    fs::path pipe;
    int fd = -1;
    bool open() {
      if (fd < 0) fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }
    ~Reader() {
      if (open()) ::close(fd);
    }
  } reader{rescan};
  const auto logged = [&](const std::string& text, const std::string& and_text = "") {
    std::size_t n = 0;
    for (const auto& l : daemon.out().lines()) n += l.find(text) != std::string::npos && l.find(and_text) != std::string::npos;
    return n;
  };
  const auto commands = [&](const std::string& type) { return logged("Executing command: ", type); };

  auto env = app_env(bus.address());
  auto settings = json::parse(env["MAELO_TEST_UI_SETTINGS"]);
  settings["dockCycleLimitMs"] = 15000;
  env["MAELO_TEST_UI_SETTINGS"] = settings.dump();
  Child app = launch(HARNESS_PROGRAM, env);
  ASSERT_GT(app.pid, 0);
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(click_nav("NVMe Duplicator")) << page_text();
  ASSERT_TRUE(wait_value(text_of("[data-testid=nvme-package]"), "Package: orinnxr1 unencrypted", 20s)) << page_text();

  // "Flash All" cycles the dock; the daemon is held at the rescan.
  ASSERT_TRUE(click("Flash All")) << page_text();
  ASSERT_TRUE(wait_text("Reconnecting dock...", 20s)) << page_text();
  const std::string buttons =
      "Object.fromEntries([...document.querySelectorAll('button')].filter((b) => ['Flash All', 'Reconnect'].includes(b.innerText.trim()))"
      ".map((b) => [b.innerText.trim(), !b.disabled]))";
  // The page gives the cycle up by itself: its text, the buttons and the device type back.
  ASSERT_TRUE(wait_value(text_of("[data-testid=nvme-error]"),
                         "The dock did not answer within 15 seconds. Press \"Reconnect\" to try again.", 60s))
      << page_text();
  EXPECT_EQ(probe(buttons), (json{{"Flash All", true}, {"Reconnect", true}}));
  EXPECT_EQ(probe("!document.getElementById('nvme-device-type').disabled"), json(true));
  EXPECT_EQ(commands("nvme_farm_scan"), 3u) << "two listings of the packages, then the dock cycle";
  screenshot(id, "nvme-window-dock-silent.png");

  // "Flash All" again while the first cycle is still held, whose answer then
  // comes first and could be taken for this press's. Both answers come late:
  // the drive is listed, nothing is formatted.
  ASSERT_TRUE(click("Flash All")) << page_text();
  ASSERT_TRUE(wait_until([&] { return commands("nvme_farm_scan") == 4; }, 20s)) << page_text();
  const auto listings = [&, before = logged("[nvme] scan found 1 drives")] { return logged("[nvme] scan found 1 drives") - before; };
  ASSERT_TRUE(reader.open());
  ASSERT_TRUE(wait_until([&] { return listings() == 2; }, 60s)) << page_text();
  ASSERT_TRUE(wait_text("NVMe Drives (1)", 30s)) << page_text();
  ASSERT_TRUE(wait_value(buttons, json{{"Flash All", true}, {"Reconnect", true}}, 30s)) << page_text();

  // A fresh "Reconnect" answers in time; a start either late answer had sent
  // would have reached the daemon before it.
  ASSERT_TRUE(click("Reconnect")) << page_text();
  ASSERT_TRUE(wait_until([&] { return listings() == 3; }, 60s)) << page_text();
  ASSERT_TRUE(wait_value(buttons, json{{"Flash All", true}, {"Reconnect", true}}, 30s)) << page_text();
  EXPECT_EQ(commands("nvme_farm_scan"), 5u);
  EXPECT_EQ(commands("nvme_farm_start"), 0u);
  EXPECT_FALSE(fs::exists(board / (FixtureDock::by_path(0, "ok") + ".started")));
  EXPECT_EQ(probe(text_of("[data-testid=nvme-error]")), json(nullptr));
  EXPECT_EQ(probe(text_of("[data-testid=nvme-summary]")), json("1 drive in dock\n1 will be flashed"));
  screenshot(id, "nvme-window-late-answer.png");

  close_window(id);
  EXPECT_EQ(app.wait_for(90s), 0) << read_text(dir / "app.err");
}

}  // namespace
