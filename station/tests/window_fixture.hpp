#pragma once
// What the real-window tests share: child processes in their own process
// group, a private X server on a free display, and a fixture with a
// temporary home whose XDG directories the window uses.
#include <gtest/gtest.h>

#include "patience.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

#include "flash_client/bus.hpp"
#include "private_bus.hpp"
#include "process_handle.hpp"

extern char** environ;

namespace maelo::window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using maelo::test::wait_until;

// The page processes WebKit started for the window: its descendants named
// WebKitWebProcess (cut to 15 characters in "comm").
inline std::vector<pid_t> page_processes(pid_t window) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> named;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string stat = read_text(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == "Z") continue;
    parent[pid] = ppid;
    if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces") named.push_back(pid);
  }
  std::vector<pid_t> out;
  for (pid_t p : named)
    for (pid_t up = parent[p]; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == window) {
        out.push_back(p);
        break;
      }
  return out;
}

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

  static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
                     const fs::path& err, int extra_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, a[0], &fa, &attr, a.data(), e.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return c;
  }

  // Exit status, or nullopt when it did not end in time.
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

// A private X server on a free display number.
class XServer {
 public:
  bool start(const fs::path& dir) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // -noreset: when the last window closes the server would reset, and a
    // window started in that moment (the next start of a test) cannot connect.
    server_ = Child::spawn({"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                           env,
                           dir / "xvfb.out", dir / "xvfb.err", fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (server_.pid > 0 && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  const std::string& display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    if (!x.start(dir)) GTEST_SKIP() << "no X server could be started (Xvfb)";
  }
  void TearDown() override {
    end_standin_browsers();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  // A stand-in browser the window launched may still be fetching when the
  // test ends: it would write into the folder being removed, or reach a port
  // that a later test has taken. Each records its pid; those still running
  // are ended, and awaited, here.
  void end_standin_browsers() {
    std::istringstream pids(read_text(dir / "standin-browser.pids"));
    for (pid_t pid; pids >> pid;) {
      maelo::test::ProcessHandle browser(pid);
      // Read once the pid is held, so that a reused pid is left alone.
      if (browser.held() &&
          read_text(fs::path("/proc") / std::to_string(pid) / "cmdline").find("standin_browser.py") !=
              std::string::npos &&
          browser.signal(SIGKILL) && !browser.ended_within(std::chrono::seconds(30)))
        ADD_FAILURE() << "stand-in browser " << pid << " did not end";
    }
  }

  std::map<std::string, std::string> base_env() {
    fs::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    return {
        {"HOME", dir.string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"DISPLAY", x.display()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"LANG", "C.UTF-8"},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
    };
  }

  Child launch(const std::string& program, std::map<std::string, std::string> env) {
    std::vector<std::string> list;
    for (auto& [k, v] : env) list.push_back(k + "=" + v);
    return Child::spawn({program}, list, dir / "app.out", dir / "app.err");
  }

  // The page's reports: "APPTEST <tag> <json>" lines of its console.
  std::vector<std::pair<std::string, nlohmann::json>> reports() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    std::istringstream in(read_text(dir / "app.err"));
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("CONSOLE LOG APPTEST ");
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + 20);
      auto space = rest.find(' ');
      out.emplace_back(rest.substr(0, space), nlohmann::json::parse(rest.substr(space + 1), nullptr, false));
    }
    return out;
  }
  std::optional<nlohmann::json> report(const std::string& tag) {
    for (auto& [t, v] : reports())
      if (t == tag) return v;
    return std::nullopt;
  }

  // A tool's standard output. Its exit status and standard error are kept for the
  // callers that must tell a failed tool from a slow window.
  std::string run(const std::vector<std::string>& argv) {
    std::vector<std::string> env;
    for (auto& [k, v] : base_env()) env.push_back(k + "=" + v);
    Child c = Child::spawn(argv, env, dir / "tool.out", dir / "tool.err");
    last_tool_status = c.wait_for(60s);
    return read_text(dir / "tool.out");
  }

  // Asks the window to close as a window manager does; a tool that could not
  // send the request fails the test with its own words.
  void close_window(const std::string& id) {
    run({"python3", std::string(APP_TEST_SCRIPTS) + "/close_window.py", id});
    if (last_tool_status != 0)
      ADD_FAILURE() << "close_window.py " << id << " ended with "
                    << (last_tool_status ? std::to_string(*last_tool_status) : std::string("no exit in 60 s"))
                    << ": " << read_text(dir / "tool.err");
  }

  std::optional<int> last_tool_status;

  fs::path dir;
  XServer x;
};

}  // namespace maelo::window_test
