// The real window when its page process dies (the out-of-memory killer
// chooses it: it is the station's largest process): the window lives on, a
// new page takes the old one's place, signed in again from its stored
// session, and the answers of commands the old page was still waiting for
// are dropped. A second death soon after shows the application's own crash
// page, whose "Reload" button brings the UI back.
#include "station_flow.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace {

using namespace maelo::window_test;
using namespace std::chrono_literals;

// The page processes WebKit started for the window: its descendants named
// WebKitWebProcess (cut to 15 characters in "comm").
std::vector<pid_t> page_processes(pid_t window) {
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

// A QA agent that takes every connection and never answers: each status call
// waits out its own 2 s limit, so its answer comes after the page has died.
class SilentAgent {
 public:
  explicit SilentAgent(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8092);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~SilentAgent() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held_.push_back(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

class PageCrash : public StationFlow {
 protected:
  bool signed_in_page() {
    auto v = probe("!!document.querySelector('nav')");
    return v && *v == true;
  }
  bool crash_page() {
    auto v = probe("location.pathname + ' ' + document.body.innerText");
    return v && v->is_string() && v->get<std::string>().starts_with("/page-crashed ") &&
           v->get<std::string>().find("The page stopped working") != std::string::npos;
  }

  // Sends status calls the window answers only after `kill`, then kills the
  // page's process; true when there was one to kill.
  bool kill_page_with_calls_in_flight(pid_t window) {
    const auto sent = probe(
        "(() => { window.__sent = 0; for (let i = 0; i < 16; i++) { "
        "window.webkit.messageHandlers.maelo.postMessage(JSON.stringify({cmd: 'qa_agent_status', "
        "args: {ips: ['127.0.34.1']}})).catch(() => {}); window.__sent++; } return window.__sent; })()");
    if (!sent || *sent != 16) return false;
    // The calls reached the window and wait on the silent agent.
    std::this_thread::sleep_for(300ms);
    const auto pages = page_processes(window);
    for (pid_t p : pages) kill(p, SIGKILL);
    return !pages.empty();
  }
};

TEST_F(PageCrash, TheWindowReplacesAKilledPageAndShowsItsOwnPageWhenItDiesAgainSoon) {
  SilentAgent agent("127.0.34.1");
  ASSERT_TRUE(agent.ok()) << "127.0.34.1:8092 is taken";
  Child app = launch(HARNESS_PROGRAM, app_env("unix:path=" + (dir / "no-bus").string()));
  ASSERT_GT(app.pid, 0);
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_until([&] { return signed_in_page(); }, 30s)) << page_text();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The first death: a new page, signed in as before.
    ASSERT_TRUE(kill_page_with_calls_in_flight(app.pid)) << "no page process under the window";
    ASSERT_TRUE(wait_until([&] { return signed_in_page(); }, 60s)) << page_text() << read_text(dir / "app.err");
    EXPECT_FALSE(app.wait_for(0ms).has_value()) << read_text(dir / "app.err");

    // The second, soon after: the crash page, until the operator reloads.
    ASSERT_TRUE(kill_page_with_calls_in_flight(app.pid)) << "no page process under the window";
    ASSERT_TRUE(wait_until([&] { return crash_page(); }, 60s)) << page_text() << read_text(dir / "app.err");
    EXPECT_FALSE(app.wait_for(0ms).has_value()) << read_text(dir / "app.err");
    // A screen reader finds the page's main landmark, with the alert inside it.
    EXPECT_EQ(probe("!!document.querySelector('main:not([role]) [role=alert] h1')"), nlohmann::json(true)) << page_text();
    // The old page's answers have all come back meanwhile; the crash page stays.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(crash_page()) << page_text();
    if (round == 0) screenshot(id, "app-window-page-crashed.png");
    ASSERT_TRUE(click("Reload")) << page_text();
    ASSERT_TRUE(wait_until([&] { return signed_in_page(); }, 60s)) << page_text() << read_text(dir / "app.err");
  }

  // The page that stayed answers commands as before.
  ASSERT_EQ(probe("window.__dev = null; window.webkit.messageHandlers.maelo.postMessage(JSON.stringify({cmd: "
                  "'dev_mode', args: {}})).then((v) => { window.__dev = v; }); true"),
            nlohmann::json(true));
  EXPECT_TRUE(wait_until([&] { return probe("window.__dev") == nlohmann::json("false"); }, 20s));
  const std::string log = read_text(dir / "app.out") + read_text(dir / "app.err");
  EXPECT_NE(log.find("The page process ended because it crashed: reloading the UI"), std::string::npos) << log;
  EXPECT_NE(log.find("again within 60 seconds: showing the crash page"), std::string::npos) << log;
  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
}

}  // namespace
