// The real program in a real window under Xvfb: the embedded UI served from
// the app scheme under its policy, the bridge round trips, event delivery,
// the navigation lock, window geometry, setup failures and the exit path.
#include "window_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "flash_client/bus.hpp"
#include "private_bus.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reply's status line, empty when the request could not be sent.
std::string http_get(std::uint16_t port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ok = ok && write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  std::string reply;
  char buf[512];
  for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return ok ? reply.substr(0, reply.find("\r\n")) : std::string();
}

TEST_F(AppWindow, PageReachesTheBridgeUnderThePolicy) {
  // Left open by an earlier build: the station closes it to others.
  const fs::path data = dir / "data/ai.zorvik.maelo";
  fs::create_directories(data);
  chmod(data.c_str(), 0755);
  Child app = launch(APP_FIXTURE_PROGRAM, base_env());
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(wait_until([&] { return report("auth").has_value(); }, 60s)) << read_text(dir / "app.err");

  auto page = report("page");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["href"], "maelo://localhost/");
  EXPECT_EQ((*page)["inline"], true) << "the listed inline script must run";
  // The empty page that starts the web process early is replaced by the UI,
  // so there is nothing to go back to.
  EXPECT_EQ((*page)["history"], 1);
  EXPECT_EQ(report("unlisted"), nlohmann::json(false));
  const std::string err = read_text(dir / "app.err");
  EXPECT_NE(err.find("Refused to execute a script because its hash"), std::string::npos);

  const std::map<std::string, nlohmann::json> expected = {
      {"dev_mode {}", {{"ok", false}}},
      {"dev_mode {\"extra\":1}", {{"ok", false}}},
      {"Dev_mode {}", {{"err", "command Dev_mode not found"}}},
      {"dev_mode  {}", {{"err", "command dev_mode  not found"}}},
      {"plugin:app|version {}", {{"ok", "0.3.8"}}},
      {"plugin:shell|execute {\"program\":\"sh\"}", {{"err", "Command plugin:shell|execute not allowed by ACL"}}},
      {"plugin:http|fetch {}", {{"err", "Command plugin:http|fetch not allowed by ACL"}}},
      {"plugin:event|listen {\"event\":\"dbus-event\"}", {{"ok", 1}}},
      // Arguments are taken in order and the first failure answers; without
      // a daemon link the link is missing before any key is looked at.
      {"qa_agent_status {\"ips\":\"10.0.0.1\"}",
       {{"err", "invalid args `ips` for command `qa_agent_status`: invalid type: string, expected a sequence of strings"}}},
      {"download_kelvo_iso {\"expectedChecksum\":\"ab\",\"url\":\"http://localhost:1/x.iso\"}",
       {{"err", "invalid args `fileName` for command `download_kelvo_iso`: command download_kelvo_iso missing required key fileName"}}},
      {"send_dbus_command {\"payload\":\"{}\"}",
       {{"err", "state `proxy` is not available yet for command `send_dbus_command`"}}},
      {"download_and_install_update {\"headers\":{\"A\":1},\"url\":\"http://localhost:1/u.deb\"}",
       {{"err", "invalid args `headers` for command `download_and_install_update`: invalid type: number, expected a string value inside the map"}}},
      {"download_and_install_update {\"headers\":{\"A\":\"b\"},\"url\":\"http://localhost:1/u.deb\"}",
       {{"err", "state `proxy` is not available yet for command `download_and_install_update`"}}},
  };
  std::size_t seen = 0;
  for (auto& [tag, v] : reports()) {
    if (tag != "call") continue;
    auto key = v["cmd"].get<std::string>() + " " + v["args"].dump();
    if (auto it = expected.find(key); it != expected.end()) {
      EXPECT_EQ(v["result"], it->second) << key;
      ++seen;
    } else {
      EXPECT_TRUE(v["result"].contains("err")) << key << " must be refused: " << v.dump();
    }
  }
  EXPECT_EQ(seen, expected.size());
  EXPECT_EQ(report("get_config"),
            nlohmann::json({{"err", "state `proxy` is not available yet for command `send_dbus_command`"}}));

  EXPECT_NE(err.find("Refused navigation to https://example.invalid/elsewhere\n"), std::string::npos);
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << "a refused URL is logged without its query";
  EXPECT_EQ(report("after-navigation"), nlohmann::json("maelo://localhost/"));

  // The sign-in receiver's event reaches the page as data, in one piece.
  std::string uri = (*report("auth"))["ok"];
  auto port = static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
  // One without the page's state is refused and reaches nothing: the first
  // event the page sees is the real one's.
  EXPECT_EQ(http_get(port, "/callback?code=forged&state=relaunch-0123456789abcdeF"), "HTTP/1.1 400 Bad Request");
  const std::string target = "/callback?code=%22%3C/script%3E%5C&state=relaunch-0123456789abcdef";
  ASSERT_EQ(http_get(port, target), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_until([&] { return report("event").has_value(); }, 20s));
  auto event = *report("event");
  EXPECT_EQ(event["name"], "auth-callback");
  EXPECT_NE(event["payload"]["url"].get<std::string>().find(target), std::string::npos) << event.dump();

  // The page asks for a relaunch: the exit path runs, the program starts anew
  // and its page asks to exit, which runs the exit path once more.
  EXPECT_EQ(app.wait_for(40s), 0) << read_text(dir / "app.err");
  EXPECT_EQ(report("relaunched"), nlohmann::json(true));
  const std::string out = read_text(dir / "app.out");
  std::size_t shutdowns = 0;
  for (auto at = out.find("Proxy not available at shutdown"); at != std::string::npos;
       at = out.find("Proxy not available at shutdown", at + 1))
    ++shutdowns;
  EXPECT_EQ(shutdowns, 2u) << out;

  // The page's storage (where the sign-in keeps its tokens) was written under the
  // webview directory, and no other user can reach anything of the station's.
  std::size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(data / "webview"))
    stored += e.is_regular_file();
  EXPECT_GT(stored, 0u) << "the page wrote its storage";
  for (const fs::path& d : {data, data / "webview", data / "logs", dir / "config/ai.zorvik.maelo",
                            dir / "cache/ai.zorvik.maelo"}) {
    struct stat st {};
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
}

TEST_F(AppWindow, WindowOpensCentredAndClosesThroughTheExitPath) {
  auto env = base_env();
  env["MAELO_DEV"] = " Yes ";
  env["APPIMAGE"] = "/opt/a b/station.AppImage";
  Child app = launch(APP_PROGRAM, env);
  ASSERT_GT(app.pid, 0);
  std::string id;
  ASSERT_TRUE(wait_until(
      [&] {
        std::istringstream in(run({"xdotool", "search", "--name", "^Zorvik Maelo Table$"}));
        return static_cast<bool>(in >> id);
      },
      60s))
      << read_text(dir / "app.err");
  std::string geometry = run({"xdotool", "getwindowgeometry", id});
  EXPECT_NE(geometry.find("Position: 320,140"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 1280x800"), std::string::npos) << geometry;
  std::string hints = run({"xprop", "-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 800 by 600"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;

  // The page has rendered once the sign-in card's white stands where the
  // loading screen shows only the page background (left of the centre of the
  // centred window).
  fs::path shot = fs::path(MAELO_BINARY_DIR) / "app-window-screenshot.png";
  EXPECT_TRUE(wait_until(
      [&] {
        run({"import", "-window", "root", shot.string()});
        return run({"convert", shot.string(), "-format", "%[pixel:p{790,540}]", "info:"}) == "srgb(255,255,255)";
      },
      30s))
      << "the sign-in card was not painted; see " << shot;

  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
  const std::string out = read_text(dir / "app.out");
  // Setup's lines in order, the developer-mode warning first of all.
  const std::string data = (dir / "data/ai.zorvik.maelo").string();
  const std::vector<std::string> setup_lines = {
      "[zorvik_maelo_table_lib][WARN] DEVELOPER MODE ENABLED (MAELO_DEV) \u2014 operator restrictions are off\n",
      "[INFO] App data directory: \"" + data + "\"\n",
      "[INFO] App webview data directory: \"" + data + "/webview\"\n",
      "[INFO] App config directory: \"" + (dir / "config/ai.zorvik.maelo").string() + "\"\n",
      "[INFO] App cache directory: \"" + (dir / "cache/ai.zorvik.maelo").string() + "\"\n",
      "[INFO] App log directory: \"" + data + "/logs\"\n",
      "[INFO] Running as an AppImage at \"/opt/a b/station.AppImage\"\n",
  };
  EXPECT_LT(out.find(setup_lines[0]), out.find('\n')) << out;
  std::size_t at = 0;
  for (const auto& line : setup_lines) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("[zorvik_maelo_table_lib][ERROR] Failed to create proxy: "), std::string::npos) << out;
  EXPECT_NE(out.find("Proxy not available at shutdown"), std::string::npos) << out;
  const std::string logged = read_text(dir / "data/ai.zorvik.maelo/logs/zorvik-maelo-table.log");
  EXPECT_NE(logged.find("Proxy not available at shutdown"), std::string::npos);
}

// Stands in for the daemon on the private bus: owns its name, records every
// command and answers as the daemon does; a USB monitor restart is answered
// with a burst of events, and the stop at exit is preceded by events that
// reach the window while its main loop no longer runs.
class FakeDaemon {
 public:
  FakeDaemon(const maelo::test::PrivateBus& bus, std::vector<std::string> burst, std::vector<std::string> stop_burst)
      : burst_(std::move(burst)), stop_burst_(std::move(stop_burst)) {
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
      if (text && text->find("stop_all_workers") != std::string::npos)
        for (const auto& e : stop_burst_)
          conn_->emit_signal_async("/ai/zorvik/flashworker", "ai.zorvik.flashworker.FlashInterface", "Event", e,
                                   [](maelo::Result<void>) {});
      call.reply_string("Command forwarded");
      if (text && text->find("usb_worker_restart") != std::string::npos)
        for (const auto& e : burst_)
          conn_->emit_signal_async("/ai/zorvik/flashworker", "ai.zorvik.flashworker.FlashInterface", "Event", e,
                                   [](maelo::Result<void>) {});
      return true;
    });
    if (reg) registration_ = std::move(*reg);
  }
  bool ok() const { return static_cast<bool>(registration_); }
  bool emit(const std::string& event) const {
    return static_cast<bool>(
        conn_->emit_signal("/ai/zorvik/flashworker", "ai.zorvik.flashworker.FlashInterface", "Event", event));
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  std::vector<std::string> burst_;
  std::vector<std::string> stop_burst_;
  std::shared_ptr<maelo::bus::Connection> conn_;
  maelo::bus::Registration registration_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

TEST_F(AppWindow, CommandsAndEventsTravelThroughTheDaemonLink) {
  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  std::vector<std::string> burst;
  for (int i = 0; i < 40; ++i)
    burst.push_back(R"({"event_type":"usb_change","payload":"{\"n\":)" + std::to_string(i) +
                    R"(,\"t\":\"\\\"</script>\\u2028 )" "\xE2\x80\xA8\xF0\x9F\x98\x80" R"( '\"}"})");
  burst.push_back("not json at all: \"quote\" </script>");
  const std::vector<std::string> stopping(3, R"({"event_type":"error_event","payload":"{}"})");
  FakeDaemon daemon(bus, burst, stopping);
  ASSERT_TRUE(daemon.ok());

  auto env = base_env();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  Child app = launch(APP_FIXTURE_PROGRAM, env);
  ASSERT_TRUE(wait_until([&] { return report("auth").has_value(); }, 60s)) << read_text(dir / "app.err");

  auto config = report("get_config");
  ASSERT_TRUE(config && config->contains("ok")) << (config ? config->dump() : "no report");
  EXPECT_NE((*config)["ok"].get<std::string>().find("\"bays\": {"), std::string::npos);
  ASSERT_TRUE(wait_until(
      [&] {
        std::size_t n = 0;
        for (auto& [tag, v] : reports()) n += tag == "event" && v["name"] == "dbus-event";
        return n == burst.size();
      },
      20s));
  std::vector<std::string> delivered;
  for (auto& [tag, v] : reports())
    if (tag == "event" && v["name"] == "dbus-event") delivered.push_back(v["payload"].get<std::string>());
  EXPECT_EQ(delivered, burst);

  auto commands = daemon.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_NE(commands[0].find("usb_worker_restart"), std::string::npos);
  EXPECT_NE(commands[0].find("1-1"), std::string::npos) << "the configured bays replace the UI's payload";

  std::string id;
  ASSERT_TRUE(wait_until(
      [&] {
        std::istringstream in(run({"xdotool", "search", "--name", "^Zorvik Maelo Table$"}));
        return static_cast<bool>(in >> id);
      },
      10s));
  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
  std::size_t stops = 0;
  for (auto& c : daemon.commands()) stops += c == R"({"command_type":"stop_all_workers","payload":"{}"})";
  EXPECT_EQ(stops, 1u);
  const std::string out = read_text(dir / "app.out");
  EXPECT_NE(out.find("DBus proxy initialized"), std::string::npos) << out;
  EXPECT_NE(out.find("Shutdown command sent: Command forwarded"), std::string::npos) << out;
}

// The process's private memory in kB: heap that is never given back shows up here,
// whichever allocator the build uses.
std::optional<long> private_kb(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &kb) == 1) return kb;
  }
  return std::nullopt;
}

TEST_F(AppWindow, DaemonEventsLeaveTheWindowHeapFlat) {
  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  FakeDaemon daemon(bus, {}, {});
  ASSERT_TRUE(daemon.ok());
  auto env = base_env();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  // Freed blocks are handed out again at once; the sanitizer's quarantine would
  // otherwise hold every freed byte and look like growth.
  env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=0";
  Child app = launch(APP_FIXTURE_PROGRAM, env);
  ASSERT_TRUE(wait_until([&] { return report("auth").has_value(); }, 60s)) << read_text(dir / "app.err");

  // A daemon event of a usual size, sent in rounds the page counts (it reports every
  // 250th), so no round starts before the last one was delivered and the backlog, and
  // with it the memory in flight, is the same in both measured stretches.
  const std::string event =
      R"({"event_type":"soak_tick","payload":"{\"port\":\"1-1.4\",\"action\":\"add\",)"
      R"(\"vendor\":\"0955\",\"product\":\"7523\",\"serial\":\"1324719052418\",)"
      R"(\"note\":\"a board on the second bay, waiting for its flash job to begin\"}"})";
  constexpr std::size_t kRound = 250;
  std::size_t sent = 0;
  auto delivered = [&] {
    long most = 0;
    for (auto& [tag, v] : reports())
      if (tag == "soak" && v.is_number_integer()) most = std::max(most, v.get<long>());
    return static_cast<std::size_t>(most);
  };
  auto deliver = [&](std::size_t count) {
    for (std::size_t end = sent + count; sent < end;) {
      for (std::size_t i = 0; i < kRound; ++i)
        if (!daemon.emit(event)) return false;
      sent += kRound;
      if (!wait_until([&] { return delivered() >= sent; }, 60s)) return false;
    }
    return true;
  };

  ASSERT_TRUE(deliver(5000)) << "delivered " << delivered() << " of " << sent;
  const auto before = private_kb(app.pid);
  ASSERT_TRUE(before);
  constexpr std::size_t kMeasured = 25000;
  ASSERT_TRUE(deliver(kMeasured)) << "delivered " << delivered() << " of " << sent;
  const auto after = private_kb(app.pid);
  ASSERT_TRUE(after);
  const double per_event = static_cast<double>(*after - *before) * 1024.0 / kMeasured;
  RecordProperty("private_kb_before", std::to_string(*before));
  RecordProperty("private_kb_after", std::to_string(*after));
  EXPECT_LT(per_event, 64.0) << "private memory " << *before << " kB -> " << *after << " kB over " << kMeasured
                             << " events";
}

TEST_F(AppWindow, SetupFailureStopsBeforeLaterSteps) {
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> arrange;
    std::string stderr_text;
    std::string absent_line;
  };
  const std::vector<Case> cases = {
      {"config dir under a file",
       [&](auto& env) {
         std::ofstream(dir / "plain-file") << "x";
         env["XDG_CONFIG_HOME"] = (dir / "plain-file").string();
       },
       "Failed to setup app: error encountered during setup hook: Failed to create config directory: ",
       "App cache directory"},
      {"config.json not JSON",
       [&](auto&) {
         fs::create_directories(dir / "config/ai.zorvik.maelo");
         std::ofstream(dir / "config/ai.zorvik.maelo/config.json") << "{\"bays\": [";
       },
       "Failed to setup app: error encountered during setup hook: ", "Failed to create proxy"},
  };
  for (const auto& c : cases) {
    auto env = base_env();
    c.arrange(env);
    Child app = launch(APP_FIXTURE_PROGRAM, env);
    auto status = app.wait_for(30s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_NE(*status, 0) << c.name;
    EXPECT_NE(read_text(dir / "app.err").find(c.stderr_text), std::string::npos) << c.name;
    EXPECT_EQ(read_text(dir / "app.out").find(c.absent_line), std::string::npos) << c.name;
  }
}

// On a shared home another user made a station folder, open to all: the station
// stops before its window exists (whose web process would write there at once),
// names the folder, and leaves it as it was.
TEST_F(AppWindow, AFolderOfAnotherUserIsRefusedBeforeTheWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "data/ai.zorvik.maelo", "data"},
      {dir / "cache/ai.zorvik.maelo", "cache"},
  };
  for (const auto& [theirs, what] : cases) {
    SCOPED_TRACE(what);
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
    Child app = launch(APP_FIXTURE_PROGRAM, base_env());
    auto status = app.wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(read_text(dir / "app.err")
                  .find("Failed to setup app: error encountered during setup hook: Failed to create " + what +
                        " directory: Refused the folder \"" + theirs.string() +
                        "\": it belongs to another user (uid 65534)\n"),
              std::string::npos)
        << read_text(dir / "app.err");
    EXPECT_TRUE(fs::is_empty(theirs)) << "something was written into their folder";
    struct stat st {};
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_uid, 65534u);
    fs::remove_all(theirs);
  }
}

}  // namespace
