// The real window over the harness build of the UI, against the stand-in
// back-end and identity provider: the operator presses "Sign In", the system
// browser (a stand-in registered for http and https in the test's own XDG
// directories) follows the provider's redirect to the loopback receiver, and
// the pages are shown after the reload. Then one update end to end: the
// stand-in back-end serves a real package, the core writes it to its file in
// /var/tmp, the daemon's hand-off runs a stand-in systemd-run, and the card
// offers "Restart App" once the restarted daemon has announced itself.
#include "station_flow.hpp"

#include "private_bus.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(StationFlow, SignInThroughTheSystemBrowserThenOneUpdateEndToEnd) {
  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();

  // The package on offer, and a daemon whose hand-off runs a stand-in systemd-run.
  const fs::path package = build_package(dir, "0.3.9");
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
  daemon_options.args = {(dir / "staging").string(), (dir / "bin/systemd-run").string()};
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
  EXPECT_EQ(argv, "--no-block --unit=maelo-update --collect apt install -y --allow-downgrades " + (dir / "staging").string() + "/" +
                      program_name + "-update.deb ");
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

}  // namespace
