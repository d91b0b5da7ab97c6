// The real station window under Xvfb, signed in through the stand-in browser,
// against a test build of the real daemon on a private system bus: boards
// from a fixture USB tree, the vendor's mass-flash script and the label
// script's interpreter as stand-ins. The page is read and driven through
// WebKit's remote inspector.
#include "station_flow.hpp"

#include <algorithm>
#include <memory>

#include "private_bus.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maelo::test::DaemonOptions;
using maelo::test::DaemonProcess;

const fs::path DAEMON_FIXTURES = fs::path(MAELO_SOURCE_DIR) / "maelo_daemon/tests/fixtures";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::size_t count_lines(const DaemonProcess& p, const std::vector<std::string>& needles) {
  auto lines = p.out().lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return l.find(n) != std::string::npos; });
  }));
}

const std::vector<std::string> RESTART = {"Executing command: ", "usb_worker_restart"};
const std::string NOT_REACHED = "The daemon (maelo_daemon) cannot be reached.";
// The page's "Flash All" button, as an expression of the page.
const std::string FLASH_ALL = "[...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Flash All'))";

// Page helpers, evaluated in the page: a field found by its label takes a
// value the way typing does, a button inside the row of a bay is pressed.
const std::string PAGE_HELPERS = R"(
  const field = (label, nth = 0) => {
    const l = [...document.querySelectorAll('label')].filter((x) => x.textContent === label)[nth];
    return l && document.getElementById(l.htmlFor);
  };
  const type = (label, value, nth = 0) => {
    const el = field(label, nth);
    if (!el) return false;
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    return true;
  };
  const row = (badge) => [...document.querySelectorAll('.fp-device')].find((r) => r.querySelector('.fp-bay-badge')?.textContent === badge);
  const press = (el) => { if (!el || el.disabled) return false; el.click(); return true; };
)";

std::string js(const std::string& body) { return "(() => {" + PAGE_HELPERS + body + "})()"; }

// The station: a private bus with the test build of the daemon, the fixture
// trees under the test's directory, the station record the window loads.
class FlashWindow : public StationFlow {
 protected:
  void SetUp() override {
    StationFlow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bus.ok()) << bus.start_error();
    // The USB tree, the listing the stand-in lsusb and udevadm answer from,
    // and the only PATH of the daemon's tools.
    fs::create_directories(dir / "usb/001");
    write_file(dir / "usb-state/listing", "");
    fs::create_directories(dir / "tools");
    for (auto tool : {"sh", "bash", "cat", "grep", "sed", "tail", "cp", "sleep", "pwd", "dirname", "readlink", "mv"})
      fs::create_symlink(fs::path("/bin") / tool, dir / "tools" / tool);
    for (auto tool : {"lsusb", "udevadm"}) fs::create_symlink(DAEMON_FIXTURES / "flash/usb-bin" / tool, dir / "tools" / tool);
    // The package the default hardware number flashes, with the stand-in
    // mass-flash script; the per-board logs it leaves behind.
    package = dir / "maelo/unencrypted/full_packages/orinnxr1";
    write_file(package / "tools/kernel_flash/initrdflashimgmap.txt", "flashimg4=boot4.img\n");
    fs::copy_file(DAEMON_FIXTURES / "flash/l4t_initrd_flash.sh", package / "tools/kernel_flash/l4t_initrd_flash.sh");
    write_file(dir / "flash-logs/flash_1-1_0.log", "Flashing...\nFlash is successful\n");
    write_file(dir / "flash-logs/flash_1-2_1.log", "[ 3.1 ] ERROR: timeout\n");
    // The label script and its interpreter, which records how it was started.
    fs::create_directories(dir / "sticker/.venv/bin");
    fs::copy_file(DAEMON_FIXTURES / "jobs/fake_python3", dir / "sticker/.venv/bin/python3");
    write_file(dir / "sticker/stickers.py", "# stand-in\n");
    write_file(dir / "sticker/.venv/bin/behaviour", "ok");
    write_file(config_file(), R"({
  "bays": {
    "bays": [
      {
        "bay": 1,
        "usbid": "1-1"
      },
      {
        "bay": 2,
        "usbid": "1-2"
      }
    ]
  },
  "sticker": {
    "hardware_version": "24w01",
    "hardware_number": "Q2401/FO",
    "input_voltage": "48",
    "current_draw": "1.33",
    "printer_usb_location": "/dev/usb/lp0",
    "ip": "10.0.0.55",
    "port": "9100"
  },
  "nvme_preflashed": false
})");
  }

  fs::path config_file() const { return dir / "config/ai.zorvik.maelo/config.json"; }

  // A board in recovery mode on USB port `port`, as device `dev` of bus 1.
  void plug(int dev, const std::string& port, const std::optional<std::string>& serial) {
    char node[8];
    std::snprintf(node, sizeof node, "%03d", dev);
    write_file(dir / "usb-state/listing",
               read_text(dir / "usb-state/listing") + "Bus 001 Device " + node + ": ID 0955:7023 NVIDIA Corp. APX\n");
    const fs::path d = dir / "usb-state/devices" / (std::string("001-") + node);
    write_file(d / "port", port);
    if (serial) write_file(d / "serial", *serial);
    write_file(dir / "usb/001" / node, "");
  }

  std::unique_ptr<DaemonProcess> start_daemon(const fs::path& usb_root) {
    DaemonOptions options;
    options.binary = FLASH_STATION_DAEMON;
    options.maelo_log = "info";
    options.extra_env = {{"FAKE_USB_DIR", (dir / "usb-state").string()},
                         {"FAKE_FLASH_RECORD", (dir / "flash-record").string()},
                         {"FAKE_FLASH_LOGS", (dir / "flash-logs").string()}};
    options.args = {usb_root.string(), (dir / "maelo").string(), (dir / "tools").string(), (dir / "sticker").string()};
    auto d = std::make_unique<DaemonProcess>(bus, options);
    EXPECT_EQ(d->start_error(), "");
    EXPECT_TRUE(d->wait_ready());
    return d;
  }

  Child open_window() { return launch(HARNESS_PROGRAM, app_env(bus.address())); }

  bool page_true(const std::string& body) {
    auto v = probe(js(body));
    return v && *v == true;
  }
  bool until_page(const std::string& body, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return page_true(body); }, limit);
  }
  std::string page_string(const std::string& body) {
    auto v = probe(js(body));
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  bool open_page(const std::string& nav_label, const std::string& shown) {
    return page_true("return press(document.querySelector('[aria-label=" + nlohmann::json(nav_label).dump() + "]'));") &&
           wait_text(shown, 20s);
  }

  maelo::test::PrivateBus bus;
  fs::path package;
};

TEST_F(FlashWindow, DaemonStartUpNoticeRestartsTheMonitorOnceAndItsFailureDoesNot) {
  auto daemon = start_daemon(dir / "usb");
  Child app = open_window();
  ASSERT_TRUE(wait_until([&] { return count_lines(*daemon, RESTART) == 1; }, 90s)) << read_text(dir / "app.err");
  // The relay puts the configured bays in place of the page's "{}".
  EXPECT_EQ(count_lines(*daemon, {"Executing command: ", R"({\"bays\":{\"bays\":[{\"bay\":1,\"usbid\":\"1-1\"},{\"bay\":2,\"usbid\":\"1-2\"}]}})"}), 1u);

  // A new daemon while the page stays loaded: its start-up notice brings one restart.
  daemon.reset();
  daemon = start_daemon(dir / "usb");
  ASSERT_TRUE(wait_until([&] { return count_lines(*daemon, RESTART) == 1; }, 30s)) << read_text(dir / "app.err");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_lines(*daemon, RESTART), 1u);

  // A monitor that fails (no USB tree) sends the same text with its error: no restart follows.
  daemon.reset();
  daemon = start_daemon(dir / "no-such-usb-tree");
  ASSERT_TRUE(wait_until([&] { return count_lines(*daemon, {"USB Monitor error"}) >= 1; }, 30s)) << read_text(dir / "app.err");
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(count_lines(*daemon, RESTART), 1u);
  EXPECT_EQ(count_lines(*daemon, {"USB Monitor error"}), 1u);
}

// A monitor that ended with an error is said on the page, past its toast,
// until a listing comes from a monitor that runs again.
TEST_F(FlashWindow, AFailedMonitorIsShownUntilTheNextListing) {
  plug(4, "1-1", "1421223004567");
  auto daemon = start_daemon(dir / "no-such-usb-tree");
  Child app = open_window();
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(open_page("Flash", "USB Devices (0)")) << page_text();

  const std::string down = "const d = document.querySelector('[data-testid=usb-monitor-down]'); return d ? d.innerText.trim() : '';";
  ASSERT_TRUE(until_page("return document.querySelector('[data-testid=usb-monitor-down]') !== null;")) << page_text();
  EXPECT_EQ(page_string(down), "The USB monitor is not running: No such file or directory (os error 2)");
  // The toast goes after its few seconds; the page still says why no board is listed.
  ASSERT_TRUE(until_page("return document.querySelector('.toast') === null;")) << page_text();
  EXPECT_EQ(page_string(down), "The USB monitor is not running: No such file or directory (os error 2)");
  EXPECT_EQ(page_text().find("No USB devices connected"), std::string::npos) << page_text();
  screenshot(id, "flash-window-usb-monitor-failed.png");

  // A daemon whose monitor runs: its start-up notice restarts the monitor,
  // whose listing replaces the failure.
  daemon.reset();
  daemon = start_daemon(dir / "usb");
  ASSERT_TRUE(wait_text("USB Devices (1)", 60s)) << page_text() << read_text(dir / "app.err");
  EXPECT_TRUE(until_page("return !!row('Bay: 1');")) << page_text();
  EXPECT_EQ(page_string(down), "");
  screenshot(id, "flash-window-usb-monitor-back.png");
}

// No daemon on the bus at all: the flash and NVMe pages say it cannot be
// reached instead of showing an empty station.
TEST_F(FlashWindow, WithNoDaemonTheFlashAndNvmePagesSaySo) {
  Child app = open_window();
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(open_page("Flash", "USB Devices (0)")) << page_text();
  ASSERT_TRUE(wait_text(NOT_REACHED, 30s)) << page_text();
  EXPECT_NE(page_text().find("No boards can be listed, flashed or printed until it is back."), std::string::npos) << page_text();
  EXPECT_EQ(page_text().find("No USB devices connected"), std::string::npos) << page_text();
  screenshot(id, "flash-window-no-daemon.png");

  ASSERT_TRUE(open_page("NVMe Duplicator", "NVMe")) << page_text();
  ASSERT_TRUE(until_page("const e = document.querySelector('[data-testid=daemon-absent]');"
                         " return !!e && e.innerText.startsWith('The daemon (maelo_daemon) cannot be reached.');"))
      << page_text();
  screenshot(id, "nvme-window-no-daemon.png");
}

// The daemon leaves while the window shows its pages, nothing pressed: each
// page that needs it says so within seconds and disables what would send to
// it; a daemon that comes back is asked for the boards once, and the page
// lists them without a reload.
TEST_F(FlashWindow, ADaemonThatLeavesIsSaidOnEveryPageAndItsReturnListsAfresh) {
  plug(4, "1-1", "1421223004567");
  auto daemon = start_daemon(dir / "usb");
  Child app = open_window();
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(open_page("Flash", "USB Devices (1)")) << page_text();
  ASSERT_TRUE(until_page("return !" + FLASH_ALL + ".disabled;")) << page_text();

  daemon.reset();  // killed: its bus name loses its owner
  ASSERT_TRUE(wait_text(NOT_REACHED, 10s)) << page_text() << read_text(dir / "app.err");
  EXPECT_NE(page_text().find("No process owns ai.zorvik.flashworker on the system bus."), std::string::npos) << page_text();
  EXPECT_TRUE(page_true("return " + FLASH_ALL + ".disabled && !!row('Bay: 1') && !!document.querySelector('.daemon-stale');"))
      << page_text();
  screenshot(id, "flash-window-daemon-gone.png");
  ASSERT_TRUE(open_page("NVMe Duplicator", "No drives can be listed or flashed until it is back.")) << page_text();
  ASSERT_TRUE(open_page("Kelvo Screens", "No drive can be flashed until it is back.")) << page_text();
  ASSERT_TRUE(open_page("Flash", "No boards can be listed, flashed or printed until it is back.")) << page_text();

  daemon = start_daemon(dir / "usb");
  ASSERT_TRUE(until_page("return !document.querySelector('[data-testid=daemon-absent]') && !document.querySelector('.daemon-stale')"
                         " && !!row('Bay: 1') && !" + FLASH_ALL + ".disabled;", 60s))
      << page_text() << read_text(dir / "app.err");
  screenshot(id, "flash-window-daemon-back.png");
  // The owner's return, "daemon_ready" and the start-up notice are one start: one restart.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_lines(*daemon, RESTART), 1u);
}

// The system bus is replaced under a running window (its bus daemon killed
// and started again at the same address, the daemon started again on it):
// the window says it is reconnecting, not that the daemon comes back by
// itself, then reconnects, and the daemon's presence and the boards follow
// as after a daemon's return: one monitor restart, relayed to the new daemon.
TEST_F(FlashWindow, ABusReplacedUnderTheWindowIsReconnectedAndTheBoardsFollow) {
  plug(4, "1-1", "1421223004567");
  auto daemon = start_daemon(dir / "usb");
  Child app = open_window();
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(open_page("Flash", "USB Devices (1)")) << page_text();
  ASSERT_TRUE(until_page("return !!" + FLASH_ALL + " && !" + FLASH_ALL + ".disabled;")) << page_text();

  // WebKit's processes end with the bus they were started on, and the window
  // then loads the UI anew on its first page: the Flash page is opened again
  // whenever it is not the one shown.
  const std::string on_flash =
      "const nav = document.querySelector('[aria-label=\"Flash\"]');"
      " if (nav && nav.getAttribute('aria-current') !== 'page') { nav.click(); return false; }";
  daemon.reset();
  bus.kill_bus();
  ASSERT_TRUE(until_page(on_flash + " const n = document.querySelector('[data-testid=daemon-absent]');"
                         " return !!n && n.innerText.includes('The station lost its connection to the system bus and is reconnecting.')"
                         " && n.innerText.includes('until it is back');", 30s))
      << page_text() << read_text(dir / "app.err");
  ASSERT_TRUE(bus.restart_bus()) << bus.start_error();
  daemon = start_daemon(dir / "usb");
  ASSERT_TRUE(until_page(on_flash + " return !document.querySelector('[data-testid=daemon-absent]') && !document.querySelector('.daemon-stale')"
                         " && !!row('Bay: 1') && !!" + FLASH_ALL + " && !" + FLASH_ALL + ".disabled;", 60s))
      << page_text() << read_text(dir / "app.err");
  ASSERT_TRUE(wait_until([&] { return count_lines(*daemon, RESTART) >= 1; }, 30s))
      << ::testing::PrintToString(daemon->out().lines());
  EXPECT_EQ(app.wait_for(0ms), std::nullopt) << "the window ended: " << read_text(dir / "app.err");
  screenshot(id, "flash-window-bus-back.png");
  // One return, one restart, however the window's page met the bus's end.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_lines(*daemon, RESTART), 1u);
}

TEST_F(FlashWindow, OperatorFlashesPrintsAndEditsTheSettings) {
  plug(4, "1-1", "1421223004567");
  plug(5, "1-2", "1421223004568");
  plug(6, "3-4", std::nullopt);
  auto daemon = start_daemon(dir / "usb");
  Child app = open_window();
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());

  // The boards of the fixture tree, by bay; the unnamed port first.
  ASSERT_TRUE(open_page("Flash", "USB Devices (3)")) << page_text() << read_text(dir / "app.err");
  EXPECT_EQ(page_string("return [...document.querySelectorAll('.fp-bay-badge')].map((b) => b.textContent).join(',');"),
            "Bay: ?,Bay: 1,Bay: 2");

  // "Flash All": the stand-in script runs for all three; the page shows each verdict.
  ASSERT_TRUE(click("Flash All (3)")) << page_text();
  ASSERT_TRUE(wait_text("Device enumeration timed out", 60s)) << page_text() << read_text(dir / "app.err");
  ASSERT_TRUE(wait_text("Flash All (3)", 10s)) << page_text();
  EXPECT_EQ(read_text(dir / "flash-record"), "--flash-only --massflash 3 --network usb0\n" + package.string() + "\n");
  EXPECT_EQ(page_string("return row('Bay: 1').innerText.trim();"), "Bay: 1\n1421223004567\nNVIDIA Corp. APX\nFlashed\nPrint");
  EXPECT_EQ(page_string("return row('Bay: 2').querySelector('.flash-error').innerText.trim();"),
            "Device enumeration timed out\nTry a powered USB hub or shorter cable. Unplug other USB devices from the host.");
  EXPECT_EQ(page_string("return row('Bay: ?').querySelector('.flash-error strong').innerText.trim();"), "No flash log produced");
  EXPECT_TRUE(page_true("return row('Bay: 2').querySelector('.fp-print-button').disabled;"));
  screenshot(id, "flash-window-flash-page.png");

  // "Print" on the flashed board: the label script gets the stored sticker values and its serial.
  ASSERT_TRUE(page_true("return press(row('Bay: 1').querySelector('.fp-print-button'));"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "sticker/.venv/bin/argv"); }, 30s)) << read_text(dir / "app.err");
  std::string argv = read_text(dir / "sticker/.venv/bin/argv");
  std::replace(argv.begin(), argv.end(), '\0', ' ');
  EXPECT_EQ(argv, (dir / "sticker/stickers.py").string() +
                      " --method auto --device /dev/usb/lp0 --hardware Q2401/FO --version 24w01 --voltage 48 --current 1.33"
                      " --serial 1421223004567 ");
  EXPECT_TRUE(until_page("return row('Bay: 1').querySelector('.fp-print-button').innerText === 'Print';")) << page_text();

  // Settings: a change is stored in config.json, whole and without a leftover temporary file.
  ASSERT_TRUE(open_page("Settings", "USB Bay Configuration")) << page_text();
  ASSERT_TRUE(until_page("return !!field('Printer Port');"));
  ASSERT_TRUE(page_true("return type('Printer Port', '9101') && type('Bay', '5', 1);"));
  ASSERT_TRUE(click("Save"));
  ASSERT_TRUE(wait_text("Saved", 20s)) << page_text();
  const std::string saved = read_text(config_file());
  auto stored = nlohmann::ordered_json::parse(saved, nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << saved;
  EXPECT_EQ(stored["sticker"]["port"], "9101");
  // The selection stands for the record's "Q2401/FO", so the first save stores it.
  EXPECT_EQ(stored["sticker"]["hardware_number"], "Q2401/F0 rev1");
  EXPECT_EQ(stored["bays"].dump(), R"({"bays":[{"bay":1,"usbid":"1-1"},{"bay":5,"usbid":"1-2"}]})");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(config_file().parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "only config.json is left";
  screenshot(id, "flash-window-settings-page.png");

  // A bay the core's reader refuses: its text is shown and the file stays as saved.
  ASSERT_TRUE(page_true("return type('Bay', '-1', 0);"));
  ASSERT_TRUE(click("Save"));
  ASSERT_TRUE(wait_text("Failed to save configuration", 20s)) << page_text();
  const std::string shown = page_string("return document.querySelector('.st-error').innerText.trim();");
  EXPECT_TRUE(shown.starts_with("Failed to save configuration\ninvalid value: integer `-1`, expected u32 at line 1 column ")) << shown;
  EXPECT_EQ(read_text(config_file()), saved);

  // The next load restarts the monitor with the saved bays: the board on 1-2 is now in bay 5.
  ASSERT_TRUE(page_true("location.reload(); return true;"));
  ASSERT_TRUE(wait_until([&] { return count_lines(*daemon, {"Executing command: ", R"({\"bay\":5,\"usbid\":\"1-2\"})"}) == 1; }, 60s))
      << read_text(dir / "app.err");
  ASSERT_TRUE(until_page("return !!document.querySelector('nav');", 60s)) << page_text();
  ASSERT_TRUE(open_page("Flash", "USB Devices (3)")) << page_text();
  EXPECT_TRUE(until_page("return !!row('Bay: 5');")) << page_text();

  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
  EXPECT_TRUE(daemon->out().wait_for_text("All background workers stopped", 10s));
}

}  // namespace
