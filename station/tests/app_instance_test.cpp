// One station per user session: the real program started a second time, from
// the launcher or by a "zorvik-maelo:" link, under Xvfb, with and without a
// session bus. The second start must end at once and leave the first window,
// and the daemon jobs it started, untouched: no command of its own, above
// all no "stop_all_workers", may reach the daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flash_client/bus.hpp"
#include "private_bus.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// A child in a process group of its own; killed with its group if still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
        const fs::path& err, int fd3 = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> env_text;
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env_text) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &fa, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool running() {
    poll_exit();
    return pid_ > 0 && !status_;
  }
  // Exit status, or nullopt when it did not end in time.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    wait_until([&] { return poll_exit(); }, limit);
    return status_;
  }

 private:
  bool poll_exit() {
    if (status_ || pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_.has_value();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts `argv` with descriptor 3 as a pipe and returns the first line written to it
// (Xvfb's display number, dbus-daemon's address).
std::optional<std::string> first_line_on_fd3(std::optional<Child>& child, const std::vector<std::string>& argv,
                                             const fs::path& dir, const std::string& name) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::map<std::string, std::string> env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  child.emplace(argv, env, dir / (name + ".out"), dir / (name + ".err"), fds[1]);
  close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (child->pid() > 0 && poll(&p, 1, 10000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  close(fds[0]);
  if (line.empty()) return std::nullopt;
  return line;
}

// Stands in for the daemon on the private system bus: owns its name, answers
// as the daemon does and records every command with its sender.
class FakeDaemon {
 public:
  explicit FakeDaemon(const maelo::test::PrivateBus& bus) {
    auto conn = bus.connect();
    if (!conn) return;
    conn_ = *conn;
    if (!conn_->request_name("ai.zorvik.flashworker", 7)) return;
    auto reg = conn_->add_object("/ai/zorvik/flashworker", [this](const maelo::bus::IncomingCall& call) {
      if (call.message().member() != "ExecuteCommand") return false;
      auto text = call.message().read_string();
      {
        std::lock_guard lock(mu_);
        commands_.push_back(text ? *text : "");
      }
      call.reply_string("Command forwarded");
      return true;
    });
    if (reg) registration_ = std::move(*reg);
  }
  bool ok() const { return static_cast<bool>(registration_); }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  std::shared_ptr<maelo::bus::Connection> conn_;
  maelo::bus::Registration registration_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

std::size_t count_of(const std::vector<std::string>& commands, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& c : commands) n += c.find(needle) != std::string::npos;
  return n;
}

class AppInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto number = first_line_on_fd3(xvfb, {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                                    dir, "xvfb");
    if (!number) GTEST_SKIP() << "no X server could be started (Xvfb)";
    display = ":" + *number;
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    session.reset();
    xvfb.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  // A session bus of the session's own kind: anyone on it may own and call anything.
  std::string start_session_bus() {
    std::ofstream(dir / "session.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir / "session.sock").string()
                                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    auto address = first_line_on_fd3(session,
                                     {"dbus-daemon", "--config-file=" + (dir / "session.conf").string(), "--nofork",
                                      "--nopidfile", "--print-address=3"},
                                     dir, "session-bus");
    return address.value_or("");
  }

  std::map<std::string, std::string> env(const std::string& system_bus, const std::string& session_bus) {
    std::map<std::string, std::string> e{
        {"HOME", dir.string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"DISPLAY", display},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"LANG", "C.UTF-8"},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"DBUS_SYSTEM_BUS_ADDRESS", system_bus},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
    };
    if (!session_bus.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = session_bus;
    return e;
  }

  std::string x_tool(const std::vector<std::string>& argv) {
    Child c(argv, env("", ""), dir / "tool.out", dir / "tool.err");
    c.wait_for(10s);
    return read_text(dir / "tool.out");
  }

  std::string find_window() {
    std::string id;
    wait_until(
        [&] {
          std::istringstream in(x_tool({"xdotool", "search", "--name", "^Zorvik Maelo Table$"}));
          return static_cast<bool>(in >> id);
        },
        60s);
    return id;
  }

  // The first station runs and has sent its load-time commands; each later
  // start ends at once, sends nothing, and the first one goes on.
  void second_starts_leave_the_first_alone(bool with_session_bus) {
    maelo::test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.start_error();
    FakeDaemon daemon(bus);
    ASSERT_TRUE(daemon.ok());
    std::string session_bus;
    if (with_session_bus) {
      session_bus = start_session_bus();
      ASSERT_FALSE(session_bus.empty()) << read_text(dir / "session-bus.err");
    }
    const auto station_env = env(bus.address(), session_bus);

    Child first({APP_PROGRAM}, station_env, dir / "first.out", dir / "first.err");
    ASSERT_GT(first.pid(), 0);
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << read_text(dir / "first.err");
    ASSERT_TRUE(wait_until([&] { return count_of(daemon.commands(), "usb_worker_restart") == 1; }, 30s))
        << read_text(dir / "first.out");
    // Load-time commands may still be arriving; let them settle.
    std::this_thread::sleep_for(1s);
    const auto before = daemon.commands();

    struct Start {
      std::string how;
      std::vector<std::string> argv;
    };
    const std::vector<Start> starts = {
        {"the launcher again", {APP_PROGRAM}},
        {"a deep link", {APP_PROGRAM, "zorvik-maelo://open?from=test"}},
    };
    std::size_t raised = 0;
    for (const auto& s : starts) {
      Child again(s.argv, station_env, dir / "again.out", dir / "again.err");
      ASSERT_GT(again.pid(), 0) << s.how;
      EXPECT_EQ(again.wait_for(30s), 0) << s.how << ": " << read_text(dir / "again.err");
      EXPECT_NE(read_text(dir / "again.err").find("the station already runs in this session"), std::string::npos)
          << s.how << ": " << read_text(dir / "again.err");
      EXPECT_EQ(read_text(dir / "again.out"), "") << s.how << ": it must not even begin its setup";
      EXPECT_TRUE(first.running()) << s.how;
      if (with_session_bus) {
        ++raised;
        EXPECT_TRUE(wait_until(
            [&] {
              const std::string out = read_text(dir / "first.out");
              std::size_t n = 0;
              for (auto at = out.find("raising the window"); at != std::string::npos;
                   at = out.find("raising the window", at + 1))
                ++n;
              return n == raised;
            },
            10s))
            << s.how << ": " << read_text(dir / "first.out");
      }
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(daemon.commands(), before) << "a second start must send the daemon nothing";
    EXPECT_EQ(find_window(), window) << "the first window stays";

    // The first station still ends as before: exactly one stop, its own.
    x_tool({"python3", std::string(APP_TEST_SCRIPTS) + "/close_window.py", window});
    EXPECT_EQ(first.wait_for(20s), 0) << read_text(dir / "first.err");
    EXPECT_EQ(count_of(daemon.commands(), "stop_all_workers"), 1u);

    // Once it has ended, the next start is the session's station again.
    Child next({APP_PROGRAM}, station_env, dir / "next.out", dir / "next.err");
    EXPECT_FALSE(find_window().empty()) << read_text(dir / "next.err");
    EXPECT_TRUE(next.running()) << read_text(dir / "next.err");
  }

  fs::path dir;
  std::string display;
  std::optional<Child> xvfb;
  std::optional<Child> session;
};

TEST_F(AppInstance, SecondStartRaisesTheFirstThroughTheSessionBus) { second_starts_leave_the_first_alone(true); }

TEST_F(AppInstance, SecondStartWithoutSessionBusIsStoppedByTheLockFile) { second_starts_leave_the_first_alone(false); }

}  // namespace
