#include "workers/sticker_printer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "fixtures/jobs/job_harness.hpp"

namespace maelo {
namespace {

using namespace maelo::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

StickerConfig station_record() {
  // The values are positional and all differ, so two swapped options would show up in the argument
  // comparison.
  return StickerConfig{"V2.1", "HW-100", "12V", "2A", "1-1.4", "10.0.0.5", "9100"};
}

// Members are destroyed in reverse order, so the runtime goes before the temporary folder its jobs
// work in.
class StickerPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override { install_fake("fake_python3", bin_dir() / "python3"); }

  fs::path bin_dir() const { return tmp.path() / ".venv/bin"; }
  StickerPaths paths() const { return StickerPaths{tmp.path().string()}; }
  void behave(std::string_view how) { write_file(bin_dir() / "behaviour", how); }

  // Runs one job to its end.
  void print(StartStickerPrinterPayload payload) {
    // The handle takes whatever sink is current, so a test that replaces the sink must do so
    // before this call.
    auto handle = StickerPrinterWorker::spawn(runtime.executor(), DbusHandle(sink), std::move(payload), paths());
    // A failed ASSERT here returns from print() only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(runtime.run_until([&] { return handle.finished(); }));
  }

  TempDir tmp;
  Runtime runtime;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  LogCapture logs;
};

TEST_F(StickerPrinterTest, PassesTheStationValuesAndSerialsAsTheScriptExpects) {
  // Differs from the station record only in USB location, address and port. The expected command
  // line has none of the three, so a match shows they don't reach the script.
  StickerConfig moved = station_record();
  moved.printer_usb_location = "3-2";
  moved.ip = "192.168.9.9";
  moved.port = "1";
  StickerConfig spaced = station_record();
  spaced.hardware_number = "HW 100";
  struct Case {
    StickerConfig config;
    std::vector<std::string> serials;
    std::vector<std::string> tail;
  } cases[] = {
      {station_record(), {"A1", "B2"}, {"--serial", "A1", "--serial", "B2"}},
      {station_record(), {}, {}},
      {station_record(), {"B 2", "-x"}, {"--serial", "B 2", "--serial", "-x"}},
      {moved, {"A1"}, {"--serial", "A1"}},
  };
  behave("ok");
  StdinFrom stdin_file(tmp.path() / "stdin-of-daemon");
  for (const auto& c : cases) {
    print({c.config, c.serials});
    // The script gets the daemon's own standard input, not /dev/null.
    EXPECT_EQ(read_file(bin_dir() / "stdin"), stdin_file.seen_by_child());
    // Thirteen fixed arguments, then a pair for each serial: A1 and B2 make 17, no serials leave
    // 13. Order and length must both match, and "B 2" must stay one argument.
    std::vector<std::string> want{(tmp.path() / "stickers.py").string(),
                                  "--method", "auto", "--device", "/dev/usb/lp0",
                                  "--hardware", c.config.hardware_number,
                                  "--version", c.config.hardware_version,
                                  "--voltage", c.config.input_voltage,
                                  "--current", c.config.current_draw};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_THAT(read_argv(bin_dir() / "argv"), ElementsAreArray(want));
  }
}

TEST_F(StickerPrinterTest, ReportsTheScriptsVerdict) {
  // 256 KiB is more than the 64 KiB a Linux pipe holds by default, so a worker that waited for the
  // exit before draining stderr would hang here.
  const std::string big(262144, 'e');
  struct Case {
    std::string behaviour;
    std::vector<Event> events;
    // No value means success. An empty string is still a failure, one whose stderr was empty, not
    // valid UTF-8 or cut short by a kill.
    std::optional<std::string> failure_line;
  } cases[] = {
      {"ok", {{"print_event", R"({"success":true})"}}, std::nullopt},
      {"fail-two-lines",
       {{"error_event",
         R"({"worker":"sticker_printer","message":"Failed to print sticker","action":null,"stderr":"printer \"lp0\" not ready\\\nretry later\n"})"},
        {"print_event", R"({"success":false})"}},
       "printer \"lp0\" not ready\\\nretry later\n"},
      {"fail-silent",
       {{"error_event",
         R"({"worker":"sticker_printer","message":"Failed to print sticker","action":null,"stderr":""})"},
        {"print_event", R"({"success":false})"}},
       ""},
      {"fail-invalid-utf8",
       {{"error_event",
         R"({"worker":"sticker_printer","message":"Failed to print sticker","action":null,"stderr":""})"},
        {"print_event", R"({"success":false})"}},
       ""},
      {"killed",
       {{"error_event",
         R"({"worker":"sticker_printer","message":"Failed to print sticker","action":null,"stderr":""})"},
        {"print_event", R"({"success":false})"}},
       ""},
      {"big-stderr",
       {{"error_event",
         R"({"worker":"sticker_printer","message":"Failed to print sticker","action":null,"stderr":")" + big +
             R"("})"},
        {"print_event", R"({"success":false})"}},
       big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // A new sink and log capture per case keep earlier events and lines out of the exact
    // comparisons.
    sink = std::make_shared<RecordingSink>();
    LogCapture run_logs;
    behave(c.behaviour);
    print({station_record(), {"A1"}});
    EXPECT_THAT(sink->events(), ElementsAreArray(c.events));
    auto lines = run_logs.messages();
    EXPECT_EQ(lines.front(), "Sticker printer starting...");
    EXPECT_EQ(lines.back(), "Sticker printer stopped");
    if (c.failure_line)
      EXPECT_TRUE(contains(lines, "Failed to execute sticker command: " + *c.failure_line));
    else
      EXPECT_TRUE(contains(lines, "Sticker printing completed successfully"));
  }
}

// A script that can't be started is not a failed print: the error is only logged, with neither
// error_event nor print_event.
TEST_F(StickerPrinterTest, AMissingInterpreterSendsNothing) {
  fs::remove(bin_dir() / "python3");
  print({station_record(), {"A1"}});
  EXPECT_THAT(sink->events(), IsEmpty());
  EXPECT_THAT(logs.messages(), ElementsAre("Sticker printer starting...",
                                           "Sticker printer error: No such file or directory (os error 2)",
                                           "Sticker printer stopped"));
}

TEST_F(StickerPrinterTest, AFailedSendEndsTheRunBeforeTheVerdict) {
  behave("fail-silent");
  sink->fail_sends();
  print({station_record(), {"A1"}});
  // The sink records an event even when its send fails, so the one entry is the failed error_event
  // and the missing one is print_event.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].type, "error_event");
  auto lines = logs.messages();
  EXPECT_TRUE(contains(lines, "Sticker printer error: bus gone"));
  // With empty stderr this is the whole failure line, so its absence shows that it is logged only
  // after error_event has gone out.
  EXPECT_FALSE(contains(lines, "Failed to execute sticker command: "));
}

TEST_F(StickerPrinterTest, AStopKillsTheScriptAndItsChildrenAndSendsNothing) {
  behave("hang");
  // Spawned directly because print() would wait for an end that "hang" doesn't reach by itself.
  auto handle = StickerPrinterWorker::spawn(runtime.executor(), DbusHandle(sink), {station_record(), {"A1"}}, paths());
  // Waiting for the pid file ensures that the stop meets a script whose child already exists.
  ASSERT_TRUE(runtime.run_until([&] { return fs::exists(bin_dir() / "grandchild"); }));
  pid_t grandchild = std::stoi(read_file(bin_dir() / "grandchild"));
  ASSERT_TRUE(runtime.stop(std::move(handle)));
  EXPECT_THAT(sink->events(), IsEmpty());
  auto lines = logs.messages();
  EXPECT_TRUE(contains(lines, "Sticker printer error: Sticker printing cancelled"));
  EXPECT_EQ(lines.back(), "Sticker printer stopped");
  EXPECT_FALSE(contains(lines, "Task didn't stop gracefully"));
  // The grandchild is gone or a zombie waiting for its new parent.
  bool gone = false;
  // Polls for at most about 2 seconds (200 times 10 ms), since the process may vanish slightly
  // after the stop returns.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat = read_file(fmt::format("/proc/{}/stat", grandchild));
    // In /proc stat the state follows the bracketed command name, as in "123 (sleep) Z". A zombie
    // still has its pid, so checking for the pid alone would not do.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace maelo
