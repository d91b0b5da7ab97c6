// Board flash runs against a fixture package tree and a stand-in mass-flash script.
#include "flash_client/text.hpp"
#include "workers/flasher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "fixtures/flash/worker_harness.hpp"
#include "flash_client/records.hpp"

using namespace flash_test;

namespace {

// The first event of each run in these tests, refused ones included, because it goes out before
// the package is checked.
constexpr const char* START = R"({"success":true})";

// A package tree, a worker configuration and a payload that match one another, so run() succeeds
// as it stands. Tests change the payload, the tool environment or the files before running it.
struct Package {
  TempDir tmp;
  maelo::FlasherPaths paths;
  maelo::StartFlashWorkerPayload payload{2, "orin", false, false};
  fs::path dir;
  fs::path record;
  fs::path logs;

  // The default map ends in index 3 and so allows four boards. A test that passes another subtree
  // must also set the payload flags that lead there, or the worker looks in a tree that wasn't
  // built.
  explicit Package(std::string map_text = "flashimg0=boot0.img\nflashimg3=boot3.img\n",
                   std::string subtree = "unencrypted/full_packages") {
    paths.root = tmp.path() / "maelo";
    dir = paths.root / subtree / "orin";
    record = tmp.path() / "script-record";
    logs = tmp.path() / "logs";
    fs::create_directories(logs);
    // Just the text is copied, so the execute bits have to be set here.
    write_file(dir / "tools/kernel_flash/l4t_initrd_flash.sh", read_file(fixture_dir() / "l4t_initrd_flash.sh"),
               fs::perms(0755));
    write_file(dir / "tools/kernel_flash/initrdflashimgmap.txt", map_text);
    paths.tool_env["FAKE_FLASH_RECORD"] = record.string();
    paths.tool_env["FAKE_FLASH_LOGS"] = logs.string();
  }
  void device_log(const std::string& name, const std::string& text) { write_file(logs / name, text); }

  // Runs the worker to its end and returns what it sent. A caller that passes result_out judges
  // the result itself; otherwise a failed run fails the test.
  std::vector<Event> run(maelo::Result<void>* result_out = nullptr) {
    auto sink = std::make_shared<RecordingSink>();
    Runtime rt;
    // tx goes unused but has to stay in scope, so the run sees a stop channel whose sender is
    // still there.
    auto [tx, rx] = maelo::make_stop_channel(rt.ex());
    auto result = rt.run(maelo::FlashWorker::run(maelo::DbusHandle(sink), payload, std::move(rx), paths));
    if (result_out) *result_out = result;
    else EXPECT_TRUE(result.has_value()) << result.error().message;
    return sink->events();
  }
};

std::string lines(int n, const std::string& text) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text + " " + std::to_string(i) + "\n";
  return s;
}

// A null pointer means no value, null in the JSON, and not an empty text.
Event error_event(const std::string& message, const char* action, const char* stderr_text) {
  maelo::ErrorResponse e{"flasher", message, action ? std::optional<std::string>(action) : std::nullopt,
                         stderr_text ? std::optional<std::string>(stderr_text) : std::nullopt};
  return {"error_event", maelo::to_json(e)};
}

}  // namespace

TEST(Flasher, HappyPathCommandLineLogsAndVerdicts) {
  Package p;
  // The result must not mention 9-9, so logs left over from an earlier run mustn't count.
  write_file(p.dir / "initrdlog/stale_9-9_old.log", "Flash is successful\n");  // a previous run's log
  p.device_log("flash_1-1_0.log", lines(30, "error: noise") + "Flash is successful\n");
  p.device_log("flash_1-2_1.log", "step\nERROR: No device found in recovery mode\n");
  // The success line is followed by 20 others and so lies outside the tail that is read: the board
  // counts as failed, and the filler fits no rule. The 30 lines before the success of 1-1 do no
  // harm.
  p.device_log("flash_1-3_2.log", "Flash is successful\n" + lines(20, "later"));  // too far back
  // One underscore is enough for the key, and bytes that aren't UTF-8 don't hide the rule's words.
  p.device_log("flash_1-4", "\xff\xfe permission denied\n");
  // No underscore means no board key, so this log is skipped; the directory below is skipped
  // although its name holds a key.
  p.device_log("nounderscore.log", "Flash is successful\n");
  fs::create_directories(p.logs / "dir_1-5_x");
  auto events = p.run();

  EXPECT_EQ(read_file(p.record), "--flash-only --massflash 2 --network usb0\n" + p.dir.string() + "\n");
  maelo::FlashResponse expected{
      true,
      std::map<std::string, bool>{{"1-1", true}, {"1-2", false}, {"1-3", false}, {"1-4", false}},
      std::map<std::string, maelo::ParsedFlashError>{
          {"1-2", {"Device not found in recovery mode",
                   "Hold the recovery button while powering on. Check USB cable and port."}},
          {"1-3", {"Flash script failed", std::nullopt}},
          {"1-4", {"Permission denied", "Run the flash daemon with appropriate privileges or check udev rules."}}}};
  EXPECT_EQ(events, (std::vector<Event>{{"start_flash_event", START}, {"flash_event", maelo::to_json(expected)}}));
}

TEST(Flasher, ScriptFailureStatusIsIgnoredAndEmptyLogDirGivesEmptyMaps) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> logs;
    std::string flash_event;
  } cases[] = {
      {"no logs", {}, R"({"success":true,"flash_status":{},"device_errors":{}})"},
      {"all flashed", {{"a_1-1_b", "Flash is successful"}},
       R"({"success":true,"flash_status":{"1-1":true},"device_errors":{}})"},
  };
  for (auto& c : cases) {
    Package p;
    // The script exits with 1, yet the run reports success: verdicts come from the logs, not from
    // the exit status.
    p.paths.tool_env["FAKE_FLASH_EXIT"] = "1";
    for (auto& [n, t] : c.logs) p.device_log(n, t);
    EXPECT_EQ(p.run(), (std::vector<Event>{{"start_flash_event", START}, {"flash_event", c.flash_event}})) << c.name;
  }
}

TEST(Flasher, RefusedPackageNames) {
  // The empty name and '..' lead to directories that do exist, so a mere existence check would let
  // them through; they have to be refused as names. The explicit length 5 keeps the NUL, which
  // would otherwise end the string after 'or'.
  for (std::string name : std::vector<std::string>{"", "a/b", "..", "x..y", "missing", std::string("or\0in", 5)}) {
    Package p;
    p.payload.device_type = name;
    auto events = p.run();
    auto dir = (p.paths.root / "unencrypted/full_packages" / name).string();
    EXPECT_EQ(events, (std::vector<Event>{
                          {"start_flash_event", START},
                          error_event("Work directory does not exist: " + maelo::text::utf8_lossy(dir),
                                      "Reinstall the program with sudo apt install (need to give a path here).",
                                      nullptr)}))
        << name;
    EXPECT_FALSE(fs::exists(p.record)) << name;
  }
}

TEST(Flasher, PackageSelectionByFlags) {
  struct Case {
    bool encrypted, qspi;
    std::string subtree;
  } cases[] = {{false, true, "unencrypted/qspi_packages"}, {true, false, "encrypted/full_packages"},
               {true, true, "encrypted/qspi_packages"}};
  for (auto& c : cases) {
    // Just the subtree that the flags should select is built, so a wrong choice would end in an
    // error event. The encrypted cases have no fuse burn bundle and still reach the flash.
    Package p("flashimg3=boot3.img", c.subtree);
    p.payload.encrypted = c.encrypted;
    p.payload.nvme_preflashed = c.qspi;
    auto events = p.run();
    ASSERT_EQ(events.size(), 2u) << c.subtree;
    EXPECT_EQ(events[1].type, "flash_event");
    EXPECT_NE(read_file(p.record).find(p.dir.string()), std::string::npos);
  }
}

TEST(Flasher, DeviceCountCheck) {
  const char* map_error = "Failed to read flash image map to validate device count";
  struct Case {
    std::string name;
    std::string map;
    // The limit is the index on the last line plus one: flashimg3 lets 4 boards pass and refuses
    // 5, and a last line of flashimg1 refuses 3 whatever stands above it. The index 4294967296 is
    // 2^32, one more than 32 bits can hold.
    std::uint32_t flash_num;
    // MAP_GONE is a marker for the loop below, which deletes the map; PATH is passed on to the
    // tools.
    std::map<std::string, std::string> env;
    std::optional<Event> second;  // nothing: the flash went on
  } cases[] = {
      {"at the limit", "flashimg3=boot3.img\n", 4, {}, std::nullopt},
      {"zero boards", "flashimg0=boot0.img", 0, {}, std::nullopt},
      {"above the limit", "flashimg3=boot3.img\n", 5, {},
       error_event("Flash count exceeds the maximum number of supported devices",
                   "Remove a device or lower the number.", nullptr)},
      {"only the last line counts", "flashimg9=boot9.img\nflashimg1=boot1.img\n", 3, {},
       error_event("Flash count exceeds the maximum number of supported devices",
                   "Remove a device or lower the number.", nullptr)},
      {"empty last line", "flashimg3=boot3.img\n\n", 1, {},
       error_event(map_error, nullptr, "no flashimg entry on the last line of the image map")},
      {"index out of range", "flashimg4294967296=boot0.img", 1, {},
       error_event(map_error, nullptr, "device index 4294967296 in the image map is not a valid number")},
      {"tail fails", "", 1, {{"MAP_GONE", "1"}},
       error_event(map_error, nullptr, "Tail command failed with status: exit status: 1")},
      {"tail cannot start", "flashimg3=boot3.img", 1, {{"PATH", "/nonexistent"}},
       error_event(map_error, nullptr,
                   "Failed to execute to check number of devices: No such file or directory (os error 2)")},
  };
  for (auto& c : cases) {
    Package p(c.map);
    if (c.env.count("MAP_GONE")) fs::remove(p.dir / "tools/kernel_flash/initrdflashimgmap.txt");
    if (c.env.count("PATH")) p.paths.tool_env["PATH"] = c.env["PATH"];
    p.payload.flash_num = c.flash_num;
    auto events = p.run();
    ASSERT_EQ(events.size(), 2u) << c.name;
    if (c.second) {
      EXPECT_EQ(events[1], *c.second) << c.name;
      EXPECT_FALSE(fs::exists(p.record)) << c.name;
    } else {
      EXPECT_EQ(events[1].type, "flash_event") << c.name;
      EXPECT_TRUE(read_file(p.record).starts_with("--flash-only --massflash " + std::to_string(c.flash_num) +
                                                  " --network usb0\n"))
          << c.name;
    }
  }
}

TEST(Flasher, FailedFuseBurnGoesOnAndReachesTheFailedDevicesActions) {
  // No fuse burn bundle is written, so reading its manifest fails. The flash goes on, and the
  // reason ends up in the action of 1-2 but not with 1-1, which flashed.
  Package p("flashimg3=boot3.img", "encrypted/full_packages");
  p.payload.encrypted = true;
  p.device_log("x_1-1_y", "Flash is successful");
  p.device_log("x_1-2_y", "nothing useful");
  LogCapture logs;
  auto events = p.run();
  auto manifest = (p.paths.root / "encrypted/fuseburn_packages/fuseburn_bundle_orin/manifest.json").string();
  auto fuse_text = "cannot read " + manifest + ": No such file or directory (os error 2)";
  EXPECT_TRUE(logs.has("Fuse burn did not complete (" + fuse_text + "); continuing to flash"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, R"({"success":true,"flash_status":{"1-1":true,"1-2":false},"device_errors":{"1-2":)"
                               R"({"title":"Flash script failed","action":"Fuse burn also failed: )" +
                                   fuse_text + R"("}}})");
}

TEST(Flasher, StopKillsTheScriptAndItsBoardFlashersWithoutEvent) {
  Package p;
  auto pids = p.tmp.path() / "pids";
  p.paths.tool_env["FAKE_FLASH_HANG"] = pids.string();
  auto sink = std::make_shared<RecordingSink>();
  LogCapture logs;
  Runtime rt;
  auto handle = maelo::FlashWorker::spawn(rt.ex(), maelo::DbusHandle(sink), p.payload, p.paths);
  std::vector<pid_t> board_flashers;
  for (int i = 0; i < 500 && board_flashers.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    board_flashers.clear();
    std::istringstream in(read_file(pids));
    for (pid_t pid; in >> pid;) board_flashers.push_back(pid);
  }
  // Stopping before both children exist would prove nothing about killing them.
  ASSERT_EQ(board_flashers.size(), 2u);
  rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
  EXPECT_EQ(sink->events(), (std::vector<Event>{{"start_flash_event", START}}));
  EXPECT_TRUE(logs.has("Flasher starting..."));
  EXPECT_TRUE(logs.has("Flasher stopped"));
  EXPECT_FALSE(logs.has("Task didn't stop gracefully"));
  for (pid_t pid : board_flashers) {
    bool dead = false;
    for (int i = 0; i < 250 && !dead; ++i) {
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      dead = stat.empty() || stat.find(") Z ") != std::string::npos;
      if (!dead) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(dead) << pid;
  }
}

TEST(Flasher, FailedSendIsReportedByTheTask) {
  Package p;
  auto sink = std::make_shared<RecordingSink>();
  // The sink still records the event whose sending fails, so it comes first in the list below; the
  // task then reports the error in a second event.
  sink->fail_on("start_flash_event");
  LogCapture logs;
  Runtime rt;
  auto handle = maelo::FlashWorker::spawn(rt.ex(), maelo::DbusHandle(sink), p.payload, p.paths);
  auto events = sink->wait_for(2);
  EXPECT_EQ(events, (std::vector<Event>{{"start_flash_event", START},
                                        error_event("send failed: start_flash_event", nullptr, nullptr)}));
  rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
  EXPECT_FALSE(fs::exists(p.record));
}

TEST(Flasher, StopDuringFuseBurnTakesEffectAtTheScript) {
  Package p("flashimg3=boot3.img", "encrypted/full_packages");
  p.payload.encrypted = true;
  write_file(p.paths.root / "encrypted/fuseburn_packages/fuseburn_bundle_orin/manifest.json",
             R"({"fskp":{"keyindex":1,"chip_id":"c"},"board_env":{},"paths":{"tool":"t.py","tool_cwd":".",)"
             R"("board_spec":"s","board_conf":"c","blob_dir":"b","ldk_dir":"l"}})");
  // The fixture directory comes first, so its tools are found before the system's.
  p.paths.tool_env["PATH"] = (fixture_dir() / "bin").string() + ":/usr/bin:/bin";
  p.paths.tool_env["FAKE_FUSE_RECORD"] = (p.tmp.path() / "fuse-record").string();
  // The burn has to outlast STOP_TIMEOUT; otherwise stop() would end in time and the log line
  // about it would be missing.
  p.paths.tool_env["FAKE_FUSE_SLEEP"] = "3";
  p.paths.tool_env["FAKE_FLASH_HANG"] = (p.tmp.path() / "pids").string();
  auto sink = std::make_shared<RecordingSink>();
  LogCapture logs;
  // The run outlives its handle in this test, so the runtime and the package must stay alive until
  // the loop below sees the end.
  Runtime rt;
  auto handle = maelo::FlashWorker::spawn(rt.ex(), maelo::DbusHandle(sink), p.payload, p.paths);
  // The start event shows that the run has begun before it is stopped.
  sink->wait_for(1);
  rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
  EXPECT_TRUE(logs.has("Task didn't stop gracefully"));
  // The run goes on detached: the burn finishes, the script is started and killed at once.
  for (int i = 0; i < 500 && !logs.has("Flasher stopped"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs.has("Fuse burn completed for orin"));
  EXPECT_TRUE(logs.has("Flasher stopped"));
  // The late end is as silent as a prompt one: no flash_event follows.
  EXPECT_EQ(sink->events(), (std::vector<Event>{{"start_flash_event", START}}));
}
