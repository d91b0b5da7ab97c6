// The USB monitor and the board flash worker through a test build of the real
// daemon on a private system bus, with fixture trees and stand-in tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "flash_client/records.hpp"
#include "private_bus.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maelo::test::DaemonProcess;
using maelo::test::EventRecorder;
using maelo::test::PrivateBus;

namespace {

const fs::path FIXTURES = fs::path(MAELO_SOURCE_DIR) / "maelo_daemon/tests/fixtures/flash";

// mkdtemp rewrites the X's in place, so the template must be a writable array. The destructor
// takes the error_code overload because an exception there would terminate the program.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/flash_bus_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that can't be opened reads as an empty string, which the loops polling a pid file or
// /proc rely on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Ev = maelo::test::EventRecorder::DaemonEventText;

// The daemon on its own bus, with the fixture layout under one temp dir:
// usb/ (device tree), maelo/ (package root), bin/ (the only PATH of its tools).
struct Station {
  // Members are destroyed in reverse order, so the daemon and the recorder go before the bus and
  // the temp dir goes last, after the processes that use it. Keep tmp first.
  TempDir tmp;
  PrivateBus bus;
  std::unique_ptr<EventRecorder> events;
  std::unique_ptr<DaemonProcess> daemon;
  std::shared_ptr<maelo::bus::Connection> client;

  Station() {
    fs::create_directories(tmp.path / "usb/001");
    fs::create_directories(tmp.path / "state/devices");
    fs::create_directories(tmp.path / "bin");
    for (auto tool : {"sh", "bash", "cat", "grep", "sed", "tail", "cp", "sleep", "pwd"})
      fs::create_symlink(fs::path("/bin") / tool, tmp.path / "bin" / tool);
    for (auto tool : {"lsusb", "udevadm"}) fs::create_symlink(FIXTURES / "usb-bin" / tool, tmp.path / "bin" / tool);
    write_file(tmp.path / "state/listing", "");
  }

  // Separate from the constructor because ASSERT_ macros return from their function and need one
  // that returns void; it also lets a test add files first.
  void start(std::map<std::string, std::string> env) {
    ASSERT_TRUE(bus.ok()) << bus.start_error();
    // The recorder has to listen before the daemon runs, or it would miss the two start-up
    // announcements that wait_events() skips.
    events = std::make_unique<EventRecorder>(bus);
    ASSERT_EQ(events->start_error(), "");
    env["FAKE_USB_DIR"] = (tmp.path / "state").string();
    daemon = std::make_unique<DaemonProcess>(
        bus, maelo::test::DaemonOptions{.binary = maelo::test::built_program("maelo_daemon/flash_test_daemon"),
                                        .maelo_log = "debug",
                                        .extra_env = env,
                                        .args = {(tmp.path / "usb").string(), (tmp.path / "maelo").string(),
                                                 (tmp.path / "bin").string()}});
    ASSERT_EQ(daemon->start_error(), "");
    ASSERT_TRUE(daemon->wait_ready());
    auto conn = bus.connect();
    ASSERT_TRUE(conn.has_value());
    client = *conn;
  }

  // The reply proves just that the command was passed on. The worker's result comes later as an
  // event or log line, so callers follow this with a wait.
  void command(std::string type, std::string payload) {
    auto reply = client->call_method(maelo::kDaemonBusName, maelo::kDaemonObjectPath, maelo::kDaemonInterface,
                                     "ExecuteCommand", maelo::to_json(maelo::DaemonCommand{type, payload}),
                                     maelo::bus::Timeout::after(10s));
    ASSERT_TRUE(reply.has_value()) << type;
    EXPECT_EQ(*reply, "Command forwarded");
  }

  std::string log() const {
    std::string all;
    for (const auto& l : daemon->out().lines()) all += l + "\n";
    return all;
  }

  // Waits until `n` log lines contain `text`.
  bool wait_log_count(const std::string& text, std::size_t n, std::chrono::milliseconds bound = 10s) const {
    // The count covers the whole log, so a second occurrence is awaited with n = 2. The lines are
    // checked before the clock, which gives one look even with a bound of zero.
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto lines = daemon->out().lines();
      auto count = std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
      if (static_cast<std::size_t>(count) >= n) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Events after the two start-up announcements.
  std::vector<Ev> wait_events(std::size_t n, std::chrono::milliseconds bound = 20s) {
    return events->wait_for_daemon_events(2, n, bound);
  }
};

}  // namespace

TEST(FlashBus, UsbMonitorReportsAttachedBoardsWithTheirBays) {
  Station s;
  s.start({});
  // Bay 2 is tied to port 1-2, where the board below appears, so its report must carry bay 2.
  s.command("usb_worker_restart", R"({"bays":{"bays":[{"bay":1,"usbid":"1-1"},{"bay":2,"usbid":"1-2"}]}})");
  std::vector<Ev> expected{{"usb_change", R"({"devices":[]})"}};
  EXPECT_EQ(s.wait_events(1), expected);

  write_file(s.tmp.path / "state/listing", "Bus 001 Device 004: ID 0955:7023 NVIDIA Corp. APX\n");
  write_file(s.tmp.path / "state/devices/001-004/port", "1-2");
  write_file(s.tmp.path / "state/devices/001-004/serial", "1421223004567");
  // The device node comes last: its appearance in the watched tree sets off the new report, and
  // the listing, port and serial must be in place by then.
  write_file(s.tmp.path / "usb/001/004", "");
  expected.push_back(
      {"usb_change", R"({"devices":[{"id":"1-2","name":"NVIDIA Corp. APX","serial":"1421223004567","bay":2}]})"});
  EXPECT_EQ(s.wait_events(2), expected);

  s.command("stop_all_workers", "{}");
  EXPECT_TRUE(s.daemon->out().wait_for_text("All background workers stopped", 10s));
  EXPECT_TRUE(s.daemon->out().wait_for_text("USB Monitor cleanup complete", 10s)) << s.log();
  EXPECT_TRUE(s.daemon->out().wait_for_text("USB Monitor stopped", 10s));
}

TEST(FlashBus, FlashRunAndItsStop) {
  Station s;
  const fs::path pkg = s.tmp.path / "maelo/unencrypted/full_packages/orin";
  // The highest index is 1 and counting starts at 0, so the map allows two boards, just the
  // flash_num sent below.
  write_file(pkg / "tools/kernel_flash/initrdflashimgmap.txt", "flashimg1=boot1.img\n");
  fs::copy_file(FIXTURES / "l4t_initrd_flash.sh", pkg / "tools/kernel_flash/l4t_initrd_flash.sh");
  // The text between the underscores is the board's key in flash_status. Board 1-1 succeeds; the
  // log of 1-2 matches the timeout rule, which supplies the title and action expected below.
  write_file(s.tmp.path / "logs/flash_1-1_0.log", "Flash is successful\n");
  write_file(s.tmp.path / "logs/flash_1-2_1.log", "[ 3.1 ] ERROR: timeout\n");
  const fs::path pids = s.tmp.path / "pids";
  // The file named by FAKE_FLASH_HANG_IF doesn't exist yet, so the first run ends by itself;
  // creating it later makes the next run hang without restarting the daemon.
  s.start({{"FAKE_FLASH_RECORD", (s.tmp.path / "record").string()},
           {"FAKE_FLASH_LOGS", (s.tmp.path / "logs").string()},
           {"FAKE_FLASH_HANG_IF", (s.tmp.path / "hang").string()},
           {"FAKE_FLASH_PIDS", pids.string()}});

  const std::string payload = R"({"flash_num":2,"device_type":"orin","encrypted":false,"nvme_preflashed":false})";
  s.command("flash_worker_start_flash", payload);
  // The outer success stays true although board 1-2 failed: it speaks for the run, flash_status
  // for each board.
  std::vector<Ev> expected{
      {"start_flash_event", R"({"success":true})"},
      {"flash_event", R"({"success":true,"flash_status":{"1-1":true,"1-2":false},"device_errors":{"1-2":)"
                      R"({"title":"Device enumeration timed out","action":"Try a powered USB hub or shorter cable. )"
                      R"(Unplug other USB devices from the host."}}})"}};
  EXPECT_EQ(s.wait_events(2), expected);
  EXPECT_EQ(read_file(s.tmp.path / "record"), "--flash-only --massflash 2 --network usb0\n" + pkg.string() + "\n");
  ASSERT_TRUE(s.wait_log_count("Flasher stopped", 1));

  // A run whose per-board flashers hang: the stop kills them all and sends nothing.
  write_file(s.tmp.path / "hang", "");
  // The end line comes just before the task counts as finished: a start in
  // between is refused (and logged), so try again then.
  for (std::size_t refusals = 0; refusals < 50; ++refusals) {
    s.command("flash_worker_start_flash", payload);
    // Each refusal logs one more line: the first try waits for one, the second for two. Two
    // seconds without the new line mean that this start was accepted.
    if (!s.wait_log_count("Flasher already running", refusals + 1, 2s)) break;
  }
  expected.push_back({"start_flash_event", R"({"success":true})"});
  EXPECT_EQ(s.wait_events(3), expected);
  std::vector<pid_t> flashers;
  for (int i = 0; i < 500 && flashers.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    // The whole file is read again in each pass, so the list must be emptied or one pid seen twice
    // would count as two flashers.
    flashers.clear();
    std::istringstream in(read_file(pids));
    for (pid_t pid; in >> pid;) flashers.push_back(pid);
  }
  ASSERT_EQ(flashers.size(), 2u);
  // The stop must work without parsing its payload.
  s.command("flash_worker_stop_flash", "not json at all");
  EXPECT_TRUE(s.wait_log_count("Flasher stopped", 2));
  for (pid_t pid : flashers) {
    bool dead = false;
    for (int i = 0; i < 250 && !dead; ++i) {
      // A process counts as dead when its stat file can't be read or when its state, the field
      // after the name in parentheses, is Z: killed, but not yet reaped by its parent.
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      dead = stat.empty() || stat.find(") Z ") != std::string::npos;
      if (!dead) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(dead) << pid;
  }
  // An event wrongly sent after the stop would need time to arrive, so the check without waiting
  // comes after this pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.wait_events(3, 0ms), expected);
  EXPECT_FALSE(s.daemon->out().wait_for_text("Task didn't stop gracefully", 0ms));
}

// The shipped daemon with its fixed paths. On a machine without USB device
// tree the monitor must fail as a missing watch root does.
TEST(FlashBusShipped, UsbMonitorWithoutDeviceTree) {
  if (fs::exists("/dev/bus/usb")) GTEST_SKIP() << "this machine has a USB device tree";
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  EventRecorder events(bus);
  DaemonProcess daemon(bus, maelo::test::DaemonOptions{.maelo_log = "info"});
  ASSERT_TRUE(daemon.wait_ready());
  auto client = bus.connect();
  ASSERT_TRUE(client.has_value());
  auto reply = (*client)->call_method(
      maelo::kDaemonBusName, maelo::kDaemonObjectPath, maelo::kDaemonInterface, "ExecuteCommand",
      maelo::to_json(maelo::DaemonCommand{"usb_worker_restart", R"({"bays":{"bays":[]}})"}),
      maelo::bus::Timeout::after(10s));
  ASSERT_TRUE(reply.has_value());
  // The two start-up announcements come first in the raw list, so the error is the third, at index
  // 2.
  auto raw = events.wait_for_count(3, 20s);
  ASSERT_EQ(raw.size(), 3u);
  auto e = maelo::read_record<maelo::DaemonEvent>(raw[2].event_json);
  ASSERT_TRUE(e.has_value());
  // The payload contains a parenthesis followed by a quote, which would end a plain raw string
  // early; hence the delimiter x.
  EXPECT_EQ((Ev{e->event_type, e->payload}),
            (Ev{"error_event", R"({"worker":"usb_monitor","message":"USB monitor failed. Auto Restarting.",)"
                               R"x("action":null,"stderr":"No such file or directory (os error 2)"})x"}));
  EXPECT_TRUE(daemon.out().wait_for_text("USB Monitor stopped", 10s));
}

// The shipped daemon flashing a fixture package placed at its fixed root, in
// a mount namespace of its own (a tmpfs over /opt): needs root and unshare.
TEST(FlashBusShipped, FlashRunFromTheFixedPackageRoot) {
  // Root alone isn't enough where namespaces are barred, so a harmless unshare is tried first.
  if (::geteuid() != 0 || ::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and mount namespaces";
  TempDir tmp;
  const fs::path pkg = tmp.path / "tree/unencrypted/full_packages/orin";
  write_file(pkg / "tools/kernel_flash/initrdflashimgmap.txt", "flashimg0=boot0.img\n");
  fs::copy_file(FIXTURES / "l4t_initrd_flash.sh", pkg / "tools/kernel_flash/l4t_initrd_flash.sh");
  write_file(tmp.path / "logs/flash_1-3_0.log", "Flash is successful\n");
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  EventRecorder events(bus);
  // The word sh after the script fills $0, so $1 is the tree and $2 the daemon. The tmpfs covers
  // /opt in this namespace alone, and /tmp stays visible, so the record and log paths still work.
  // With exec the daemon replaces the shell instead of running as its child.
  std::string script = "mount -t tmpfs none /opt && mkdir /opt/maelo && cp -R \"$1\"/. /opt/maelo/ && exec \"$2\"";
  DaemonProcess daemon(
      bus, maelo::test::DaemonOptions{
               .binary = "/usr/bin/unshare",
               .maelo_log = "info",
               .extra_env = {{"FAKE_FLASH_RECORD", (tmp.path / "record").string()},
                             {"FAKE_FLASH_LOGS", (tmp.path / "logs").string()}},
               .args = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", (tmp.path / "tree").string(),
                        maelo::test::built_program("maelo_daemon/maelo_daemon").string()}});
  ASSERT_TRUE(daemon.wait_ready());
  auto client = bus.connect();
  ASSERT_TRUE(client.has_value());
  auto reply = (*client)->call_method(
      maelo::kDaemonBusName, maelo::kDaemonObjectPath, maelo::kDaemonInterface, "ExecuteCommand",
      maelo::to_json(maelo::DaemonCommand{
          "flash_worker_start_flash", R"({"flash_num":1,"device_type":"orin","encrypted":false,"nvme_preflashed":false})"}),
      maelo::bus::Timeout::after(10s));
  ASSERT_TRUE(reply.has_value());
  auto raw = events.wait_for_count(4, 20s);
  ASSERT_EQ(raw.size(), 4u);
  auto e = maelo::read_record<maelo::DaemonEvent>(raw[3].event_json);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((Ev{e->event_type, e->payload}),
            (Ev{"flash_event", R"({"success":true,"flash_status":{"1-3":true},"device_errors":{}})"}));
  // The second line names the fixed root, not the temp tree it was copied from.
  EXPECT_EQ(read_file(tmp.path / "record"),
            "--flash-only --massflash 1 --network usb0\n/opt/maelo/unencrypted/full_packages/orin\n");
}
