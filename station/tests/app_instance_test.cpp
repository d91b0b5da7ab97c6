// One station per user session: the real program started a second time, from
// the launcher or by a "zorvik-maelo:" link, under Xvfb, with and without a
// session bus. The second start must end at once and leave the first window,
// and the daemon jobs it started, untouched: no command of its own, above
// all no "stop_all_workers", may reach the daemon.
#include <mutex>

#include "window_fixture.hpp"

namespace {

using namespace maelo::window_test;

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

class AppInstance : public AppWindow {
 protected:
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
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    session = Child::spawn({"dbus-daemon", "--config-file=" + (dir / "session.conf").string(), "--nofork",
                            "--nopidfile", "--print-address=3"},
                           {"PATH=" + base_env()["PATH"]}, dir / "session-bus.out", dir / "session-bus.err", fds[1]);
    close(fds[1]);
    std::string address;
    pollfd p{fds[0], POLLIN, 0};
    while (session.pid > 0 && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      address.push_back(c);
    }
    close(fds[0]);
    return address;
  }

  std::map<std::string, std::string> env(const std::string& system_bus, const std::string& session_bus) {
    auto e = base_env();
    e["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus;
    if (!session_bus.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = session_bus;
    return e;
  }

  Child start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& name) {
    std::vector<std::string> list;
    for (auto& [k, v] : env) list.push_back(k + "=" + v);
    return Child::spawn(argv, list, dir / (name + ".out"), dir / (name + ".err"));
  }

  static bool running(Child& c) { return c.pid > 0 && !c.wait_for(0ms); }

  std::string find_window() {
    std::string id;
    wait_until(
        [&] {
          std::istringstream in(run({"xdotool", "search", "--name", "^Zorvik Maelo Table$"}));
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

    Child first = start({APP_PROGRAM}, station_env, "first");
    ASSERT_GT(first.pid, 0);
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << read_text(dir / "first.err");
    // Every command of the page's load has reached the daemon: the monitor's
    // restart and the board package listing.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto commands = daemon.commands();
          return count_of(commands, "usb_worker_restart") == 1 && count_of(commands, "nvme_farm_scan") == 1;
        },
        60s))
        << read_text(dir / "first.out");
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
      Child again = start(s.argv, station_env, "again");
      ASSERT_GT(again.pid, 0) << s.how;
      EXPECT_EQ(again.wait_for(30s), 0) << s.how << ": " << read_text(dir / "again.err");
      EXPECT_NE(read_text(dir / "again.err").find("the station already runs in this session"), std::string::npos)
          << s.how << ": " << read_text(dir / "again.err");
      EXPECT_EQ(read_text(dir / "again.out"), "") << s.how << ": it must not even begin its setup";
      EXPECT_TRUE(running(first)) << s.how;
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
    close_window(window);
    EXPECT_EQ(first.wait_for(60s), 0) << read_text(dir / "first.err");
    EXPECT_EQ(count_of(daemon.commands(), "stop_all_workers"), 1u);

    // Once it has ended, the next start is the session's station again.
    Child next = start({APP_PROGRAM}, station_env, "next");
    EXPECT_FALSE(find_window().empty()) << read_text(dir / "next.err");
    EXPECT_TRUE(running(next)) << read_text(dir / "next.err");
  }

  Child session;
};

TEST_F(AppInstance, SecondStartRaisesTheFirstThroughTheSessionBus) { second_starts_leave_the_first_alone(true); }

TEST_F(AppInstance, SecondStartWithoutSessionBusIsStoppedByTheLockFile) { second_starts_leave_the_first_alone(false); }

}  // namespace
