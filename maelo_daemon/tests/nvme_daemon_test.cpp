// The NVMe dock worker through the real daemon on a private bus. The daemon
// runs in a private mount namespace whose /sys/block, /sys/bus, /dev, /opt and
// /var/log are a fixture dock, so it reads its fixed paths unchanged.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "flash_client/records.hpp"
#include "nvme_fixture.hpp"
#include "private_bus.hpp"

namespace maelo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string FIXTURES = MAELO_SOURCE_DIR "/maelo_daemon/tests/fixtures/nvme";

// Being root isn't enough, as a container may still forbid new mount namespaces. So the same
// unshare flags that Station uses are tried out, and the tests are skipped if that fails.
bool namespaces_available() {
  return ::geteuid() == 0 && std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

// The fixture dock as the namespace wrapper expects it.
struct NamespaceDock : test::DockTree {
  // The rescan file starts empty, so a "1" found in it later was written by the daemon. The same
  // board name is added in both variants, and board keeps the path of the first, which the format
  // test looks into.
  NamespaceDock() {
    fs::create_directories(root() / "var-log");
    fs::create_directories(paths.thunderbolt_dir());
    test::write_file(paths.pci_rescan_file(), "");
    board = add_board(false, "orin");
    add_board(true, "orin");
  }
  // Adds one drive per word, numbered from first, so a later batch can continue the earlier one.
  // With first = 4, "hang" becomes nvme4n1 with serial SN5 and a by-path name ending in
  // "05:00.0-nvme-hang".
  void add_drives(const std::vector<std::string>& words, std::size_t first = 0) {
    for (std::size_t i = 0; i < words.size(); ++i)
      add_drive({.name = "nvme" + std::to_string(first + i) + "n1",
                 .by_path = by_path(first + i, words[i]),
                 .serial = "SN" + std::to_string(first + i + 1)});
  }
  // Static, so that a test can work out a drive's name again without the dock. The fixed 0 before
  // the number keeps the bus part at two digits up to i = 8.
  static std::string by_path(std::size_t i, const std::string& word) {
    return "pci-0000:0" + std::to_string(i + 1) + ":00.0-nvme-" + word;
  }
  fs::path board;
};

// Owns a private bus, an event recorder and a daemon started inside the fixture namespace. A test
// sends commands over the bus and reads the outcome from the recorded events, which pile up over
// the Station's whole life.
struct Station {
  explicit Station(NamespaceDock& dock, std::map<std::string, std::string> env = {}) {
    env["MAELO_NVME_SCRIPT_DIR"] = FIXTURES;
    test::DaemonOptions opts;
    opts.binary = "/usr/bin/unshare";
    // unshare opens a mount namespace, the wrapper script gets the dock's root and the daemon's
    // path. Private propagation keeps mounts made inside from showing up outside.
    opts.args = {"-m",
                 "--propagation",
                 "private",
                 "/bin/sh",
                 FIXTURES + "/in-dock-namespace.sh",
                 dock.root().string(),
                 test::built_program("maelo_daemon/maelo_daemon").string()};
    opts.maelo_log = "info";
    opts.extra_env = std::move(env);
    // Started last, with the recorder already in place, so that events sent during start-up are
    // recorded too.
    daemon.emplace(bus, opts);
  }
  ~Station() {
    // Nothing of a job may outlive the test.
    if (daemon) {
      send("nvme_farm_stop", "{}");
      daemon.reset();
    }
  }
  // Stops at the first failure, so the daemon isn't waited for when the bus or the recorder didn't
  // come up.
  bool ready() { return bus.ok() && recorder.start_error().empty() && daemon->wait_ready(); }

  // Checks only that the command was forwarded; its result arrives later as events, hence
  // wait_for(). A failed ASSERT leaves this function alone, and the calling test goes on.
  void send(const std::string& type, const std::string& payload) {
    auto conn = bus.connect();
    ASSERT_TRUE(conn.has_value());
    auto reply = (*conn)->call_method(kDaemonBusName, kDaemonObjectPath, kDaemonInterface, "ExecuteCommand",
                                      to_json(DaemonCommand{type, payload}), bus::Timeout::after(20s));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "Command forwarded");
  }

  // Events of one type seen so far, payloads parsed.
  std::vector<json> payloads(const std::string& type) {
    std::vector<json> out;
    for (auto& e : recorder.events()) {
      auto ev = json::parse(e.event_json);
      // The payload is a string that itself holds JSON, so it takes a second parse.
      if (ev["event_type"] == type) out.push_back(json::parse(ev["payload"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::pair<std::string, json>> all() {
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : recorder.events()) {
      auto ev = json::parse(e.event_json);
      out.emplace_back(ev["event_type"], json::parse(ev["payload"].get<std::string>()));
    }
    return out;
  }
  // Polls until at least count events of the type have been seen since the start, not since the
  // call: the end of a second job is count 2. On timeout it returns what there is, and the
  // caller's size check reports the failure.
  std::vector<json> wait_for(const std::string& type, std::size_t count, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto got = payloads(type);
      if (got.size() >= count) return got;
      std::this_thread::sleep_for(10ms);
    }
    return payloads(type);
  }
  // Leaves the payload text unparsed, for tests that compare field order and spelling exactly.
  std::vector<std::string> raw_payloads(const std::string& type) {
    std::vector<std::string> out;
    for (auto& e : recorder.events()) {
      auto ev = json::parse(e.event_json);
      if (ev["event_type"] == type) out.push_back(ev["payload"]);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the bus outlasts the recorder and the daemon that
  // use it.
  test::PrivateBus bus;
  test::EventRecorder recorder{bus};
  std::optional<test::DaemonProcess> daemon;
};

TEST(NvmeDaemon, ScanAnswersWithTheListing) {
  if (!namespaces_available()) GTEST_SKIP() << "needs root and mount namespaces";
  // Bays follow the by-path order, not the device names: 0a comes before 0b, so nvme1n1 is bay 1.
  // The fixture's size "2" is counted in 512-byte sectors and gives 1024. A missing serial becomes
  // null, an empty model stays "", and a drive of size 0 is listed but not ready.
  const std::string bays_json =
      R"([{"bay":1,"device":"nvme1n1","by_path":"pci-0000:0a:00.0-nvme-1","serial":"S2","model":"M2",)"
      R"("size_bytes":1024,"state":"live","ready":true,"note":null},)"
      R"({"bay":2,"device":"nvme0n1","by_path":"pci-0000:0b:00.0-nvme-1","serial":null,"model":"",)"
      R"("size_bytes":0,"state":"live","ready":false,"note":"namespace reports 0 bytes -- reconnect the dock"}])";
  const std::string boards_json =
      R"([{"name":"orin","path":"/opt/maelo/unencrypted/full_packages/orin","encrypted":false},)"
      R"({"name":"orin","path":"/opt/maelo/encrypted/full_packages/orin","encrypted":true}])";
  // With the cycle switched off a refresh still delivers the listing, and says in its warnings
  // that it may be stale.
  const std::string disabled =
      R"(["Could not reconnect the dock (disabled by MAELO_NVME_NO_TB_CYCLE); showing what the kernel already had, )"
      R"(which may be out of date."])";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string payload;
    std::string warnings;  // the JSON array
    bool cycled;
  };
  const std::vector<Case> cases = {
      {"plain listing", {}, R"({"refresh":false})", "[]", false},
      {"dock cycle with settle wait", {}, R"({"refresh":true})", "[]", true},
      {"an unreadable request counts as a refresh", {}, "not json", "[]", true},
      {"cycle switched off", {{"MAELO_NVME_NO_TB_CYCLE", "1"}}, "{}", disabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceDock dock;
    dock.add_router("0-1");
    dock.add_router("0-0");
    // A marker that tells an untouched file from one that was written to.
    test::write_file(dock.paths.thunderbolt_dir() / "0-1/authorized", "keep");
    dock.add_drive(
        {.name = "nvme1n1", .by_path = "pci-0000:0a:00.0-nvme-1", .size = "2", .serial = "S2", .model = "M2"});
    dock.add_drive(
        {.name = "nvme0n1", .by_path = "pci-0000:0b:00.0-nvme-1", .size = "0", .serial = std::nullopt, .model = ""});
    Station st(dock, c.env);
    ASSERT_TRUE(st.ready());
    st.send("nvme_farm_scan", c.payload);
    // The limit is raised to 40 s because a dock cycle includes a settle wait.
    ASSERT_EQ(st.wait_for("nvme_scan_event", 1, 40s).size(), 1u);
    EXPECT_EQ(st.raw_payloads("nvme_scan_event").at(0),
              R"({"bays":)" + bays_json + R"(,"boards":)" + boards_json + R"(,"warnings":)" + c.warnings + "}");
    EXPECT_EQ(test::read_file(dock.paths.thunderbolt_dir() / "0-1/authorized"), c.cycled ? "1" : "keep");
    // The fixture's own text, with its newline. A cycle writes "1" without one, so this also shows
    // that router 0-0 is left alone.
    EXPECT_EQ(test::read_file(dock.paths.thunderbolt_dir() / "0-0/authorized"), "1\n");
    EXPECT_EQ(test::read_file(dock.paths.pci_rescan_file()), c.cycled ? "1" : "");
  }
}

// A killed process still answers signal 0 until its parent reaps it, so a zombie counts as gone
// too.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may contain ")" itself, so the last one is searched for. In "42 (sh) Z
  // 1" it is at index 6 and the state letter at 8.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Tests the condition before the clock, so it is checked at least once even with a limit of zero.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Takes one daemon through a full format run, refusals during a second run, and a stop. The steps
// build on each other, since the event counts carry over from one to the next.
TEST(NvmeDaemon, FormatRefusalsAndStop) {
  if (!namespaces_available()) GTEST_SKIP() << "needs root and mount namespaces";
  NamespaceDock dock;
  dock.add_router("0-1");
  test::write_file(dock.paths.thunderbolt_dir() / "0-1/authorized", "keep");
  dock.add_drives({"ok", "trace", "noline", "segv"});
  Station st(dock);
  ASSERT_TRUE(st.ready());

  // Four drives at once, mixed outcomes.
  st.send("nvme_farm_start", R"({"board":"orin","encrypted":false,"bays":[]})");
  // The empty bay list in the request selects all drives, here four.
  auto finals = st.wait_for("nvme_farm_event", 1);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["success"], false);
  std::vector<bool> success;
  for (auto& r : finals[0]["results"]) success.push_back(r["success"]);
  // Results come in bay order, so they line up with the words given to add_drives. Two failures
  // out of four make the whole run unsuccessful.
  EXPECT_EQ(success, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(finals[0]["results"][1]["error"], "RuntimeError: disk write failed");
  const std::string log0 = finals[0]["results"][0]["log_path"];
  EXPECT_TRUE(log0.starts_with("/var/log/maelo/nvme/")) << log0;
  // The daemon reports the path as seen in its namespace. Outside, the same file lies under the
  // dock's var-log, so the leading /var/log is swapped for that.
  EXPECT_TRUE(fs::exists(dock.root() / "var-log" / fs::path(log0).lexically_relative("/var/log")));
  std::map<int, std::vector<std::string>> per_bay;
  // The four drives run at once and their progress events interleave, so the order is checked per
  // bay.
  for (auto& [type, p] : st.all())
    if (type == "nvme_farm_progress") per_bay[p["bay"].get<int>()].push_back(p["status"]);
  EXPECT_EQ(per_bay[1], (std::vector<std::string>{"running", "ok"}));
  EXPECT_EQ(per_bay[2], (std::vector<std::string>{"running", "failed"}));

  // A job that runs until stopped, with a grandchild holding the script's stderr.
  dock.add_drives({"hang", "grandchild"}, 4);
  st.send("nvme_farm_start", R"({"board":"orin","encrypted":false,"bays":[5,6]})");
  const fs::path grandchild_file = dock.board / (NamespaceDock::by_path(5, "grandchild") + ".grandchild");
  // The file holds the grandchild's process ID. Waiting for it also makes sure that the job is
  // under way before the refusals are tried.
  ASSERT_TRUE(eventually([&] { return fs::exists(grandchild_file); }, 20s));
  const pid_t grandchild = std::stoi(test::read_file(grandchild_file));

  st.send("nvme_farm_start", R"({"board":"orin","encrypted":false,"bays":[]})");
  st.send("nvme_farm_scan", R"({"refresh":true})");
  auto errors = st.wait_for("error_event", 3);  // the start-up notice and the two refusals
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1], (json{{"worker", "nvme_farm"},
                             {"message", "NVMe flash already running."},
                             {"action", "Wait for it to finish or stop it first."},
                             {"stderr", nullptr}}));
  EXPECT_EQ(errors[2], (json{{"worker", "nvme_farm"},
                             {"message", "Cannot scan while a flash is running."},
                             {"action", "Wait for the current flash to finish, or stop it first."},
                             {"stderr", nullptr}}));
  // The refused refresh must not have reached the dock; a cycle would have left "1" here.
  EXPECT_EQ(test::read_file(dock.paths.thunderbolt_dir() / "0-1/authorized"), "keep");
  // A plain listing is still answered while the job runs.
  const auto listings = st.payloads("nvme_scan_event").size();
  st.send("nvme_farm_scan", R"({"refresh":false})");
  // Counted from the number before the request, so earlier listings can't satisfy the wait.
  EXPECT_EQ(st.wait_for("nvme_scan_event", listings + 1).size(), listings + 1);

  auto begin = std::chrono::steady_clock::now();
  st.send("nvme_farm_stop", "{}");
  finals = st.wait_for("nvme_farm_event", 2, 10s);
  ASSERT_EQ(finals.size(), 2u);
  // 5 s is the manager's limit for a format job. Ending sooner means the job reacted to the stop
  // and wasn't just given up on; the search for the late-task warning below checks the same.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(finals[1]["success"], false);
  for (auto& r : finals[1]["results"]) EXPECT_EQ(r["error"], "cancelled");
  // The grandchild wasn't started by the daemon itself, so this shows that the stop reaches the
  // script's descendants too. Its end may lag behind the final event, hence the polling.
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 2s));
  EXPECT_TRUE(st.daemon->out().wait_for_text("NVMe farm stopped", 2s).has_value());
  for (auto& line : st.daemon->out().lines()) EXPECT_EQ(line.find("Task didn't stop gracefully"), std::string::npos);
}

}  // namespace
}  // namespace maelo
