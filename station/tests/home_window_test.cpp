// The home page's QA road for real: devices whose LAN addresses live in a
// network namespace of this test's own (created with unshare, one interface
// with private addresses and nothing behind it), a stand-in QA agent on port
// 8092 of those addresses, and the real core asking it. The whole test
// process moves into the namespace first, so nothing it starts can reach any
// address outside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qa_agent.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path FIXTURES = fs::path(MAELO_SOURCE_DIR) / "station/tests/fixtures/home";

// The agent's addresses, and one on the same network where nothing answers.
const std::string AGENT_A = "10.77.0.2";
const std::string AGENT_B = "192.168.77.2";
const std::string SILENT = "10.77.0.9";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A child in a process group of its own, killed with its group at the end.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;

  Child() = default;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), status(o.status) {}
  Child& operator=(Child&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(status, o.status);
    return *this;
  }

  static Child spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                     const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    std::vector<std::string> all_env = env;
    if (all_env.empty())
      for (char** p = environ; *p; ++p) all_env.emplace_back(*p);
    for (auto& s : all_env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, a[0], &fa, &attr, a.data(), e.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return c;
  }

  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (status || pid < 0) return status;
    wait_until(
        [&] {
          int st = 0;
          if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status.has_value();
        },
        limit);
    return status;
  }

  ~Child() {
    if (pid > 0 && !status) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Moves this process into a new network namespace with loopback up and one
// interface "qa0" carrying the agent's networks. A dummy interface where the
// kernel has the driver, else a bridge without ports: either way nothing is
// behind it. There is no default route, so any other address is unreachable
// at once.
std::string enter_namespace(const fs::path& dir) {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    Child c = Child::spawn(args, dir / "ip.out", dir / "ip.err");
    auto st = c.wait_for(10s);
    return st && *st == 0;
  };
  if (!ip({"link", "set", "lo", "up"})) return "ip link set lo up: " + read_text(dir / "ip.err");
  if (!ip({"link", "add", "qa0", "type", "dummy"}) && !ip({"link", "add", "qa0", "type", "bridge"}))
    return "no dummy or bridge interface: " + read_text(dir / "ip.err");
  for (const auto& net : {"10.77.0.2/24", "192.168.77.2/24"})
    if (!ip({"addr", "add", net, "dev", "qa0"})) return "ip addr add: " + read_text(dir / "ip.err");
  if (!ip({"link", "set", "qa0", "up"})) return "ip link set qa0 up: " + read_text(dir / "ip.err");
  return {};
}

// The stand-in agent on both addresses; `answers` maps an address to what it
// answers (see qa_agent.py).
class StandInAgent {
 public:
  explicit StandInAgent(const fs::path& dir) : dir_(dir) {}
  bool start() {
    answer({});
    child_ = Child::spawn({"/usr/bin/python3", (FIXTURES / "qa_agent.py").string(), "--script", script().string(), "--log",
                           log().string(), "--ready", (dir_ / "agent.ready").string(), AGENT_A, AGENT_B},
                          dir_ / "agent.out", dir_ / "agent.err");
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
    if (auto why = enter_namespace(dir); !why.empty()) GTEST_SKIP() << "no network namespace of our own: " << why;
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

}  // namespace
