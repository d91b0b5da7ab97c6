// The format job end to end on a fixture dock, with a stand-in format script
// run as a real child process, and its pure rules as tables.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <thread>

#include "flash_client/records.hpp"
#include "nvme_fixture.hpp"
#include "process_handle.hpp"
#include "runtime/log.hpp"
#include "workers/nvme_farm.hpp"
#include "workers/nvme_format.hpp"
#include "workers/nvme_scan.hpp"

namespace maelo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::DockTree;

const std::string FAKE_SCRIPTS = MAELO_SOURCE_DIR "/maelo_daemon/tests/fixtures/nvme";

// ---------- pure rules ----------

TEST(NvmeFormatRules, BoardNames) {
  // A name has to be non-empty and free of slashes, NUL bytes and double dots anywhere, since it
  // becomes one directory name below the packages root. A single dot passes this rule. The NUL
  // case is built with an explicit length of 3, because a plain literal would end at "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"orinnano", true},
      {".", true},
      {"a.b", true},
      {"", false},
      {"a/b", false},
      {"/", false},
      {"..", false},
      {"..x", false},
      {"x..y", false},
      {"x..", false},
      {std::string("a\0b", 3), false},
  };
  for (auto& [name, ok] : cases) {
    auto r = nvme::check_board_name(name);
    EXPECT_EQ(r.has_value(), ok) << name;
    if (!ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "Invalid board name: " + name);
    }
  }
}

TEST(NvmeFormatRules, OkLine) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, double>> expected;
  };
  // The line must begin with "OK", white space and a non-empty serial, and later hold a separate
  // "in" followed by a figure ending in "s". That is why "within 4s" is passed over and the 5 is
  // taken. A figure made of digits and dots that is no number, such as 1.2.3, still matches but
  // yields 0.0, so the serial is not lost.
  const std::vector<Case> cases = {
      {"OK serial=S1 in 12.34s", std::pair{"S1", 12.34}},
      {"OK   serial=AB-9 model=x done in 3s extra", std::pair{"AB-9", 3.0}},
      {"OK serial=S1 in 1.2.3s", std::pair{"S1", 0.0}},
      {"OK serial=S1 within 4s in 5s", std::pair{"S1", 5.0}},
      {"OK serial=S1 took 4s", std::nullopt},
      {" OK serial=S1 in 4s", std::nullopt},
      {"OKserial=S1 in 4s", std::nullopt},
      {"OK serial= in 4s", std::nullopt},
      {"OK serial=S1 in .5s", std::pair{"S1", 0.5}},
      {"OK serial=S\xc3\xa9 in 2s", std::pair{"S\xc3\xa9", 2.0}},
  };
  for (const auto& c : cases) {
    auto got = nvme::parse_ok_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->serial, c.expected->first) << c.line;
      EXPECT_DOUBLE_EQ(got->seconds, c.expected->second) << c.line;
    }
  }
  // A huge line without the shape is answered, not hung on.
  EXPECT_FALSE(nvme::parse_ok_line("OK serial=x " + std::string(1 << 20, 'i')).has_value());
}

TEST(NvmeFormatRules, ErrorLineAndMessage) {
  // The answer is the last line that is not blank, with white space trimmed at both ends, carriage
  // returns included. Text with nothing but white space gives no line at all, which is different
  // from an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Traceback (most recent call last):\n  RuntimeError: boom  \n\n", "RuntimeError: boom"},
      {"one\r\ntwo\r\n", "two"},
      {"  \n\t\n", std::nullopt},
      {"", std::nullopt},
      {"no newline at end", "no newline at end"},
  };
  for (auto& [text, line] : cases) EXPECT_EQ(nvme::last_error_line(text), line) << text;
  // One decimal, rounded: 12.34 becomes 12.3 and 0.96 becomes 1.0. Whole seconds keep their
  // decimal too.
  EXPECT_EQ(nvme::elapsed_message(12.34), "12.3s");
  EXPECT_EQ(nvme::elapsed_message(0.96), "1.0s");
  EXPECT_EQ(nvme::elapsed_message(7), "7.0s");
}

TEST(NvmeFormatRules, Selection) {
  auto bay = [](std::uint32_t n, bool ready, std::optional<std::string> note = {}) {
    return NvmeBay{.bay = n, .by_path = "p" + std::to_string(n), .ready = ready, .note = note};
  };
  // Bays 1 and 3 are ready; bay 2 has a reason for not being ready and bay 4 has none, which the
  // message reports as "unknown".
  const std::vector<NvmeBay> listed = {bay(1, true), bay(2, false, "controller state is dead"), bay(3, true),
                                       bay(4, false)};
  struct Case {
    std::vector<std::uint32_t> bays;
    std::vector<std::uint32_t> selected;
    std::string error;
  };
  // An empty request means the ready bays, and unready ones are left out quietly. Naming an
  // unready bay refuses the whole request, even if bay 1 beside it is fine. Duplicates collapse
  // and the result follows the listing's order, so 3, 1, 3, 9 gives 1 and 3. The unknown bay 9 is
  // dropped, and is an error only when nothing else remains.
  const std::vector<Case> cases = {
      {{}, {1, 3}, ""},
      {{3, 1, 3, 9}, {1, 3}, ""},
      {{9}, {}, "No drives selected, or none are ready."},
      {{1, 2}, {}, "Bay 2 is not ready: controller state is dead"},
      {{4}, {}, "Bay 4 is not ready: unknown"},
  };
  for (const auto& c : cases) {
    auto r = nvme::select_drives(listed, c.bays);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      std::vector<std::uint32_t> got;
      for (auto& b : *r) got.push_back(b.bay);
      EXPECT_EQ(got, c.selected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_FALSE(nvme::select_drives({bay(1, false)}, {}).has_value());
}

TEST(NvmeFormatRules, ScriptDirectory) {
  // A variable set to the empty string counts as set and is used as it is. The byte 0xff cannot
  // occur in UTF-8, and such a value is treated like an unset variable.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/installed"}, {"/opt/s", "/opt/s"}, {"", ""}, {std::string("\xff"), "/installed"}};
  for (auto& [env, expected] : cases) {
    NvmePaths p;
    p.installed_script_dir = "/installed";
    p.env = [v = env](const char*) { return v; };
    EXPECT_EQ(nvme::script_dir(p), expected);
  }
}

// ---------- the job on a runtime ----------

using test::Runtime;

// The condition is tested before the clock, so one that turns true during the last sleep still
// counts. Running out of time returns false without failing the test, so the caller has to assert
// on the result. The condition runs on the test's thread while the job runs on others, so it may
// read only state that is made for that.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using test::LogCapture;

// The job's own lines (not the listing's).
std::vector<std::string> job_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    if (l.target != "maelo_daemon::workers::nvme_farm" && l.target != "maelo_daemon::workers") continue;
    // The listing logs its drive count in the middle of a job; left in, it would break the tests
    // that compare the job's lines as a whole list.
    if (l.message.starts_with("[nvme] scan found")) continue;
    out.push_back(l.message);
  }
  return out;
}

struct Dock : DockTree {
  Dock() {
    env.push_back({"MAELO_NVME_SCRIPT_DIR", FAKE_SCRIPTS});
    board_dir = add_board(false, "orin");
  }
  // Drives named after the fake script's behaviour words, bays in the given order.
  void add_drives(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i)
      add_drive({.name = "nvme" + std::to_string(i) + "n1",
                 .by_path = by_path(i, words[i]),
                 .serial = "SN" + std::to_string(i + 1)});
  }
  // The number before the word makes the links sort in the order of the words, so index i becomes
  // bay i + 1. This holds for up to nine drives: a tenth would be "010", which sorts before "02".
  // The script reads its behaviour from the word at the end.
  static std::string by_path(std::size_t i, const std::string& word) {
    return "pci-0000:0" + std::to_string(i + 1) + ":00.0-nvme-" + word;
  }
  bool started(const std::string& by_path) const { return fs::exists(board_dir / (by_path + ".started")); }
  fs::path board_dir;
};

std::vector<json> of_type(const std::vector<test::RecordingSink::Event>& events, std::string_view type) {
  std::vector<json> out;
  for (auto& e : events)
    if (e.type == type) out.push_back(json::parse(e.payload));
  return out;
}

std::vector<std::string> types(const std::vector<test::RecordingSink::Event>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.type);
  return out;
}

// Per bay: the progress statuses in order, and that every one came before the final event.
std::map<std::uint32_t, std::vector<std::string>> progress_by_bay(const std::vector<test::RecordingSink::Event>& ev) {
  // A bay that sent no progress has no key here, so a test can tell silence from an empty list
  // with count(). Indexing a missing bay adds an empty list, which then fails the comparison with
  // the expected statuses.
  std::map<std::uint32_t, std::vector<std::string>> out;
  bool final_seen = false;
  for (auto& e : ev) {
    if (e.type == "nvme_farm_event") final_seen = true;
    if (e.type != "nvme_farm_progress") continue;
    // EXPECT is needed here, since a fatal ASSERT returns without a value and does not compile in
    // a function that returns one.
    EXPECT_FALSE(final_seen) << "progress after the final event";
    auto p = json::parse(e.payload);
    out[p["bay"].get<std::uint32_t>()].push_back(p["status"].get<std::string>());
  }
  return out;
}

struct JobRun {
  // The sink exists before the job starts, so a test can arm it to fail on a chosen event first.
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::vector<test::RecordingSink::Event> events;
  std::vector<std::string> log;
};

// Runs one job to its end and fills `run`. It returns nothing because ASSERT requires that. If the
// wait fails, only this function is left, and the caller goes on with empty events.
void run_job(Runtime& rt, const NvmePaths& paths, StartNvmeFarmPayload payload, JobRun& run) {
  // The capture has to be in place before the spawn, or the "starting" line could be missed.
  LogCapture logs;
  auto handle = NvmeFarmWorker::spawn_flash(rt.ex(), DbusHandle(run.sink), std::move(payload), paths);
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
  run.events = run.sink->events();
  run.log = job_lines(logs);
}

TEST(NvmeFormatJob, DrivesInParallelWithMixedOutcomes) {
  struct Expect {
    std::string word;
    bool success;
    std::optional<std::string> serial;
    std::optional<double> elapsed;  // none: measured
    std::optional<std::string> error;
    std::string log_body;  // after the command line
  };
  // The exit status decides success, and the OK line only adds detail: "noline" succeeds without
  // one and keeps the serial SN3 from the listing. A failed drive reports its last error line, or
  // a fixed text if it left none, as with "segv" and "silentfail". An unreadable figure, as in
  // "badsecs", gives way to the measured time but the serial S9 is still taken.
  const std::vector<Expect> table = {
      {"ok", true, "S1", 12.34, std::nullopt, "writing image\nOK serial=S1 model=x in 12.34s\n"},
      {"trace", false, "SN2", std::nullopt, "RuntimeError: disk write failed",
       "step 1\nTraceback (most recent call last):\n  RuntimeError: disk write failed  \n\n"},
      {"noline", true, "SN3", std::nullopt, std::nullopt, "done\n"},
      {"segv", false, "SN4", std::nullopt, "worker exited non-zero", ""},
      {"badsecs", true, "S9", std::nullopt, std::nullopt, "OK serial=S9 in 1.2.3s\n"},
      {"badutf8", false, "SN6", std::nullopt, "last words", "fine\nlast words\n"},
      {"silentfail", false, "SN7", std::nullopt, "worker exited non-zero", ""},
  };
  Dock dock;
  std::vector<std::string> words;
  for (auto& e : table) words.push_back(e.word);
  dock.add_drives(words);

  Runtime rt;
  JobRun run;
  run_job(rt, dock.paths, {"orin", false, {}}, run);

  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.front().type, "nvme_scan_event");
  EXPECT_EQ(run.events.back().type, "nvme_farm_event");
  auto progress = progress_by_bay(run.events);
  auto final_event = of_type(run.events, "nvme_farm_event");
  ASSERT_EQ(final_event.size(), 1u);
  // One failed drive is enough to make the job as a whole unsuccessful; here four of the seven
  // fail.
  EXPECT_EQ(final_event[0]["success"], false);
  const auto& results = final_event[0]["results"];
  ASSERT_EQ(results.size(), table.size());

  // The run directory's name depends on when the job starts, so it is taken from the first result
  // and the other results are checked against it.
  const std::string run_dir = fs::path(results[0]["log_path"].get<std::string>()).parent_path().string();
  EXPECT_EQ(fs::path(run_dir).parent_path(), dock.paths.log_root);
  EXPECT_EQ(run.log, (std::vector<std::string>{"NVMe farm starting...", "[nvme] flashing 7 drives -> " + run_dir,
                                               "NVMe farm stopped"}));

  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    const auto& r = results[i];
    SCOPED_TRACE(e.word);
    const std::string by_path = Dock::by_path(i, e.word);
    // Results stand in bay order, whichever script finishes first, so index i can be matched with
    // the table.
    EXPECT_EQ(r["bay"], i + 1);
    EXPECT_EQ(r["by_path"], by_path);
    EXPECT_EQ(r["success"], e.success);
    EXPECT_EQ(r["serial"].is_null() ? std::optional<std::string>() : r["serial"].get<std::string>(), e.serial);
    EXPECT_EQ(r["error"].is_null() ? std::optional<std::string>() : r["error"].get<std::string>(), e.error);
    const double elapsed = r["elapsed_secs"].get<double>();
    if (e.elapsed)
      EXPECT_DOUBLE_EQ(elapsed, *e.elapsed);
    else
      EXPECT_GT(elapsed, 0.0);
    EXPECT_EQ(r["log_path"], run_dir + "/" + by_path + ".log");
    // The log opens with the command line in a form that a person could type: plain python3 and
    // the real /dev path, not the fixture's interpreter setting or its device root. What the
    // script printed follows unchanged, blank lines included.
    EXPECT_EQ(test::read_file(r["log_path"].get<std::string>()),
              "# python3 " + FAKE_SCRIPTS + "/format-nvme.py --mfi " + dock.board_dir.string() +
                  " --yes /dev/disk/by-path/" + by_path + "\n" + e.log_body);
    // Exactly one "running" and one closing status per drive. Events of different bays may
    // interleave, so the order is checked per bay.
    EXPECT_EQ(progress[i + 1], (std::vector<std::string>{"running", e.success ? "ok" : "failed"}));
  }
  // The final progress message carries the elapsed time with one decimal.
  for (auto& p : of_type(run.events, "nvme_farm_progress"))
    if (p["bay"] == 1 && p["status"] == "ok") {
      EXPECT_EQ(p["message"], "12.3s");
    }
}

TEST(NvmeFormatJob, FloodedStandardErrorDoesNotBlock) {
  Dock dock;
  dock.add_drives({"flood"});
  Runtime rt;
  JobRun run;
  run_job(rt, dock.paths, {"orin", false, {1}}, run);
  auto final_event = of_type(run.events, "nvme_farm_event");
  ASSERT_EQ(final_event.size(), 1u);
  EXPECT_EQ(final_event[0]["success"], true);
  EXPECT_EQ(final_event[0]["results"][0]["serial"], "S3");
  auto log_text = test::read_file(final_event[0]["results"][0]["log_path"].get<std::string>());
  // 200000 bytes are more than a Linux pipe holds by default (64 KiB). If standard error were left
  // unread until the script ended, the script would block on its write and the job would not
  // finish. The log must hold the whole flood, after the standard output.
  EXPECT_TRUE(log_text.ends_with("OK serial=S3 in 2.0s\n" + std::string(200000, 'e') + "\nflooded\n"));
}

// Each case ends in a single error event, and `events_before` shows how far the job had come:
// nothing for a refused name or a missing package, the listing for a bad selection, and the
// progress too once a drive has run.
TEST(NvmeFormatJob, JobErrors) {
  struct Case {
    std::string name;
    StartNvmeFarmPayload payload;
    std::function<void(Dock&, test::RecordingSink&)> setup;
    std::string error;
    std::vector<std::string> events_before;
  };
  auto none = [](Dock&, test::RecordingSink&) {};
  const std::vector<Case> cases = {
      {"empty name", {"", false, {}}, none, "Invalid board name: ", {}},
      {"slash", {"or/in", false, {}}, none, "Invalid board name: or/in", {}},
      {"dots", {"orin..", false, {}}, none, "Invalid board name: orin..", {}},
      {"a single dot is a name", {".", false, {}}, none, "No unencrypted package named '.' under /opt/maelo", {}},
      {"encrypted flag must match", {"orin", true, {}}, none, "No encrypted package named 'orin' under /opt/maelo", {}},
      {"no ready drive",
       {"orin", false, {}},
       [](Dock& d, test::RecordingSink&) { d.add_drive({.name = "nvme0n1", .by_path = "a", .size = "0"}); },
       "No drives selected, or none are ready.",
       {"nvme_scan_event"}},
      {"unknown bay",
       {"orin", false, {9}},
       [](Dock& d, test::RecordingSink&) { d.add_drives({"ok"}); },
       "No drives selected, or none are ready.",
       {"nvme_scan_event"}},
      {"a selected bay not ready",
       {"orin", false, {1, 2}},
       [](Dock& d, test::RecordingSink&) {
         d.add_drives({"ok"});
         // This link sorts after the "ok" drive's, which makes the dead drive bay 2. Bay 1 is
         // ready and was asked for as well, yet it must not be started.
         d.add_drive({.name = "nvme5n1", .by_path = "pci-0000:09:00.0-nvme-ok", .state = "dead"});
       },
       "Bay 2 is not ready: controller state is dead",
       {"nvme_scan_event"}},
      {"a drive in use is never formatted",
       {"orin", false, {1}},
       [](Dock& d, test::RecordingSink&) {
         d.add_drives({"ok"});
         // Linux lists the devices stacked on a disk under "holders", so one entry there is enough
         // to mark the drive as in use.
         test::write_file(d.paths.block_dir() / "nvme0n1/holders/dm-0", "");
       },
       "Bay 1 is not ready: drive is in use: held by another device (LVM, RAID or crypt)",
       {"nvme_scan_event"}},
      {"run log directory cannot be made",
       {"orin", false, {}},
       [](Dock& d, test::RecordingSink&) {
         d.add_drives({"ok"});
         // A plain file where the log root should be makes creating the run directory fail with
         // ENOTDIR, which is 20 on Linux.
         test::write_file(d.root() / "log/nvme", "a file");
       },
       "Not a directory (os error 20)",
       {"nvme_scan_event"}},
      {"listing cannot be sent",
       {"orin", false, {}},
       [](Dock& d, test::RecordingSink& s) {
         d.add_drives({"ok"});
         s.fail_on("nvme_scan_event", "connection closed");
       },
       "connection closed",
       {"nvme_scan_event"}},  // the sink records the send that failed
      {"result cannot be sent",
       {"orin", false, {}},
       [](Dock& d, test::RecordingSink& s) {
         // This drive really is formatted before the send fails, so it uses "noline": the check
         // after the run expects that no "ok" script has started.
         d.add_drives({"noline"});
         s.fail_on("nvme_farm_event", "connection closed");
       },
       "connection closed",
       {"nvme_scan_event", "nvme_farm_progress", "nvme_farm_progress", "nvme_farm_event"}},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dock dock;
    JobRun run;
    // The setup comes before the run because it changes both the dock and the sink, and the job
    // reads them as soon as it is spawned.
    c.setup(dock, *run.sink);
    run_job(rt, dock.paths, c.payload, run);
    auto expected = c.events_before;
    expected.push_back("error_event");
    EXPECT_EQ(types(run.events), expected);
    // The payload is compared as text, so the order of its fields counts. ordered_json keeps them
    // as written here, where plain json would sort them by name.
    EXPECT_EQ(run.events.back().payload,
              nlohmann::ordered_json(
                  {{"worker", "nvme_farm"}, {"message", c.error}, {"action", nullptr}, {"stderr", nullptr}})
                  .dump());
    // Only the cases that got past the selection and the run directory log this line. With it
    // removed, the same three lines can be expected of every case.
    std::erase_if(run.log, [](const std::string& l) { return l.starts_with("[nvme] flashing"); });
    EXPECT_EQ(run.log,
              (std::vector<std::string>{"NVMe farm starting...", "NVMe farm error: " + c.error, "NVMe farm stopped"}));
    EXPECT_FALSE(dock.started(Dock::by_path(0, "ok")));
  }
}

TEST(NvmeFormatJob, DriveStartFailuresStayInTheirResult) {
  struct Case {
    std::string name;
    std::function<void(Dock&)> setup;
    std::string error_prefix;
  };
  // One interpreter is an absolute path and the other a bare name to be looked up on PATH. Both
  // must end in the same message, so a failed lookup reads like a missing file.
  const std::vector<Case> cases = {
      {"missing interpreter", [](Dock& d) { d.paths.interpreter = "/nonexistent/python3"; },
       "failed to launch format-nvme.py: No such file or directory"},
      {"interpreter not on PATH", [](Dock& d) { d.paths.interpreter = "no-such-python3-here"; },
       "failed to launch format-nvme.py: No such file or directory"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dock dock;
    dock.add_drives({"ok", "noline"});
    c.setup(dock);
    JobRun run;
    run_job(rt, dock.paths, {"orin", false, {}}, run);
    // A script that could not be launched sends no progress, neither "running" nor "failed". The
    // job still ends with its normal result event and no error event, even when no drive could
    // start.
    EXPECT_EQ(types(run.events), (std::vector<std::string>{"nvme_scan_event", "nvme_farm_event"}));
    auto r = of_type(run.events, "nvme_farm_event").at(0)["results"];
    for (auto& one : r) {
      EXPECT_EQ(one["success"], false);
      EXPECT_EQ(one["elapsed_secs"], 0);
      EXPECT_TRUE(one["error"].get<std::string>().starts_with(c.error_prefix)) << one["error"];
    }
  }

  // A drive whose log cannot be created fails alone; the others go on.
  Dock dock;
  dock.add_drives({"ok", "noline"});
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The run directory is named after the Unix time in seconds. The second in which the job will
  // start is not known, so five candidates are prepared, each with a directory where the first
  // drive's log file should go. Opening a directory for writing fails with EISDIR, 21 on Linux.
  // The second drive's log has nothing in its way.
  for (auto s = now; s < now + 5; ++s)
    fs::create_directories(dock.paths.log_root / std::to_string(s) / (Dock::by_path(0, "ok") + ".log"));
  JobRun run;
  run_job(rt, dock.paths, {"orin", false, {}}, run);
  auto results = of_type(run.events, "nvme_farm_event").at(0)["results"];
  const auto log0 = results[0]["log_path"].get<std::string>();
  EXPECT_EQ(results[0]["error"], "cannot open " + log0 + ": Is a directory (os error 21)");
  EXPECT_EQ(results[0]["elapsed_secs"], 0);
  EXPECT_FALSE(dock.started(Dock::by_path(0, "ok")));
  EXPECT_EQ(results[1]["success"], true);
  auto progress = progress_by_bay(run.events);
  // The drive whose log failed must not have announced "running", since its script was not
  // started.
  EXPECT_EQ(progress.count(1), 0u);
  EXPECT_EQ(progress[2], (std::vector<std::string>{"running", "ok"}));
}

// Signal 0 delivers nothing and just checks that the pid can be signalled. A killed process keeps
// its pid until its parent has collected it, so the state has to be looked at as well.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for its new parent is gone for our purpose.
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // last bracket is the one to look for. The state letter stands two characters after it: in "7
  // (a) b) Z 1" that is the Z. Text that is empty or cut short answers false, and a polling caller
  // simply looks again.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(NvmeFormatJob, StopKillsEveryScriptAndItsChildren) {
  Dock dock;
  const std::vector<std::string> words = {"hang", "grandchild", "mute", "closeout"};
  dock.add_drives(words);
  Runtime rt;
  auto sink = std::make_shared<test::RecordingSink>();
  LogCapture logs;
  std::optional<ThreadHandle> handle =
      NvmeFarmWorker::spawn_flash(rt.ex(), DbusHandle(sink), {"orin", false, {}}, dock.paths);
  const fs::path grandchild_file = dock.board_dir / (Dock::by_path(1, "grandchild") + ".grandchild");
  // One job has run on this dock, so the first run directory is the right one. Iterating throws if
  // the log root does not exist yet, so this must not be called before the scripts have started.
  auto drive_log = [&](std::size_t i) {
    for (auto& run_dir : fs::directory_iterator(dock.paths.log_root))
      return test::read_file(run_dir.path() / (Dock::by_path(i, words[i]) + ".log"));
    return std::string();
  };
  // The stop must meet four scripts that are truly running. A drive stopped earlier would be
  // cancelled without a "running" status, and the log and pid checks below would have nothing to
  // look at. The order matters too: the logs are read last, when their directory is known to
  // exist.
  ASSERT_TRUE(wait_until([&] {
    if (progress_by_bay(sink->events()).size() != words.size() || !fs::exists(grandchild_file)) return false;
    for (std::size_t i = 0; i < words.size(); ++i)
      if (!dock.started(Dock::by_path(i, words[i]))) return false;
    return drive_log(0).ends_with("started\n") && drive_log(3).ends_with("bye\n");
  }));
  const pid_t grandchild = std::stoi(test::read_file(grandchild_file));

  std::atomic<bool> stopped{false};
  auto begin = std::chrono::steady_clock::now();
  // stop() is a coroutine and runs on the job's own runtime while this thread waits. Its
  // completion sets the flag from a runtime thread, hence the atomic. The exception, if there is
  // one, is not examined.
  asio::co_spawn(rt.context(), ThreadHandle::stop(std::move(*handle), NVME_STOP_TIMEOUT),
                 [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(wait_until([&] { return stopped.load(); }, std::chrono::seconds(10)));
  // Finishing under the limit shows that the job ended by itself after the kill and was not given
  // up on when the time ran out. The missing "didn't stop gracefully" line says the same.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, NVME_STOP_TIMEOUT);

  auto lines = job_lines(logs);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Task didn't stop gracefully"), 0);
  EXPECT_EQ(lines.back(), "NVMe farm stopped");
  auto events = sink->events();
  EXPECT_EQ(events.back().type, "nvme_farm_event");
  // A stopped job still delivers its result event, as the last one, with an entry for each drive.
  auto final_event = of_type(events, "nvme_farm_event").at(0);
  EXPECT_EQ(final_event["success"], false);
  auto progress = progress_by_bay(events);
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    EXPECT_EQ(final_event["results"][i]["error"], "cancelled");
    EXPECT_EQ(progress[i + 1], (std::vector<std::string>{"running", "failed"}));
    const pid_t script = std::stoi(test::read_file(dock.board_dir / (Dock::by_path(i, words[i]) + ".started")));
    // A killed process takes a moment to disappear, so its end is waited for and not checked once.
    EXPECT_TRUE(wait_until([&] { return process_gone(script); }, std::chrono::seconds(2)));
  }
  // The grandchild is not a direct child of this process, so its end shows that the kill reached
  // beyond the script itself.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, std::chrono::seconds(2)));
  // The log keeps what the script printed before the kill.
  auto hang_log = test::read_file(final_event["results"][0]["log_path"].get<std::string>());
  EXPECT_TRUE(hang_log.ends_with("\nstarted\n")) << hang_log;
}

// A stop that comes after a script has exited: the drive keeps its real status
// once the script's output has ended, and is cancelled while the output is
// still open (a child of the script holds it) or the script still runs.
TEST(NvmeFormatJob, StopAfterTheScriptExited) {
  struct Expect {
    std::string word;
    bool exits;
    bool success;
    std::optional<std::string> error;
    std::string final_status;
  };
  // `exits` tells the test whether to wait for the script's end before it stops the job, so one
  // stop meets a finished script and a running one together.
  const std::vector<Expect> table = {
      // A leftover child holding only standard error: the drive keeps its script's real result.
      {"lingering", true, true, std::nullopt, "ok"},
      {"hang", false, false, "cancelled", "failed"},
  };
  Dock dock;
  std::vector<std::string> words;
  for (auto& e : table) words.push_back(e.word);
  dock.add_drives(words);
  Runtime rt;
  auto sink = std::make_shared<test::RecordingSink>();
  std::optional<ThreadHandle> handle =
      NvmeFarmWorker::spawn_flash(rt.ex(), DbusHandle(sink), {"orin", false, {}}, dock.paths);
  auto marker = [&](std::size_t i, const char* suffix) { return dock.board_dir / (Dock::by_path(i, words[i]) + suffix); };
  std::vector<maelo::test::ProcessHandle> grandchildren;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(words[i]);
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker(i, ".started")); }));
    if (!table[i].exits) continue;
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker(i, ".grandchild")); }));
    grandchildren.emplace_back(std::stoi(test::read_file(marker(i, ".grandchild"))));
    const pid_t script = std::stoi(test::read_file(marker(i, ".started")));
    // The stop has to come after this script's exit, or the drive would rightly be cancelled and
    // the case would prove nothing.
    ASSERT_TRUE(wait_until([&] { return process_gone(script); }, std::chrono::seconds(5)));
  }

  std::atomic<bool> stopped{false};
  asio::co_spawn(rt.context(), ThreadHandle::stop(std::move(*handle), NVME_STOP_TIMEOUT),
                 [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(wait_until([&] { return stopped.load(); }, std::chrono::seconds(10)));
  // The leftover children are killed only after stop() has returned, so the stop cannot owe its
  // end to the test closing their standard error.
  for (const auto& g : grandchildren) g.signal(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !of_type(sink->events(), "nvme_farm_event").empty(); }));

  auto events = sink->events();
  auto results = of_type(events, "nvme_farm_event").at(0)["results"];
  auto progress = progress_by_bay(events);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    SCOPED_TRACE(e.word);
    EXPECT_EQ(results[i]["success"], e.success);
    EXPECT_EQ(results[i]["error"].is_null() ? std::optional<std::string>() : results[i]["error"].get<std::string>(),
              e.error);
    // The same stop gives two endings: the finished drive keeps its "ok", and the one still
    // running turns "failed".
    EXPECT_EQ(progress[i + 1], (std::vector<std::string>{"running", e.final_status}));
  }
}

TEST(NvmeFormatJob, StopBeforeTheDrivesStartSpawnsNothing) {
  Dock dock;
  dock.add_drives({"ok", "hang"});
  // One thread: the stop runs while the job waits for its listing.
  Runtime rt(1);
  auto sink = std::make_shared<test::RecordingSink>();
  auto handle = NvmeFarmWorker::spawn_flash(rt.ex(), DbusHandle(sink), {"orin", false, {}}, dock.paths);
  std::atomic<bool> stopped{false};
  asio::co_spawn(rt.context(), ThreadHandle::stop(std::move(handle), NVME_STOP_TIMEOUT),
                 [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(wait_until([&] { return stopped.load(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([&] { return !of_type(sink->events(), "nvme_farm_event").empty(); }));

  auto events = sink->events();
  EXPECT_EQ(events.front().type, "nvme_scan_event");
  auto final_event = of_type(events, "nvme_farm_event").at(0);
  EXPECT_EQ(final_event["success"], false);
  auto progress = progress_by_bay(events);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(final_event["results"][i]["error"], "cancelled");
    // A drive that had not started goes straight to "failed" with no "running" before it, and the
    // missing marker file confirms that no script ran. The listing had been sent all the same,
    // since it is the first event.
    EXPECT_EQ(progress[i + 1], (std::vector<std::string>{"failed"}));
    EXPECT_FALSE(dock.started(Dock::by_path(i, i == 0 ? "ok" : "hang")));
  }
}

TEST(NvmeScanTask, OneEventPerScanEvenWhenStopped) {
  Dock dock;
  dock.add_drives({"ok"});
  Runtime rt;
  auto sink = std::make_shared<test::RecordingSink>();
  auto handle = NvmeFarmWorker::spawn_scan(rt.ex(), DbusHandle(sink), false, dock.paths);
  std::atomic<bool> stopped{false};
  asio::co_spawn(rt.context(), ThreadHandle::stop(std::move(handle), STOP_TIMEOUT),
                 [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(wait_until([&] { return stopped.load() && !sink->events().empty(); }));
  // Waiting for a non-empty list would also pass if a second event were on its way, so it gets 50
  // ms to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "nvme_scan_event");
  // The dock has not changed, so a fresh scan must give the same text. This shows that the stopped
  // scan sent its full listing and not a shortened one.
  EXPECT_EQ(events[0].payload, to_json(nvme::scan(false, dock.paths)));
}

// Refresh scans that wait out a silent dock must not hold up the short work
// of everyone else (here: a plain listing) on the shared blocking pool.
TEST(NvmeScanTask, SlowRefreshScansDoNotStarveOthers) {
  Dock dock;
  dock.add_router("0-1");
  // The router makes a refresh wait for drives to return, and this dock has none, so a refresh
  // lasts about as long as this limit. It has to be well above the 100 ms head start below, or the
  // refreshes could end before the plain listing is asked for.
  dock.paths.settle_limit = std::chrono::milliseconds(1500);
  Runtime rt;
  auto refresh_sink = std::make_shared<test::RecordingSink>();
  auto plain_sink = std::make_shared<test::RecordingSink>();
  std::vector<ThreadHandle> refreshing;
  for (int i = 0; i < 12; ++i)
    refreshing.push_back(NvmeFarmWorker::spawn_scan(rt.ex(), DbusHandle(refresh_sink), true, dock.paths));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto plain = NvmeFarmWorker::spawn_scan(rt.ex(), DbusHandle(plain_sink), false, dock.paths);
  ASSERT_TRUE(wait_until([&] { return !plain_sink->events().empty(); }));
  // The plain listing has arrived while no refresh has reported, so it did not have to queue
  // behind one of the twelve.
  EXPECT_TRUE(refresh_sink->events().empty());
  // The refreshes must still report, one event for each handle.
  ASSERT_TRUE(wait_until([&] { return refresh_sink->events().size() == refreshing.size(); }));
}

// A refresh's scan thread that outlives the runtime (the daemon ending while
// it waits out a silent dock) touches nothing of it when its scan ends: under
// AddressSanitizer a touch of the freed runtime ends the test here.
TEST(NvmeScanTask, ARefreshThatOutlivesTheRuntimeTouchesNothingOfIt) {
  Dock dock;
  dock.add_router("0-1");
  dock.paths.settle_limit = std::chrono::milliseconds(500);
  test::LogCapture logs;
  // Linux has one entry per thread of the process in this directory, so the distance between the
  // iterators is the thread count.
  auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
  // Counted before the runtime exists, so a return to this number means that both the runtime's
  // threads and the scan's own thread are gone. The dock and the log capture are declared outside
  // the block because the scan goes on using them after the runtime has been destroyed.
  const auto before = threads();
  {
    Runtime rt;
    auto sink = std::make_shared<test::RecordingSink>();
    auto scan = NvmeFarmWorker::spawn_scan(rt.ex(), DbusHandle(sink), true, dock.paths);
    // This line proves that the refresh has begun its work on the router. The block then ends at
    // once, within the 500 ms wait, so the runtime goes away under a scan that is still busy.
    ASSERT_TRUE(logs.wait_has("[nvme] 0-1: deauthorized"));
    EXPECT_TRUE(sink->events().empty()) << "the scan ended before the runtime";
  }
  // Only the scan's own thread is left; it ends once the dock's wait is over.
  EXPECT_TRUE(wait_until([&] { return threads() == before; }, std::chrono::seconds(30)));
  // The scan was not cut off with the runtime: it ran to its end and logged its count, while its
  // result had nowhere left to go.
  EXPECT_TRUE(logs.has("[nvme] scan found 0 drives"));
}

}  // namespace
}  // namespace maelo
