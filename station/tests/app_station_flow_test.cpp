// The real window over the harness build of the UI, against the stand-in
// back-end and identity provider: the operator presses "Sign In", the system
// browser (a stand-in registered for http and https in the test's own XDG
// directories) follows the provider's redirect to the loopback receiver, and
// the pages are shown after the reload. Then one update end to end: the
// stand-in back-end serves a real package, the core writes it to its file in
// /var/tmp, the daemon's hand-off runs a stand-in systemd-run, and the card
// offers "Restart App" once the restarted daemon has announced itself and the
// package manager reports the offered version. And
// the page's alerts, confirms and prompts as dialogs of the application.
#include <gmock/gmock.h>

#include "station_flow.hpp"

#include "private_bus.hpp"
#include "root_only.hpp"
#include "signing_key.hpp"
#include "temp_dir.hpp"

namespace {

using namespace maelo::window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(StationFlow, SignInThroughTheSystemBrowserThenOneUpdateEndToEnd) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the downloaded package with the operator's ids, which only root may take");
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
  // The window asks the package manager what is installed: the package the
  // install was handed, the running version before any.
  maelo::test::write_file(dir / "bin/dpkg-query",
                          "#!/bin/sh\nhere=$(dirname \"$0\")\n"
                          "if [ -f \"$here/handed.deb\" ]; then exec dpkg-deb -f \"$here/handed.deb\" Version; fi\n"
                          "printf 0.3.8\n",
                          fs::perms(0755));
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

  auto env = app_env(bus.address());
  env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
  Child app = launch(program.string(), env);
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
  // The browser was handed the window's forwarding page, which went with the sign-in.
  EXPECT_NE(browser.find("args [\"--log\", \"" + (dir / "browser.log").string() + "\", \"" + sign_in_page_prefix()),
            std::string::npos)
      << browser;
  EXPECT_TRUE(wait_until([&] { return sign_in_pages().empty(); }, 10s)) << "a forwarding page outlived its sign-in";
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

  // The installation restarts the daemon; on its return the package manager
  // reports the offered version, which ends the update.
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

// Every readable command line and environment of the machine's processes.
std::string every_command_line_and_environment() {
  std::string all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    all += read_text(e.path() / "cmdline") + '\n' + read_text(e.path() / "environ") + '\n';
  }
  return all;
}

// One query value of the forwarding page's address, as the page holds it
// ("&" written "&amp;").
std::string page_query_value(const std::string& page, const std::string& key) {
  const auto at = page.find(key + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 1;
  return page.substr(from, page.find_first_of("&\"", from) - from);
}

// While a sign-in waits at the provider (its authorization page held), the
// state and the code challenge are on no process's command line nor in any
// environment: the browser was given a page of the operator's own that
// forwards there. That page goes when the operator cancels and when the
// window closes on a waiting sign-in.
TEST_F(StationFlow, WaitingSignInKeepsItsSecretsOffEveryCommandLine) {
  ASSERT_EQ(control("POST", "/hold", R"({"target":"idp","method":"GET","path":"/authorize"})").status, 200);
  Child app = launch(HARNESS_PROGRAM, app_env("unix:path=" + (dir / "no-bus").string()));
  ASSERT_GT(app.pid, 0);
  const std::string id = window_id();
  ASSERT_FALSE(id.empty()) << read_text(dir / "app.err");
  ASSERT_TRUE(wait_text("Sign in to manage and authorize devices", 60s)) << read_text(dir / "app.err");

  auto authorize_requests = [&] {
    auto log = nlohmann::json::parse(control("GET", "/idp-log").body, nullptr, false);
    std::size_t n = 0;
    for (const auto& e : log) n += e["path"] == "/authorize";
    return n;
  };
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "cancelled" : "window closed");
    ASSERT_TRUE(wait_until([&] { return click("Sign In"); }, 20s)) << page_text();
    ASSERT_TRUE(wait_until([&] { return authorize_requests() == round; }, 30s)) << read_text(dir / "browser.log");
    // The state as the window keeps it for the sign-in it started.
    auto kept = probe("JSON.parse(sessionStorage.getItem('a0.spajs.txs." + where_["clientId"].get<std::string>() +
                      "')).state");
    ASSERT_TRUE(kept && kept->is_string()) << page_text();
    const std::string state = kept->get<std::string>();
    ASSERT_EQ(state.size(), 32u);
    std::string everywhere = every_command_line_and_environment();
    EXPECT_EQ(everywhere.find(state), std::string::npos) << "the state is on a command line or in an environment";

    const auto pages = sign_in_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(fs::status(pages[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(pages[0].parent_path()).permissions(), fs::perms::owner_all);
    const std::string page = read_text(pages[0]);
    EXPECT_EQ(page_query_value(page, "state"), state) << page;
    const std::string challenge = page_query_value(page, "code_challenge");
    ASSERT_EQ(challenge.size(), 43u) << page;
    everywhere = every_command_line_and_environment();
    EXPECT_EQ(everywhere.find(challenge), std::string::npos) << "the challenge is on a command line or in an environment";
    // The stand-in browser, still waiting at the provider, was given the page.
    EXPECT_NE(everywhere.find("standin_browser.py"), std::string::npos);
    EXPECT_NE(read_text(dir / "browser.log").find(pages[0].string() + "\"]"), std::string::npos)
        << read_text(dir / "browser.log");

    if (round == 1) {
      ASSERT_TRUE(click("Cancel")) << page_text();
      EXPECT_TRUE(wait_until([&] { return sign_in_pages().empty(); }, 10s)) << "the page outlived the cancelled sign-in";
      ASSERT_TRUE(wait_text("Sign In", 10s)) << page_text();
    } else {
      close_window(id);
      EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
      EXPECT_TRUE(sign_in_pages().empty()) << "the page outlived the window";
    }
  }
  ASSERT_EQ(control("POST", "/release", R"({"target":"idp","method":"GET","path":"/authorize"})").status, 200);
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

// The window at its smallest size with the update card shown: on every page
// each control can be brought into view clear of the card (the same check the
// browser tests run, here on WebKit's own layout); and the Authorize dialog
// holds the keyboard against real key presses, Shift+Tab included (which
// reaches this page with no key name): Tab and Shift+Tab go round inside it,
// Escape closes it, and the keyboard is back on the "Approve" that opened it.
TEST_F(StationFlow, AtItsSmallestTheUpdateCardCoversNoControlAndTheDialogHoldsTheKeyboard) {
  const nlohmann::json seed = {
      {"distributions", {{{"id", 9}, {"name", "maelo-core"}, {"architecture", "arm64"}},
                         {{"id", 14}, {"name", "maelo-edge"}, {"architecture", "arm64"}}}},
      {"releases", {{{"id", 901}, {"distribution_id", 9}, {"version", "2.4.1"}},
                    {{"id", 1401}, {"distribution_id", 14}, {"version", "5.0.2"}}}},
      {"devices", {{{"id", "p-1"}, {"serial_number", "7201001"}}, {{"id", "p-2"}, {"serial_number", "7201002"}}}},
      {"packages", {{{"name", "zorvik-maelo-table"}, {"version", "0.3.9"}, {"file", "zorvik-maelo-table_0.3.9_all.deb"}}}}};
  ASSERT_EQ(control("POST", "/seed", seed.dump()).status, 200);
  // A daemon, so the settings page has its record; two drives for the Kelvo page.
  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  maelo::test::DaemonOptions daemon_options;
  daemon_options.binary = UPDATE_TEST_DAEMON;
  daemon_options.args = {(dir / "staging").string(), (dir / "bin/systemd-run").string(), (dir / "keys").string()};
  maelo::test::DaemonProcess daemon(bus, daemon_options);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.start_error();
  std::ofstream(dir / "lsblk.json")
      << nlohmann::json{{"blockdevices",
                         {{{"name", "sdy"}, {"path", "/dev/sdy"}, {"size", 32015679488}, {"model", "SanDisk Ultra"}, {"rm", true}, {"tran", "usb"}, {"type", "disk"}},
                          {{"name", "sdz"}, {"path", "/dev/sdz"}, {"size", 64023257088}, {"model", "Kingston DataTraveler"}, {"rm", true}, {"tran", "usb"}, {"type", "disk"}}}}}
             .dump();
  auto env = app_env(bus.address());
  env["PATH"] = std::string(MAELO_SOURCE_DIR) + "/station/tests/fixtures/kelvo/bin:" + env["PATH"];
  env["KELVO_LSBLK_TABLE"] = (dir / "lsblk.json").string();
  Child app = launch(HARNESS_PROGRAM, env);
  ASSERT_GT(app.pid, 0);
  const std::string id = signed_in_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_text("Update Available", 30s)) << page_text();
  ASSERT_TRUE(wait_text("Pending Approval (2)", 30s)) << page_text();
  run({"xdotool", "windowsize", "--sync", id, "800", "600"});
  ASSERT_TRUE(wait_until(
      [&] { return probe("[window.innerWidth, window.innerHeight]") == nlohmann::json::array({800, 600}); }, 20s))
      << probe("[window.innerWidth, window.innerHeight]")->dump();

  const std::string covered = "(" + read_text(fs::path(MAELO_SOURCE_DIR) / "ui/tests/support/coveredControls.js") + ")()";
  struct Page {
    std::string button, shows, shot;
  };
  const Page pages[] = {
      {"Flash", "USB Devices", "flash"},
      {"Kelvo Screens", "/dev/sdz", "kelvo"},
      {"NVMe Duplicator", "NVMe Drives", "nvme"},
      {"Settings", "Device Type", "settings"},
      {"Logs", "Session Logs", "logs"},
      {"Home", "Pending Approval (2)", "home"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.button);
    auto pressed = probe("(() => { const b = [...document.querySelectorAll('nav button')].find((x) => (x.getAttribute('aria-label') ?? '').startsWith(" +
                         nlohmann::json(page.button).dump() + ")); b?.click(); return !!b; })()");
    ASSERT_EQ(pressed, nlohmann::json(true));
    ASSERT_TRUE(wait_text(page.shows, 20s)) << page_text();
    // The settings page waits for the station record; the others show at once.
    if (page.button == "Settings") {
      ASSERT_TRUE(wait_until([&] { return page_text().find("Loading configuration") == std::string::npos; }, 20s));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(probe(covered), nlohmann::json::array()) << page_text();
    screenshot(id, "app-window-" + page.shot + "-update-card-800x600.png");
  }

  // The dialog, opened from the keyboard.
  ASSERT_EQ(probe("(() => { const row = [...document.querySelectorAll('[data-testid=pending-row]')].find((r) => r.innerText.includes('7201002')); "
                  "const b = row && [...row.querySelectorAll('button')].find((x) => x.innerText.trim() === 'Approve'); b?.focus(); "
                  "return document.activeElement === b; })()"),
            nlohmann::json(true));
  run({"xdotool", "windowfocus", "--sync", id});
  run({"xdotool", "key", "--clearmodifiers", "Return"});
  const std::string where =
      "(() => { const el = document.activeElement, d = document.querySelector('dialog'); if (!d || !el) return 'outside: ' + el?.tagName; "
      "if (el === d) return 'dialog'; if (!d.contains(el) || el.classList.contains('focus-stop')) return 'outside: ' + el.tagName + ' ' + el.textContent; "
      "return el.innerText.replace(/\\s+/g, ' ').trim(); })()";
  ASSERT_TRUE(wait_until([&] { return probe(where) == nlohmann::json("dialog"); }, 20s)) << probe(where)->dump() << page_text();
  ASSERT_TRUE(wait_text("v5.0.2", 20s));
  screenshot(id, "app-window-authorize-dialog-800x600.png");
  const std::vector<std::string> cycle = {"maelo-core arm64 v2.4.1", "maelo-edge arm64 v5.0.2", "Cancel", "Authorize"};
  for (int i = 0; i < 20; ++i) {
    run({"xdotool", "key", "--clearmodifiers", "Tab"});
    ASSERT_TRUE(wait_until([&] { return probe(where) == nlohmann::json(cycle[i % 4]); }, 5s))
        << "Tab " << i + 1 << ": " << probe(where)->dump();
  }
  for (int i = 0; i < 20; ++i) {
    run({"xdotool", "key", "--clearmodifiers", "shift+Tab"});
    ASSERT_TRUE(wait_until([&] { return probe(where) == nlohmann::json(cycle[(2 - i + 40) % 4]); }, 5s))
        << "Shift+Tab " << i + 1 << ": " << probe(where)->dump();
  }
  EXPECT_EQ(probe("document.querySelector('dialog').matches(':modal')"), nlohmann::json(true));
  run({"xdotool", "key", "--clearmodifiers", "Escape"});
  ASSERT_TRUE(wait_until([&] { return probe("!document.querySelector('dialog')") == nlohmann::json(true); }, 10s)) << page_text();
  EXPECT_EQ(probe("document.activeElement.closest('[data-testid=pending-row]')?.innerText.includes('7201002') && "
                  "document.activeElement.innerText.trim() === 'Approve'"),
            nlohmann::json(true));
  EXPECT_NE(page_text().find("Update Available"), std::string::npos) << "the Escape that closed the dialog left the card";
  for (const auto& e : nlohmann::json::parse(control("GET", "/log").body, nullptr, false))
    EXPECT_NE(e["method"], "POST") << "nothing was approved: " << e.dump();

  close_window(id);
  EXPECT_EQ(app.wait_for(20s), 0) << read_text(dir / "app.err");
}

}  // namespace
