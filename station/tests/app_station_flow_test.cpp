// The real window over the harness build of the UI, against the stand-in
// back-end and identity provider: the operator presses "Sign In", the system
// browser (a stand-in registered for http and https in the test's own XDG
// directories) follows the provider's redirect to the loopback receiver, and
// the pages are shown after the reload. Then one update end to end: the
// stand-in back-end serves a real package, the core writes it to its file in
// /var/tmp, the daemon's hand-off runs a stand-in systemd-run, and the card
// offers "Restart App" once the restarted daemon has announced itself. And
// the page's alerts, confirms and prompts as dialogs of the application.
#include <gmock/gmock.h>

#include "station_flow.hpp"

#include "private_bus.hpp"
#include "signing_key.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(StationFlow, SignInThroughTheSystemBrowserThenOneUpdateEndToEnd) {
  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();

  // The package on offer, signed by the key the daemon trusts, and a daemon
  // whose hand-off runs a stand-in systemd-run.
  const maelo::test::SigningKey key;
  key.trust_in(dir / "keys");
  const fs::path package = build_package(dir, "0.3.9", key);
  const std::string file = package.filename().string();
  ASSERT_EQ(control("POST", "/seed",
                    nlohmann::json{{"packages", {{{"name", "zorvik-maelo-table"}, {"version", "0.3.9"}, {"file", file}, {"path", package.string()}}}}}
                        .dump())
                .status,
            200);
  fs::create_directories(dir / "bin");
  fs::copy_file(FAKE_SYSTEMD_RUN, dir / "bin/systemd-run");
  std::ofstream(dir / "bin/systemd-run.behaviour") << "ok";
  maelo::test::DaemonOptions daemon_options;
  daemon_options.binary = UPDATE_TEST_DAEMON;
  daemon_options.args = {(dir / "staging").string(), (dir / "bin/systemd-run").string(), (dir / "keys").string()};
  auto daemon = std::make_unique<maelo::test::DaemonProcess>(bus, daemon_options);
  ASSERT_TRUE(daemon->wait_ready()) << daemon->start_error();

  // The program under a name of its own, so its file in /var/tmp is this test's alone.
  const std::string program_name = "zorvik-maelo-table-" + dir.filename().string().substr(11);
  const fs::path program = dir / "bin" / program_name;
  fs::copy_file(HARNESS_PROGRAM, program);
  const fs::path dropped = "/var/tmp/" + program_name + "-update.deb";
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{dropped};

  Child app = launch(program.string(), app_env(bus.address()));
  ASSERT_GT(app.pid, 0);
  const std::string id = window_id();
  ASSERT_FALSE(id.empty()) << read_text(dir / "app.err");
  ASSERT_TRUE(wait_text("Sign in to manage and authorize devices", 60s)) << read_text(dir / "app.err");
  // Inside the card, left of its texts: white once the card is painted.
  EXPECT_TRUE(screenshot(id, "app-window-sign-in-card.png", 470, 400, "srgb(255,255,255)"));

  auto times = sign_in_with_keyboard(id);
  ASSERT_TRUE(times) << read_text(dir / "browser.log") << page_text() << read_text(dir / "app.err");
  std::printf("callback to pages: %lld ms (the reloaded page started after %lld ms)\n", times->callback_to_pages_ms,
              times->callback_to_reload_ms);
  const std::string browser = read_text(dir / "browser.log");
  EXPECT_NE(browser.find("open " + where_["idp"].get<std::string>() + "/authorize\n"), std::string::npos) << browser;
  EXPECT_NE(browser.find("/callback 200 Authentication Successful"), std::string::npos) << browser;
  EXPECT_EQ(page_text().find("Sign in to manage"), std::string::npos);
  auto idp_log = nlohmann::json::parse(control("GET", "/idp-log").body, nullptr, false);
  std::size_t exchanges = 0;
  for (const auto& e : idp_log) exchanges += e["method"] == "POST" && e["path"] == "/oauth/token";
  EXPECT_EQ(exchanges, 1u);
  // The load-time commands went out again after the reload.
  EXPECT_GE(count(read_text(dir / "app.out"), "Emitting auth-callback event with URL: http://localhost:"), 1u);

  // The update: offered, downloaded by the core, handed to the daemon.
  ASSERT_TRUE(wait_text("Update Available", 30s)) << page_text();
  screenshot(id, "app-window-signed-in.png");
  ASSERT_TRUE(click("Install Update")) << page_text();
  ASSERT_TRUE(daemon->out().wait_for_text("Update handed off to systemd", 60s)) << read_text(dir / "app.out");
  EXPECT_EQ(read_text(dropped), read_text(package));
  EXPECT_EQ(read_text(dir / "bin/handed.deb"), read_text(package));
  std::string argv = read_text(dir / "bin/systemd-run.argv");
  std::replace(argv.begin(), argv.end(), '\0', ' ');
  // The daemon's copy goes under a fresh name of its own.
  EXPECT_THAT(argv, ::testing::MatchesRegex("--no-block --unit=maelo-update --collect apt install -y --allow-downgrades " +
                                            (dir / "staging").string() + "/update-[0-9a-f]{24}\\.deb "));
  ASSERT_TRUE(wait_text("Installing update, this may take a moment...", 20s)) << page_text();
  const std::string app_out = read_text(dir / "app.out");
  EXPECT_NE(app_out.find("[Updater] Downloading to: \"" + dropped.string() + "\""), std::string::npos) << app_out;

  // The installation restarts the daemon; its announcement ends the update.
  daemon.reset();
  daemon = std::make_unique<maelo::test::DaemonProcess>(bus, daemon_options);
  ASSERT_TRUE(daemon->wait_ready());
  ASSERT_TRUE(wait_text("Update installed successfully. Restart when you are ready.", 30s)) << page_text();
  EXPECT_NE(page_text().find("Restart App"), std::string::npos);
  screenshot(id, "app-window-update-restart.png");

  expect_no_secrets();
  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
}

// The page's alert, confirm and prompt are the application's own dialogs,
// modal to its window and answered from the keyboard; the page is told what
// the operator chose, as a browser would tell it.
TEST_F(StationFlow, PageAlertsAreTheApplicationsOwnDialogs) {
  Child app = launch(HARNESS_PROGRAM, app_env("unix:path=" + (dir / "no-bus").string()));
  ASSERT_GT(app.pid, 0);
  const std::string id = window_id();
  ASSERT_FALSE(id.empty()) << read_text(dir / "app.err");
  ASSERT_TRUE(wait_text("Sign in to manage and authorize devices", 60s)) << read_text(dir / "app.err");

  struct Case {
    std::string call;
    std::vector<std::vector<std::string>> keys;  // one xdotool command each, after its name
    nlohmann::json told;
  };
  const Case cases[] = {
      {"alert('No release available for selected distribution')", {{"key", "Return"}}, "undefined"},
      {"alert('Failed to approve device')", {{"key", "Escape"}}, "undefined"},
      {"confirm('Approve 2 devices?')", {{"key", "Return"}}, true},
      {"confirm('Approve 2 devices?')", {{"key", "Escape"}}, false},
      {"prompt('Bay number', '3')", {{"key", "ctrl+a"}, {"type", "12"}, {"key", "Return"}}, "12"},
      {"prompt('Bay number', '3')", {{"key", "Return"}}, "3"},
      {"prompt('Bay number', '3')", {{"key", "Escape"}}, nullptr},
  };
  bool shot = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + nlohmann::json(c.keys).dump());
    // Called from a timer: the probe's own evaluation must not wait on the dialog.
    ASSERT_EQ(probe("window.__told = null; setTimeout(() => { const r = " + c.call +
                    "; window.__told = { value: r === undefined ? 'undefined' : r }; }, 0); true"),
              nlohmann::json(true));
    std::string dialog;
    ASSERT_TRUE(wait_until(
        [&] {
          std::istringstream in(run({"xdotool", "search", "--onlyvisible", "--name", "^zorvik-maelo-table$"}));
          return static_cast<bool>(in >> dialog);
        },
        20s))
        << read_text(dir / "app.err");
    ASSERT_NE(dialog, id);
    char main_hex[32];
    std::snprintf(main_hex, sizeof main_hex, "0x%lx", std::stoul(id));
    EXPECT_NE(run({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"}).find(std::string("window id # ") + main_hex),
              std::string::npos);
    EXPECT_NE(run({"xprop", "-id", dialog, "_NET_WM_STATE"}).find("_NET_WM_STATE_MODAL"), std::string::npos);
    if (!shot) shot = screenshot(dialog, "app-window-page-alert.png");

    run({"xdotool", "windowfocus", "--sync", dialog});
    for (const auto& k : c.keys) {
      std::vector<std::string> argv{"xdotool", k[0], k[0] == "type" ? "--delay" : "--clearmodifiers"};
      if (k[0] == "type") argv.push_back("60");
      argv.insert(argv.end(), k.begin() + 1, k.end());
      run(argv);
    }
    std::optional<nlohmann::json> told;
    ASSERT_TRUE(wait_until(
        [&] {
          told = probe("window.__told");
          return told && told->is_object();
        },
        20s))
        << read_text(dir / "app.err");
    EXPECT_EQ((*told)["value"], c.told);
    EXPECT_TRUE(wait_until(
        [&] { return run({"xdotool", "search", "--onlyvisible", "--name", "^zorvik-maelo-table$"}).empty(); }, 10s));
  }

  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
}

}  // namespace
