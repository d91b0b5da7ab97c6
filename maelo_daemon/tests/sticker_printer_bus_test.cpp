// The sticker printer through the jobs' test daemon on a private system bus.
#include <gmock/gmock.h>
#include <signal.h>

#include "fixtures/jobs/bus_station.hpp"

namespace maelo::testing::bus_station {
namespace {

using ::testing::ElementsAre;

const std::string CONFIG =
    R"({"hardware_version":"V2","hardware_number":"HW-7","input_voltage":"12V","current_draw":"2A",)"
    R"("printer_usb_location":"1-1","ip":"10.0.0.1","port":"9100"})";

std::string payload(const std::string& serials) {
  return R"({"sticker_config":)" + CONFIG + R"(,"serial_numbers":)" + serials + "}";
}

// The venv's stand-in interpreter directory, where the hanging print records its processes.
fs::path venv_bin(const Station& s) { return s.root / "usr/lib/zorvik-maelo-table/.venv/bin"; }

// Starts the daemon and a print whose script hangs, and waits until the
// script's own child is running.
bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_gone(pid);
}

void start_hanging_print(Station& s) {
  const fs::path bin = venv_bin(s);
  write_file(bin / "behaviour", "hang");
  s.start();
  s.command("sticker_worker_start_print", payload(R"(["A1"])"));
  for (int i = 0; i < 1000 && !fs::exists(bin / "grandchild"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(bin / "grandchild"));
}

TEST(StickerPrinterBus, PrintsAndARestartReplacesTheRunningJob) {
  Station s;
  const fs::path bin = venv_bin(s);
  ASSERT_NO_FATAL_FAILURE(start_hanging_print(s));
  const pid_t grandchild = std::stoi(read_file(bin / "grandchild"));

  s.command("sticker_worker_start_print", payload(R"(["X9"])"));
  EXPECT_TRUE(s.logged("Printer already running, skipping start. Call `restart_sticker_printer_thread` to stop and start again."));

  write_file(bin / "behaviour", "ok");
  s.command("sticker_worker_restart_print", payload(R"(["B 2","C3"])"));
  EXPECT_THAT(s.wait_events(1), ElementsAre(Ev{"print_event", R"({"success":true})"}));
  EXPECT_TRUE(s.logged("Sticker printer error: Sticker printing cancelled"));
  EXPECT_THAT(s.argv_of(bin / "argv"),
              ElementsAre((s.root / "usr/lib/zorvik-maelo-table/stickers.py").string(), "--method", "auto", "--device",
                          "/dev/usb/lp0", "--hardware", "HW-7", "--version", "V2", "--voltage", "12V", "--current",
                          "2A", "--serial", "B 2", "--serial", "C3"));
  // The old script's own child went with it.
  EXPECT_TRUE(gone_within(grandchild, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.wait_events(1, 1ms).size(), 1u) << "the stopped job sent an event";
}

// A daemon killed outside a service manager: its job's script gets the
// parent-death signal at once, and what the script started is ended by the
// next daemon from the process group the killed one recorded.
TEST(StickerPrinterBus, AKilledDaemonLeavesNoJobProcessPastTheNextStart) {
  Station s;
  const fs::path bin = venv_bin(s);
  ASSERT_NO_FATAL_FAILURE(start_hanging_print(s));
  const pid_t child = std::stoi(read_file(bin / "child"));
  const pid_t grandchild = std::stoi(read_file(bin / "grandchild"));

  s.daemon->signal(SIGKILL);
  ASSERT_EQ(s.daemon->wait_exit(10s), 128 + SIGKILL);
  EXPECT_TRUE(gone_within(child, 2s)) << "the script outlived the daemon";
  EXPECT_FALSE(process_gone(grandchild)) << "(the script's own child lives on until the next start)";

  s.start();
  EXPECT_TRUE(gone_within(grandchild, 2s)) << "the next daemon left the killed one's job running";
  EXPECT_TRUE(s.logged("Ended process group " + std::to_string(child) + " left running by an earlier instance"));
}

TEST(StickerPrinterBus, AFailedPrintReachesTheUiTwice) {
  Station s;
  write_file(venv_bin(s) / "behaviour", "fail-two-lines");
  s.start();
  s.command("sticker_worker_start_print", payload("[]"));
  EXPECT_THAT(s.wait_events(2),
              ElementsAre(Ev{"error_event", R"({"worker":"sticker_printer","message":"Failed to print sticker",)"
                                            R"("action":null,"stderr":"printer \"lp0\" not ready\\\nretry later\n"})"},
                          Ev{"print_event", R"({"success":false})"}));
}

// 12 MiB of quotes, escaped twice on the way, would be a signal above the
// bus's limit, and the bus would drop the daemon: the event carries the
// last part with a mark instead, and the daemon keeps its name.
TEST(StickerPrinterBus, AHugeStandardErrorArrivesCutAndTheDaemonKeepsItsName) {
  Station s;
  const fs::path bin = venv_bin(s);
  write_file(bin / "behaviour", "huge-quotes");
  s.start();
  auto owner = s.client->get_name_owner(maelo::kDaemonBusName);
  ASSERT_TRUE(owner);
  s.command("sticker_worker_start_print", payload("[]"));
  auto events = s.wait_events(2, 60s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (Ev{"print_event", R"({"success":false})"}));
  auto error = maelo::read_record<maelo::ErrorResponse>(events[0].payload);
  ASSERT_TRUE(error) << events[0].payload.substr(0, 200);
  const std::size_t kept = 1024 * 1024;
  EXPECT_EQ(error->stderr, "[... " + std::to_string(12 * kept - kept) + " bytes cut ...]\n" + std::string(kept, '"'));

  auto still = s.client->get_name_owner(maelo::kDaemonBusName);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, *owner);
  write_file(bin / "behaviour", "ok");
  s.command("sticker_worker_start_print", payload("[]"));
  EXPECT_EQ(s.wait_events(3, 20s).size(), 3u);
}

}  // namespace
}  // namespace maelo::testing::bus_station
