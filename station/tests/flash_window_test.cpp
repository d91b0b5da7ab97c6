// The real station window under Xvfb against a test build of the real daemon
// on a private system bus: boards from a fixture USB tree, stand-in vendor
// flashing tools and a stand-in label script. The page is read and driven
// through WebKit's remote inspector.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "private_bus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maelo::test::DaemonOptions;
using maelo::test::DaemonProcess;
using maelo::test::PrivateBus;

const fs::path DAEMON_FIXTURES = fs::path(MAELO_SOURCE_DIR) / "maelo_daemon/tests/fixtures";
const fs::path PAGE_TOOL = fs::path(MAELO_SOURCE_DIR) / "station/tests/fixtures/flash-window/page.py";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::size_t count_lines(const DaemonProcess& p, const std::vector<std::string>& needles) {
  auto lines = p.out().lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return l.find(n) != std::string::npos; });
  }));
}

// A loopback port nothing listens on now; the window binds it a moment later.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The fixture station: a private bus, the daemon's trees under one temporary
// directory, an X server and the window with its inspector.
class FlashWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/flash-window-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(bus.ok()) << bus.start_error();
    // The USB tree, the listing the stand-in lsusb/udevadm answer from, and
    // the only PATH of the daemon's tools.
    fs::create_directories(dir / "usb/001");
    fs::create_directories(dir / "usb-state/devices");
    write_file(dir / "usb-state/listing", "");
    fs::create_directories(dir / "bin");
    for (auto tool : {"sh", "bash", "cat", "grep", "sed", "tail", "cp", "sleep", "pwd", "dirname", "readlink", "mv"})
      fs::create_symlink(fs::path("/bin") / tool, dir / "bin" / tool);
    for (auto tool : {"lsusb", "udevadm"}) fs::create_symlink(DAEMON_FIXTURES / "flash/usb-bin" / tool, dir / "bin" / tool);
    // The board package the default hardware number flashes, with the
    // stand-in mass-flash script and the logs it leaves.
    const fs::path pkg = dir / "maelo/unencrypted/full_packages/orinnxr1";
    write_file(pkg / "tools/kernel_flash/initrdflashimgmap.txt", "flashimg4=boot4.img\n");
    fs::copy_file(DAEMON_FIXTURES / "flash/l4t_initrd_flash.sh", pkg / "tools/kernel_flash/l4t_initrd_flash.sh");
    // The label script's interpreter: records its arguments, succeeds.
    fs::create_directories(dir / "sticker/.venv/bin");
    fs::copy_file(DAEMON_FIXTURES / "jobs/fake_python3", dir / "sticker/.venv/bin/python3");
    write_file(dir / "sticker/stickers.py", "# stand-in\n");
    write_file(dir / "sticker/.venv/bin/behaviour", "ok");
    // The station record the window loads: two named bays.
    write_file(dir / "config/ai.zorvik.maelo/config.json", R"({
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
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    window.reset();
    xserver.reset();
    daemon.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  // A board in recovery mode on USB port `port` (bus 1, device `dev`).
  void plug(int dev, const std::string& port, const std::optional<std::string>& serial) {
    char node[8];
    std::snprintf(node, sizeof node, "%03d", dev);
    std::string listing = read_file(dir / "usb-state/listing");
    listing += "Bus 001 Device " + std::string(node) + ": ID 0955:7023 NVIDIA Corp. APX\n";
    write_file(dir / "usb-state/listing", listing);
    const fs::path d = dir / "usb-state/devices" / ("001-" + std::string(node));
    write_file(d / "port", port);
    if (serial) write_file(d / "serial", *serial);
    write_file(dir / "usb/001" / node, "");
  }

  std::unique_ptr<DaemonProcess> start_daemon(const fs::path& usb_root, std::map<std::string, std::string> env = {}) {
    env["FAKE_USB_DIR"] = (dir / "usb-state").string();
    env["FAKE_FLASH_RECORD"] = (dir / "flash-record").string();
    env["FAKE_FLASH_LOGS"] = (dir / "flash-logs").string();
    auto d = std::make_unique<DaemonProcess>(
        bus, DaemonOptions{.binary = maelo::test::built_program("station/flash_station_daemon"),
                           .maelo_log = "info",
                           .extra_env = env,
                           .args = {usb_root.string(), (dir / "maelo").string(), (dir / "bin").string(),
                                    (dir / "sticker").string()}});
    EXPECT_EQ(d->start_error(), "");
    EXPECT_TRUE(d->wait_ready());
    return d;
  }

  // Xvfb on a display number of its own choosing, then the window.
  void start_window() {
    xserver = std::make_unique<DaemonProcess>(
        bus, DaemonOptions{.binary = "/usr/bin/Xvfb", .args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}});
    auto number = xserver->out().wait_for([](const std::string& l) { return !l.empty(); }, 20s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    display = ":" + *number;
    inspector_port = free_port();
    window = std::make_unique<DaemonProcess>(
        bus, DaemonOptions{.binary = maelo::test::built_program("station/zorvik-maelo-table"),
                           .extra_env = {
                               {"HOME", dir.string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"XDG_CACHE_HOME", (dir / "cache").string()},
                               {"XDG_RUNTIME_DIR", (dir / "run").string()},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session-bus").string()},
                               {"DISPLAY", display},
                               {"GDK_BACKEND", "x11"},
                               {"NO_AT_BRIDGE", "1"},
                               {"LANG", "C.UTF-8"},
                               {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port)},
                               {"ASAN_OPTIONS", "detect_leaks=0"},
                           }});
    ASSERT_EQ(window->start_error(), "");
  }

  // Runs a program to its end; its standard output.
  std::string run(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
    DaemonProcess p(bus, DaemonOptions{.binary = argv[0],
                                       .extra_env = {{"DISPLAY", display}},
                                       .args = std::vector<std::string>(argv.begin() + 1, argv.end())});
    p.wait_exit(limit);
    std::string out;
    for (const auto& l : p.out().lines()) out += l + "\n";
    return out;
  }

  // The value of a script expression in the window's page (promises awaited).
  nlohmann::json page(const std::string& expression) {
    std::string out = run({"/usr/bin/python3", PAGE_TOOL.string(), std::to_string(inspector_port), expression, "30"});
    auto v = nlohmann::json::parse(out, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return nlohmann::json{{"err", "no answer: " + out}};
    return v;
  }

  // Waits until the page's value of `expression` is true.
  bool page_until(const std::string& expression, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return page(expression) == nlohmann::json{{"ok", true}}; }, limit);
  }

  std::string app_log() const {
    std::string all;
    for (const auto& l : window->out().lines()) all += l + "\n";
    for (const auto& l : window->err().lines()) all += l + "\n";
    return all;
  }

  fs::path dir;
  PrivateBus bus;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<DaemonProcess> xserver;
  std::unique_ptr<DaemonProcess> window;
  std::string display;
  std::uint16_t inspector_port = 0;
};

const std::vector<std::string> RESTART = {"Executing command: ", "usb_worker_restart"};

TEST_F(FlashWindow, DaemonStartUpNoticeRestartsTheMonitorOnceAndItsFailureDoesNot) {
  daemon = start_daemon(dir / "usb");
  start_window();
  ASSERT_TRUE(eventually([&] { return count_lines(*daemon, RESTART) == 1; }, 90s)) << app_log();
  // The relay puts the configured bays in place of the page's "{}".
  EXPECT_EQ(count_lines(*daemon, {"Executing command: ", R"({\"bays\":{\"bays\":[{\"bay\":1,\"usbid\":\"1-1\"},{\"bay\":2,\"usbid\":\"1-2\"}]}})"}), 1u)
      << daemon->out().lines().back();

  // A new daemon while the page stays loaded: its start-up notice brings exactly one restart.
  daemon.reset();
  daemon = start_daemon(dir / "usb");
  ASSERT_TRUE(eventually([&] { return count_lines(*daemon, RESTART) == 1; }, 30s)) << app_log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_lines(*daemon, RESTART), 1u);

  // A monitor that fails (no USB tree) reports the same text with its error: no restart follows it.
  daemon.reset();
  daemon = start_daemon(dir / "no-such-usb-tree");
  ASSERT_TRUE(eventually([&] { return count_lines(*daemon, {"USB Monitor error"}) >= 1; }, 30s)) << app_log();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(count_lines(*daemon, RESTART), 1u);
  EXPECT_EQ(count_lines(*daemon, {"USB Monitor error"}), 1u);
}

}  // namespace
