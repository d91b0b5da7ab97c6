// The home page's QA road for real: devices whose LAN addresses live in a
// network namespace of this test's own (created with unshare, one interface
// with private addresses and nothing behind it), a stand-in QA agent on port
// 8092 of those addresses, and the real core asking it: first through its
// command bodies, then in the real window, where the operator approves a
// device, sees its QA verdict recorded, boxes it and returns another to
// assembly. The whole test process moves into the namespace before it starts
// anything, so nothing it starts can reach an address outside it.
#include <sched.h>

#include <cerrno>
#include <cstring>

#include "qa_agent.hpp"
#include "station_flow.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path FIXTURES = fs::path(MAELO_SOURCE_DIR) / "station/tests/fixtures/home";

// The agent's addresses, and one on the same network where nothing answers.
const std::string AGENT_A = "10.77.0.2";
const std::string AGENT_B = "192.168.77.2";
const std::string SILENT = "10.77.0.9";

std::vector<std::string> process_env() {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  return env;
}

// Moves this process into a new network namespace with loopback up and one
// interface "qa0" carrying the agent's networks. A dummy interface where the
// kernel has the driver, else a bridge without ports: either way nothing is
// behind it. There is no default route, so any other address is unreachable
// at once.
std::string enter_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    Child c = Child::spawn(args, process_env(), "/dev/null", "/dev/null");
    auto st = c.wait_for(10s);
    return st && *st == 0;
  };
  if (!ip({"link", "set", "lo", "up"})) return "ip link set lo up failed";
  if (!ip({"link", "add", "qa0", "type", "dummy"}) && !ip({"link", "add", "qa0", "type", "bridge"}))
    return "neither a dummy nor a bridge interface could be made";
  for (const auto& net : {"10.77.0.2/24", "192.168.77.2/24"})
    if (!ip({"addr", "add", net, "dev", "qa0"})) return std::string("ip addr add ") + net + " failed";
  if (!ip({"link", "set", "qa0", "up"})) return "ip link set qa0 up failed";
  return {};
}

// The stand-in agent on both addresses; `answers` maps an address to what it
// answers (see qa_agent.py).
class StandInAgent {
 public:
  explicit StandInAgent(const fs::path& dir) : dir_(dir) {}
  bool start() {
    answer(nlohmann::json::object());
    child_ = Child::spawn({"/usr/bin/python3", (FIXTURES / "qa_agent.py").string(), "--script", script().string(), "--log",
                           log().string(), "--ready", (dir_ / "agent.ready").string(), AGENT_A, AGENT_B},
                          process_env(), dir_ / "agent.out", dir_ / "agent.err");
    return wait_until([&] { return fs::exists(dir_ / "agent.ready"); }, 15s);
  }
  void answer(const nlohmann::json& answers) {
    std::ofstream(script().string() + ".tmp") << answers.dump();
    fs::rename(script().string() + ".tmp", script());
  }
  // Every request as "ADDRESS METHOD PATH".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(log()));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j["address"].get<std::string>() + " " + j["method"].get<std::string>() + " " +
                                       j["path"].get<std::string>());
    }
    return out;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path script() const { return dir_ / "agent.json"; }
  fs::path log() const { return dir_ / "agent.log"; }
  fs::path dir_;
  Child child_;
};

const nlohmann::json PASS = {
    {"active", false},
    {"verdict", "pass"},
    {"elapsed_s", 1820},
    {"checks",
     {{{"check", "quarn-hardware"}, {"status", "pass"}, {"detail", ""}, {"metrics", {{"checks", nlohmann::json::array()}}}},
      {{"check", "burn-in-gpu"}, {"status", "pass"}, {"detail", ""}, {"metrics", {{"throughput_qps", 812.5}}}},
      {{"check", "cameras"}, {"status", "pass"}, {"detail", "4 found"}, {"metrics", {{"count", 4}, {"min_required", 4}}}}}},
    {"ignored", "extra member"}};

class QaNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/home-qa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    if (auto why = enter_namespace(); !why.empty()) GTEST_SKIP() << "no network namespace of our own: " << why;
    agent.emplace(dir);
    ASSERT_TRUE(agent->start()) << read_text(dir / "agent.err");
  }
  void TearDown() override {
    agent.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::optional<StandInAgent> agent;
};

TEST_F(QaNamespace, TheCoreAsksTheAgentsAddressesInOrder) {
  agent->answer({{AGENT_A, PASS}});
  auto start = std::chrono::steady_clock::now();
  auto status = station::qa_agent_status({SILENT, AGENT_A, AGENT_B});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->verdict, "pass");
  EXPECT_EQ(status->elapsed_s, 1820u);
  EXPECT_EQ(station::to_ui_json(*status),
            R"({"active":false,"verdict":"pass","elapsed_s":1820,"checks":[)"
            R"({"check":"quarn-hardware","status":"pass","detail":"","metrics":{"checks":[]}},)"
            R"({"check":"burn-in-gpu","status":"pass","detail":"","metrics":{"throughput_qps":812.5}},)"
            R"({"check":"cameras","status":"pass","detail":"4 found","metrics":{"count":4,"min_required":4}}]})");
  EXPECT_GE(took, 1900ms) << "the silent address costs its 2 s";
  EXPECT_EQ(agent->requests(), std::vector<std::string>{AGENT_A + " GET /qa/status"}) << "the third is not asked";

  auto finished = station::qa_agent_finish({AGENT_B});
  EXPECT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(agent->requests().back(), AGENT_B + " POST /qa/finish");
}

TEST_F(QaNamespace, BadAnswersReachTheUiAsTheirTexts) {
  struct Case {
    nlohmann::json answer;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"garbage", "invalid qa-agent response: "},
      {"no-content", "invalid qa-agent response: "},
      {"error", AGENT_A + ": HTTP 500 Internal Server Error"},
      {"hang", AGENT_A + ": "},
      {{{"active", true}, {"elapsed_s", 3}}, "invalid qa-agent response: "},
  };
  for (const auto& c : cases) {
    agent->answer({{AGENT_A, c.answer}, {AGENT_B, PASS}});
    auto status = station::qa_agent_status({AGENT_A});
    ASSERT_FALSE(status) << c.answer.dump();
    EXPECT_EQ(status.error().message.rfind(c.starts, 0), 0u) << c.answer.dump() << ": " << status.error().message;
    EXPECT_EQ(status.error().message.find('\n'), std::string::npos);
  }
  // A 2xx answer ends the loop whatever its body: the good second agent is never asked.
  agent->answer({{AGENT_A, "garbage"}, {AGENT_B, PASS}});
  auto status = station::qa_agent_status({AGENT_A, AGENT_B});
  EXPECT_FALSE(status);
  for (const auto& r : agent->requests()) EXPECT_EQ(r.find(AGENT_B), std::string::npos) << r;
}

// The real window over the harness build of the UI, inside the namespace:
// the stand-in back-end and identity provider on its loopback, the stand-in
// browser, and the stand-in agent on the private addresses.
class HomeWindow : public StationFlow {
 protected:
  void SetUp() override {
    if (auto why = enter_namespace(); !why.empty()) GTEST_SKIP() << "no network namespace of our own: " << why;
    StationFlow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent.emplace(dir);
    ASSERT_TRUE(agent->start()) << read_text(dir / "agent.err");
  }
  void TearDown() override {
    agent.reset();
    StationFlow::TearDown();
  }

  nlohmann::json devices() { return nlohmann::json::parse(control("GET", "/devices").body, nullptr, false); }
  nlohmann::json device(const std::string& serial) {
    for (const auto& d : devices())
      if (d["serial_number"] == serial) return d;
    return nullptr;
  }
  // The back-end requests of one method whose path begins with `path`.
  std::vector<std::string> requests(const std::string& method, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : nlohmann::json::parse(control("GET", "/log").body, nullptr, false))
      if (e["method"] == method && e["path"].get<std::string>().rfind(path, 0) == 0)
        out.push_back(e["path"].get<std::string>() + " " + e["body"].get<std::string>());
    return out;
  }
  // Clicks the enabled button `label` inside the first `within` element that
  // holds `holding`.
  bool click_in(const std::string& within, const std::string& holding, const std::string& label) {
    auto v = probe("(() => { const scope = [...document.querySelectorAll(" + nlohmann::json(within).dump() +
                   ")].find((e) => e.innerText.includes(" + nlohmann::json(holding).dump() +
                   ")); const b = scope && [...scope.querySelectorAll('button')].find((x) => x.innerText.trim() === " +
                   nlohmann::json(label).dump() + " && !x.disabled); if (!b) return false; b.click(); return true; })()");
    return v && *v == true;
  }
  std::optional<StandInAgent> agent;
};

TEST_F(HomeWindow, ApproveSeeTheVerdictBoxAndReturnToAssembly) {
  const std::string approve = "7101001", qa = "7101002", back = "7101003";
  const nlohmann::json eth0_b = {{"network", {{"interfaces", {{"eth0", {{"ips", {AGENT_B}}}}}}}}};
  const nlohmann::json seed = {
      {"distributions", {{{"id", 9}, {"name", "maelo-core"}, {"architecture", "arm64"}},
                         {{"id", 14}, {"name", "maelo-edge"}, {"architecture", "arm64"}}}},
      {"releases", {{{"id", 901}, {"distribution_id", 9}, {"version", "2.4.1"}},
                    {{"id", 1401}, {"distribution_id", 14}, {"version", "5.0.2"}}}},
      {"devices",
       {{{"id", "p-1"}, {"serial_number", approve}, {"labels", {{"line", "2"}}}, {"release_id", 1401}, {"system_info", eth0_b}},
        {{"id", "t-2"},
         {"serial_number", qa},
         {"approved", true},
         {"labels", {{"department", "trolley"}}},
         {"release_id", 1401},
         {"target_release_id", 1401},
         {"system_info",
          {{"network",
            {{"interfaces",
              {{"docker0", {{"ips", {"172.17.0.1"}}}}, {"eth0", {{"ips", {"fe80::1", SILENT, AGENT_A}}}}}}}}}}},
        {{"id", "r-3"}, {"serial_number", back}, {"approved", true}, {"labels", {{"department", "trolley"}}}, {"release_id", 1401}}}}};
  ASSERT_EQ(control("POST", "/seed", seed.dump()).status, 200);

  Child app = launch(HARNESS_PROGRAM, app_env(base_env()["DBUS_SYSTEM_BUS_ADDRESS"]));
  ASSERT_GT(app.pid, 0);
  const std::string id = window_id();
  ASSERT_FALSE(id.empty()) << read_text(dir / "app.err");
  ASSERT_TRUE(wait_text("Sign in to manage and authorize devices", 60s)) << read_text(dir / "app.err");
  ASSERT_TRUE(sign_in_with_keyboard(id)) << read_text(dir / "browser.log") << page_text();
  ASSERT_TRUE(wait_text("Pending Approval (1)", 30s)) << page_text();
  ASSERT_TRUE(wait_text("Trolley (2)", 30s)) << page_text();

  // Approval: the device's labels plus the trolley label, against 14's latest release.
  ASSERT_TRUE(click_in(".device-row", approve, "Approve")) << page_text();
  ASSERT_TRUE(wait_text("Authorize Device", 10s)) << page_text();
  ASSERT_TRUE(click("Authorize")) << page_text();
  ASSERT_TRUE(wait_until([&] { return device(approve)["labels"] == nlohmann::json{{"line", "2"}, {"department", "trolley"}}; }, 20s))
      << device(approve).dump();
  EXPECT_EQ(device(approve)["target_release_id"], 1401);
  EXPECT_EQ(requests("POST", "/devices/p-1/approval"), std::vector<std::string>{"/devices/p-1/approval {\"target_release_id\":1401}"});
  ASSERT_TRUE(wait_text("Trolley (3)", 20s)) << page_text();
  ASSERT_TRUE(wait_text("No devices pending", 20s)) << page_text();

  // The agent of the trolley device answers "running", then "pass": the real
  // core finds it behind the silent address, the page records the verdict
  // and tells the agent that QA is over.
  ASSERT_TRUE(wait_until(
      [&] {
        auto v = probe("document.querySelectorAll('[data-testid=trolley-row] .qa-dot.yellow').length");
        return v && *v == 2;
      },
      30s))
      << page_text() << read_text(dir / "agent.err");
  EXPECT_EQ(probe("document.querySelectorAll('.qa-mark').length"), nlohmann::json(0)) << "no agent unreachable";
  screenshot(id, "home-window-trolley-running.png");
  agent->answer({{AGENT_A, PASS}});
  ASSERT_TRUE(wait_until([&] { return device(qa)["labels"] == nlohmann::json{{"department", "trolley"}, {"qa", "pass"}}; }, 30s))
      << device(qa).dump() << page_text();
  const std::string finish = AGENT_A + " POST /qa/finish";
  auto finishes = [&] {
    auto r = agent->requests();
    return std::count(r.begin(), r.end(), finish);
  };
  ASSERT_TRUE(wait_until([&] { return finishes() == 1; }, 30s)) << read_text(dir / "agent.log");
  screenshot(id, "home-window-verdict-recorded.png");
  ASSERT_TRUE(wait_until([&] { return click_in("[data-testid=trolley-row]", qa, "Box"); }, 20s)) << page_text();
  ASSERT_TRUE(wait_until([&] { return device(qa)["labels"] == nlohmann::json{{"department", "box"}, {"qa", "pass"}}; }, 20s))
      << device(qa).dump();
  ASSERT_TRUE(wait_text("Trolley (2)", 20s)) << page_text();

  // Return to assembly: typed by the operator, found, returned at once.
  ASSERT_TRUE(probe("(() => { document.querySelector('input.search').focus(); return true; })()"));
  run({"xdotool", "windowfocus", "--sync", id});
  run({"xdotool", "type", "--delay", "60", back});
  ASSERT_TRUE(wait_text("Department: trolley", 20s)) << page_text();
  ASSERT_TRUE(click_in(".return-card .device-row", back, "Return")) << page_text();
  ASSERT_TRUE(wait_until([&] { return device(back)["labels"] == nlohmann::json::object(); }, 20s)) << device(back).dump();
  EXPECT_EQ(device(back)["approved"], false);
  EXPECT_EQ(requests("DELETE", "/devices/r-3/"), (std::vector<std::string>{"/devices/r-3/approval ", "/devices/r-3/token "}));
  EXPECT_EQ(requests("PATCH", "/devices/" + back), std::vector<std::string>{"/devices/" + back + " {\"labels\":{}}"});
  ASSERT_TRUE(wait_text("Trolley (1)", 20s)) << page_text();
  EXPECT_TRUE(screenshot(id, "home-window-boxed-and-returned.png"));

  // One verdict write and one finish, whatever the later polls; and the agent
  // was only ever asked on the namespace's addresses.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(requests("PATCH", "/devices/" + qa).size(), 2u);
  EXPECT_EQ(finishes(), 1);
  for (const auto& r : agent->requests())
    EXPECT_TRUE(r.rfind(AGENT_A + " ", 0) == 0 || r.rfind(AGENT_B + " ", 0) == 0) << r;
  expect_no_secrets();
  close_window(id);
  EXPECT_EQ(app.wait_for(60s), 0) << read_text(dir / "app.out");
  EXPECT_NE(read_text(dir / "app.out").find("Proxy not available at shutdown"), std::string::npos);
}

}  // namespace
