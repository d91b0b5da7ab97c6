// USB monitor: probe parsing tables, and the monitor itself on a fixture
// device tree (real inotify) with stand-in lsusb/udevadm.
#include "workers/usb_monitor.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/flash/worker_harness.hpp"
#include "flash_client/records.hpp"

using namespace flash_test;
using maelo::Bay;
using maelo::Device;
namespace probe = maelo::usb_probe;

// Each row holds either the fields or the fault that parse_listing_line must give for one line.
// Words may be split by any run of blanks, and trailing colons come off both numbers, so "010::"
// reads as "010". The name is words seven to nine and stays empty when fewer than nine exist:
// "NVIDIA Corp." ends at word eight, giving "". One and three digits pass as a number; four
// digits, no digits or other characters give bad_numbers.
TEST(UsbProbe, ListingLines) {
  using LF = probe::LineFault;
  // A row sets exactly one of parsed and fault; the loop dereferences fault whenever parsed is
  // empty.
  struct Case {
    std::string line;
    std::optional<probe::ListingLine> parsed;
    std::optional<LF> fault;
  } cases[] = {
      {"Bus 001 Device 004: ID 0955:7023 NVIDIA Corp. APX Orin module", probe::ListingLine{"001", "004", "NVIDIA Corp. APX"}, {}},
      {"Bus 1 Device 4: ID 0955:7023 NVIDIA Corp.", probe::ListingLine{"1", "4", ""}, {}},  // 8 words
      {"Bus 002: Device 010:: ID 0955:7023 a b c d e f", probe::ListingLine{"002", "010", "a b c"}, {}},
      {"  Bus\t003   Device 001: ID 0955:0001 x y z", probe::ListingLine{"003", "001", "x y z"}, {}},
      {"Bus 001 Device", std::nullopt, LF::too_short},
      {"", std::nullopt, LF::too_short},
      // These numbers end up in shell command lines.
      {"Bus 1;reboot Device 004: ID 0955:7023", std::nullopt, LF::bad_numbers},
      {"Bus 001 Device $(id): ID 0955:7023", std::nullopt, LF::bad_numbers},
      {"Bus 0001 Device 004: ID 0955:7023", std::nullopt, LF::bad_numbers},
      {"Bus 001 Device : ID 0955:7023", std::nullopt, LF::bad_numbers},
  };
  for (const auto& c : cases) {
    auto r = probe::parse_listing_line(c.line);
    if (c.parsed) {
      // ASSERT rather than EXPECT, because the next lines dereference the result.
      ASSERT_TRUE(r.has_value()) << c.line;
      EXPECT_EQ(r->bus, c.parsed->bus) << c.line;
      EXPECT_EQ(r->device, c.parsed->device) << c.line;
      EXPECT_EQ(r->name, c.parsed->name) << c.line;
    } else {
      ASSERT_FALSE(r.has_value()) << c.line;
      EXPECT_EQ(r.error(), *c.fault) << c.line;
    }
  }
}

TEST(UsbProbe, OutputsOfTheUdevQueries) {
  // A carriage return before the newline is dropped, and a last line without a newline still
  // counts.
  EXPECT_EQ(probe::split_lines("a\r\nb\nlast"), (std::vector<std::string>{"a", "b", "last"}));
  // Blank lines inside the text are kept, but the final newline does not add an empty entry.
  EXPECT_EQ(probe::split_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(probe::split_lines("").empty());

  // The port is what follows the last slash, trimmed, or the whole trimmed text when there is no
  // slash: "/x/ 2-1 \n" gives "2-1".
  struct PortCase {
    std::string out, port;
  } ports[] = {{"/devices/pci0000:00/usb1/1-2\n", "1-2"}, {"1-3.1\n", "1-3.1"}, {"", ""}, {"/x/ 2-1 \n", "2-1"}};
  for (const auto& c : ports) EXPECT_EQ(probe::port_from_udev_path(c.out), c.port) << c.out;

  // The serial is the second "="-separated field, trimmed, and it counts only if it is non-empty
  // and all digits. The key is not checked, so "A=12=34" gives "12".
  struct SerialCase {
    std::string out;
    std::optional<std::string> serial;
  } serials[] = {{"ID_SERIAL_SHORT=1421223004567\n", "1421223004567"},
                 {"ID_SERIAL_SHORT= 42 \n", "42"},
                 {"ID_SERIAL_SHORT=12a4\n", std::nullopt},
                 {"ID_SERIAL_SHORT=\n", std::nullopt},
                 {"", std::nullopt},
                 {"A=12=34", "12"}};
  for (const auto& c : serials) EXPECT_EQ(probe::serial_from_property(c.out), c.serial) << c.out;

  // Both sides are trimmed before comparing, so " 1-2 " in the table matches "1-2". Bays 1 and 3
  // share a port and the first one wins. An unknown port gives bay 0, while an empty port matches
  // the empty entry of bay 4.
  std::vector<Bay> bays{{1, "1-1"}, {2, " 1-2 "}, {3, "1-1"}, {4, ""}};
  struct BayCase {
    std::string port;
    std::uint32_t bay;
  } bay_cases[] = {{"1-1", 1}, {"1-2", 2}, {"1-9", 0}, {"", 4}, {" 1-2", 2}};
  for (const auto& c : bay_cases) EXPECT_EQ(probe::bay_for(c.port, bays), c.bay) << c.port;
}

namespace {

// A fixture USB device tree and the stand-ins' state.
struct UsbFixture {
  TempDir tmp;
  fs::path root;
  fs::path state;
  maelo::UsbMonitorPaths paths;
  // Ports other than these two are reported with bay 0.
  std::vector<Bay> bays{{1, "1-1"}, {2, "1-2"}};

  UsbFixture() {
    root = tmp.path() / "usb";
    state = tmp.path() / "state";
    fs::create_directories(root / "001");
    fs::create_directories(state / "devices");
    write_file(root / "001/001", "");
    paths.usb_root = root;
    paths.tool_env["FAKE_USB_DIR"] = state.string();
    // Only this directory is searched, so a test can take a tool away.
    fs::create_directories(tmp.path() / "bin");
    // The links are made without checking their targets, so a tool that is not in /bin leaves a
    // dangling link. FailuresWhileWatching removes the sh link and puts it back in mid-run.
    for (auto tool : {"sh", "bash", "cat", "grep", "sed", "sleep"})
      fs::create_symlink(fs::path("/bin") / tool, tmp.path() / "bin" / tool);
    for (auto tool : {"lsusb", "udevadm"})
      fs::create_symlink(fixture_dir() / "usb-bin" / tool, tmp.path() / "bin" / tool);
    paths.tool_env["PATH"] = (tmp.path() / "bin").string();
    listing("");
  }
  void listing(const std::string& text) { write_file(state / "listing", text); }
  // bus_dev joins the two numbers as the listing prints them, such as "001-004". Without a serial
  // no file is written, so a serial from an earlier call for the same device would stay.
  // write_file has to create the device's directory, as nothing else does.
  void device(const std::string& bus_dev, const std::string& port, std::optional<std::string> serial) {
    write_file(state / "devices" / bus_dev / "port", port);
    if (serial) write_file(state / "devices" / bus_dev / "serial", *serial);
  }
  std::string calls() { return read_file(state / "calls"); }
};

// Expected payloads go through the daemon's own serializer, so the tests compare records and do
// not pin the JSON text.
std::string devices_json(std::vector<Device> d) { return maelo::to_json(maelo::Devices{std::move(d)}); }

// Carried by the error event that a monitor sends when it ends on a failure; that event suggests
// no action.
const std::string FAILED_RESTART = "USB monitor failed. Auto Restarting.";

}  // namespace

// Covers the path from listing to device records without a monitor. The third line is kept
// although "0955" stands in the second half of its ID, and the Intel line, which lacks it, is left
// out.
TEST(UsbProbe, EnumerationWithStandInTools) {
  UsbFixture f;
  f.listing(
      "Bus 001 Device 004: ID 0955:7023 NVIDIA Corp. APX\n"
      "Bus 001 Device 002: ID 8087:0024 Intel Corp. Hub\n"
      "Bus 001 Device 003: ID 1d6b:0955 Other vendor thing here\r\n"
      "Bus 1$(x) Device 009: ID 0955:7023 NVIDIA Corp. APX\n"
      "Bus 002 Device 007: ID 0955:7023 NVIDIA\n");
  f.device("001-004", "1-2", "1421223004567");
  f.device("001-003", "1-7", "abc");
  f.device("002-007", "1-1", std::nullopt);
  LogCapture logs;
  Runtime rt;
  auto r = rt.run(probe::get_nvidia_usb_devices(f.bays, f.paths));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Results follow listing order. A serial that is not all digits or is absent leaves the field
  // empty but keeps the device, and port "1-7" is in no bay, hence 0. The last name is empty
  // because its line has only seven words.
  EXPECT_EQ(*r, (std::vector<Device>{{"1-2", "NVIDIA Corp. APX", "1421223004567", 2},
                                     {"1-7", "Other vendor thing", std::nullopt, 0},
                                     {"1-1", "", std::nullopt, 1}}));
  // One listing, then a path query and a property query for each kept device. The line with
  // "1$(x)" causes no query, so its text never reaches a command.
  EXPECT_EQ(f.calls(),
            "lsusb \n"
            "udevadm info --query=path --name=/dev/bus/usb/001/004\n"
            "udevadm info --query=property --property=ID_SERIAL_SHORT --name=/dev/bus/usb/001/004\n"
            "udevadm info --query=path --name=/dev/bus/usb/001/003\n"
            "udevadm info --query=property --property=ID_SERIAL_SHORT --name=/dev/bus/usb/001/003\n"
            "udevadm info --query=path --name=/dev/bus/usb/002/007\n"
            "udevadm info --query=property --property=ID_SERIAL_SHORT --name=/dev/bus/usb/002/007\n");
  EXPECT_TRUE(logs.has(
      "Skipping USB listing line with unexpected bus or device number: \"Bus 1$(x) Device 009: ID 0955:7023 NVIDIA "
      "Corp. APX\""));
}

TEST(UsbMonitor, AttachDetachCoalescingAndStop) {
  UsbFixture f;
  auto sink = std::make_shared<RecordingSink>();
  LogCapture logs;
  Runtime rt;
  auto handle = maelo::UsbMonitor::spawn(rt.ex(), maelo::DbusHandle(sink),
                                         maelo::StartUsbWorkerPayload{maelo::Bays{f.bays}}, f.paths);
  // The monitor enumerates once at start and sends the result even when the list is empty, so the
  // first event needs no node change.
  const std::string none = devices_json({});
  const std::string one = devices_json({{"1-2", "NVIDIA Corp. APX", "42", 2}});
  std::vector<Event> expected{{"usb_change", none}};
  EXPECT_EQ(sink->wait_for(1), expected);

  // A burst of node events: one enumeration, one event.
  f.listing("Bus 001 Device 004: ID 0955:7023 NVIDIA Corp. APX\n");
  // The listing and device files must be in place before the first node appears, since the
  // enumeration may start at any moment after that.
  f.device("001-004", "1-2", "42");
  for (int i = 2; i < 12; ++i) write_file(f.root / "001" / fmt::format("{:03}", i), "");
  expected.push_back({"usb_change", one});
  EXPECT_EQ(sink->wait_for(2), expected);

  // Writes, attribute changes and renames are not attaches.
  std::ofstream(f.root / "001/004", std::ios::app) << "x";
  fs::permissions(f.root / "001/004", fs::perms::owner_read);
  fs::rename(f.root / "001/005", f.root / "001/050");
  // An unwanted event can only be ruled out by giving it time to arrive; this also catches a
  // second event from the burst above.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(sink->events(), expected);

  // A bus directory created later is watched too.
  fs::create_directories(f.root / "002");
  // The new directory itself triggers an enumeration. The listing has not changed, yet the event
  // is sent again: equal results are not suppressed.
  expected.push_back({"usb_change", one});
  EXPECT_EQ(sink->wait_for(3), expected);
  // Emptying the listing first makes the next event differ from the last one, so it can only come
  // from the node created inside the new directory.
  f.listing("");
  write_file(f.root / "002/001", "");
  expected.push_back({"usb_change", none});
  EXPECT_EQ(sink->wait_for(4), expected);

  // A detach also triggers an enumeration. The node is read-only by now, but removing it depends
  // on the rights of its directory.
  fs::remove(f.root / "001/004");
  expected.push_back({"usb_change", none});
  EXPECT_EQ(sink->wait_for(5), expected);

  rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
  // Stopping adds no event of its own.
  EXPECT_EQ(sink->events(), expected);
  auto lines = logs.messages();
  // The shutdown messages must be the last three logged, in this order.
  std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"USB Monitor received shutdown signal", "USB Monitor cleanup complete",
                                            "USB Monitor stopped"}));
  EXPECT_TRUE(logs.has("USB Monitor starting..."));
  EXPECT_TRUE(logs.has("USB devices updated: Devices { devices: [] }"));
}

// The failures build on each other in one monitor, so event positions are cumulative: 1 is the
// start, 2 the failed listing, 3 and 4 the failed send and its report, 5 to 7 the end. The order
// of the blocks cannot be changed without recounting.
TEST(UsbMonitor, FailuresWhileWatching) {
  UsbFixture f;
  auto sink = std::make_shared<RecordingSink>();
  LogCapture logs;
  Runtime rt;
  auto handle = maelo::UsbMonitor::spawn(rt.ex(), maelo::DbusHandle(sink),
                                         maelo::StartUsbWorkerPayload{maelo::Bays{f.bays}}, f.paths);
  ASSERT_EQ(sink->wait_for(1).size(), 1u);

  // The listing shell cannot start: reported, and the monitor keeps watching.
  fs::remove(f.tmp.path() / "bin/sh");
  write_file(f.root / "001/002", "");
  auto events = sink->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (Event{"error_event", maelo::to_json(maelo::ErrorResponse{
                                                 "usb_monitor", "Failed to get USB devices",
                                                 "Unplug and replug the device.",
                                                 "No such file or directory (os error 2)"})}));
  EXPECT_TRUE(logs.wait_has("Failed to get USB devices: No such file or directory (os error 2)"));

  // The change event cannot be sent: reported as its own error event.
  fs::create_symlink("/bin/sh", f.tmp.path() / "bin/sh");
  // The sink still records an event it refuses to send, which is why the failed usb_change appears
  // as events[2].
  sink->fail_on("usb_change");
  write_file(f.root / "001/003", "");
  events = sink->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type, "usb_change");
  EXPECT_EQ(events[3], (Event{"error_event", maelo::to_json(maelo::ErrorResponse{
                                                 "usb_monitor", "Failed to emit USB event",
                                                 "Unplug and replug the device.", "send failed: usb_change"})}));

  // Its error event cannot be sent either: the monitor ends.
  sink->fail_on("error_event");
  write_file(f.root / "001/005", "");
  // Three more events come from one node: the refused usb_change, its refused error_event, and the
  // final report. The refusal of usb_change set earlier is still in force, otherwise the monitor
  // would not get to the error event.
  events = sink->wait_for(7);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[6], (Event{"error_event", maelo::to_json(maelo::ErrorResponse{
                                                 "usb_monitor", FAILED_RESTART, std::nullopt,
                                                 "send failed: error_event"})}));
  rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
  EXPECT_TRUE(logs.has("USB Monitor error: send failed: error_event"));
}

// The same missing shell that a watching monitor survives is fatal during the first enumeration.
// No usb_change is sent, only the final error event.
TEST(UsbMonitor, StartFailuresEndTheMonitor) {
  struct Case {
    std::string name;
    std::function<void(UsbFixture&)> break_it;
    std::string stderr_text;
  } cases[] = {
      {"device tree missing", [](UsbFixture& f) { fs::remove_all(f.root); }, "No such file or directory (os error 2)"},
      {"listing shell missing", [](UsbFixture& f) { fs::remove(f.tmp.path() / "bin/sh"); },
       "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    UsbFixture f;
    // The damage must be done before the spawn, or the monitor could start successfully.
    c.break_it(f);
    auto sink = std::make_shared<RecordingSink>();
    LogCapture logs;
    Runtime rt;
    auto handle = maelo::UsbMonitor::spawn(rt.ex(), maelo::DbusHandle(sink),
                                           maelo::StartUsbWorkerPayload{maelo::Bays{f.bays}}, f.paths);
    EXPECT_EQ(sink->wait_for(1),
              (std::vector<Event>{{"error_event", maelo::to_json(maelo::ErrorResponse{"usb_monitor", FAILED_RESTART,
                                                                                      std::nullopt, c.stderr_text})}}))
        << c.name;
    rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
    EXPECT_TRUE(logs.has("USB Monitor error: " + c.stderr_text)) << c.name;
    EXPECT_TRUE(logs.has("USB Monitor stopped")) << c.name;
    // Stopping a monitor that has already ended adds no second report.
    EXPECT_EQ(sink->events().size(), 1u) << c.name;
  }
}

// A stop that arrives while node events keep coming is still seen at the next
// wait, whichever of the two the monitor looks at first.
TEST(UsbMonitor, StopDuringAStreamOfNodeEvents) {
  // Which of the two is seen first depends on timing, so the race is run several times.
  for (int round = 0; round < 4; ++round) {
    UsbFixture f;
    auto sink = std::make_shared<RecordingSink>();
    LogCapture logs;
    Runtime rt;
    auto handle = maelo::UsbMonitor::spawn(rt.ex(), maelo::DbusHandle(sink),
                                           maelo::StartUsbWorkerPayload{maelo::Bays{f.bays}}, f.paths);
    // This must come before the thread is created: an ASSERT returns from the test, and destroying
    // a joinable std::thread terminates the program.
    ASSERT_EQ(sink->wait_for(1).size(), 1u);
    std::atomic<bool> done{false};
    std::thread stream([&] {
      // Cycles through the fifty names 100 to 149, creating and deleting each, so there is always
      // a fresh node event while the monitor works. The flag is atomic because the test thread
      // sets it.
      for (int i = 0; !done; ++i) {
        auto node = f.root / "001" / fmt::format("{:03}", 100 + i % 50);
        write_file(node, "");
        fs::remove(node);
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(450ms);
    rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
    // Set before the join, which would otherwise wait forever.
    done = true;
    stream.join();
    EXPECT_FALSE(logs.has("Task didn't stop gracefully")) << "round " << round;
    EXPECT_TRUE(logs.wait_has("USB Monitor received shutdown signal", 3s)) << "round " << round;
  }
}

namespace {

// For /proc/self/fd the count includes the descriptor the iterator itself holds open. Each call
// adds the same one, so counts can be compared with each other but are not exact totals.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// Empty lines are dropped, so a trailing newline or an empty file adds no entry.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// With lsusb hanging, every restart of the monitor (the station sends one at
// each load) used to leave a stuck task with its watcher thread, descriptors
// and the hung probe. A stop now ends the probe's whole process group within
// the stop window, and nothing is left behind.
TEST(UsbMonitor, AStopEndsAHungProbeAndLeavesNothingBehind) {
  UsbFixture f;
  write_file(f.state / "hang", "");
  LogCapture logs;
  Runtime rt;
  std::size_t threads = 0, fds = 0;
  std::vector<pid_t> hung;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto sink = std::make_shared<RecordingSink>();
    auto handle = maelo::UsbMonitor::spawn(rt.ex(), maelo::DbusHandle(sink),
                                           maelo::StartUsbWorkerPayload{maelo::Bays{f.bays}}, f.paths);
    // The "hung" file grows across rounds, so a new probe shows as one line more than the ids
    // already collected. Waits up to 1000 x 10 ms, or 10 s; stopping earlier could miss the hang
    // altogether.
    for (int i = 0; i < 1000 && split(read_file(f.state / "hung")).size() <= hung.size(); ++i)
      std::this_thread::sleep_for(10ms);
    auto pids = split(read_file(f.state / "hung"));
    ASSERT_EQ(pids.size(), hung.size() + 1) << "the probe did not start";
    hung.push_back(std::stoi(pids.back()));
    auto t0 = std::chrono::steady_clock::now();
    rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
    // Finishing inside the window shows that the stop ended the task and did not just run out its
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, maelo::STOP_TIMEOUT);
    EXPECT_TRUE(logs.wait_has("USB Monitor stopped", 3s));
    EXPECT_TRUE(sink->events().empty()) << "a stopped probe is not reported";
    // Counted once the runtime has made what it makes on first use.
    if (round == 0) threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  }
  EXPECT_FALSE(logs.has("Task didn't stop gracefully"));
  for (pid_t pid : hung) {
    bool gone = false;
    // Processes may take a moment to disappear after the stop returns, so each gets up to 300 x 10
    // ms, or 3 s.
    for (int i = 0; i < 300 && !(gone = process_gone(pid)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "hung probe " << pid << " still runs";
  }
  // Later restarts left no thread or descriptor.
  for (int i = 0; i < 300 && (entries("/proc/self/task") != threads || entries("/proc/self/fd") != fds); ++i)
    std::this_thread::sleep_for(10ms);
  // Compared with the counts after the first round: one leaked thread per restart would show here
  // as four extra.
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}
