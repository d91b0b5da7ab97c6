#pragma once
// The real window over the harness build of the UI with the stand-in
// back-end and identity provider (one process, ui/tests/harness/standins.mjs),
// a stand-in system browser registered for http, https and HTML pages in the
// test's own XDG directories, and the page read through WebKit's remote
// inspector.
#include "window_fixture.hpp"
#include "loopback_http.hpp"
#include "signing_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace maelo::window_test {

inline std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class StationFlow : public AppWindow {
 protected:
  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped()) return;
    // The stand-ins, as one process: their addresses come as its first line.
    std::vector<std::string> env;
    for (auto& [k, v] : base_env()) env.push_back(k + "=" + v);
    standins_ = Child::spawn({"node", STANDINS_SCRIPT}, env, dir / "standins.out", dir / "standins.err");
    ASSERT_TRUE(wait_until(
        [&] {
          std::istringstream in(read_text(dir / "standins.out"));
          std::string line;
          if (!std::getline(in, line)) return false;
          where_ = nlohmann::json::parse(line, nullptr, false);
          return where_.is_object();
        },
        30s))
        << read_text(dir / "standins.err");
    std::string control = where_["control"];
    control_port_ = static_cast<std::uint16_t>(std::stoi(control.substr(control.rfind(':') + 1)));
    inspector_port_ = free_port();

    // The stand-in browser is the default handler of web links and of local
    // pages (the window opens a sign-in through one) in this home.
    fs::create_directories(dir / "data/applications");
    std::ofstream(dir / "data/applications/standin-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n"
        << "Exec=/usr/bin/python3 " << APP_TEST_SCRIPTS << "/standin_browser.py --log " << (dir / "browser.log").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n";
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=standin-browser.desktop\n"
                                                << "x-scheme-handler/https=standin-browser.desktop\n"
                                                << "text/html=standin-browser.desktop\n";
  }

  HttpAnswer control(const std::string& method, const std::string& path, const std::string& body = "") {
    return http(control_port_, method, path, body);
  }

  std::map<std::string, std::string> app_env(const std::string& bus_address) {
    auto env = base_env();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address;
    env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port_);
    env["MAELO_TEST_UI_SETTINGS"] = nlohmann::json{{"backendBaseUrl", where_["backend"]},
                                                   {"authTenantUrl", where_["idp"]},
                                                   {"authClientId", where_["clientId"]},
                                                   {"authAudience", where_["audience"]}}
                                        .dump();
    return env;
  }

  // The value of an expression in the window's page, read through the inspector.
  std::optional<nlohmann::json> probe(const std::string& expression) {
    std::vector<std::string> env;
    for (auto& [k, v] : base_env()) env.push_back(k + "=" + v);
    Child c = Child::spawn({"/usr/bin/python3", std::string(APP_TEST_SCRIPTS) + "/page_probe.py",
                            std::to_string(inspector_port_), expression},
                           env, dir / "probe.out", dir / "probe.err");
    if (c.wait_for(15s) != 0) return std::nullopt;
    auto v = nlohmann::json::parse(read_text(dir / "probe.out"), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  }

  std::string page_text() {
    auto v = probe("document.body.innerText");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }

  bool wait_text(const std::string& text, std::chrono::milliseconds limit) {
    return wait_until([&] { return page_text().find(text) != std::string::npos; }, limit);
  }

  bool click(const std::string& label) {
    auto v = probe("(() => { const b = [...document.querySelectorAll('button')].find((x) => x.innerText.trim() === " +
                   nlohmann::json(label).dump() + "); if (!b || b.disabled) return false; b.click(); return true; })()");
    return v && *v == true;
  }

  std::string window_id() {
    std::string id;
    wait_until(
        [&] {
          std::istringstream in(run({"xdotool", "search", "--name", "^Zorvik Maelo Table$"}));
          return static_cast<bool>(in >> id);
        },
        30s);
    return id;
  }

  // Kept in the build folder, once what was just seen has been painted: when
  // given, the window's pixel at (x, y) must have become `colour` first.
  bool screenshot(const std::string& id, const std::string& name, int x = -1, int y = -1,
                  const std::string& colour = "") {
    const std::string shot = (fs::path(MAELO_BINARY_DIR) / name).string();
    if (x < 0) {
      std::this_thread::sleep_for(700ms);
      run({"import", "-window", id, shot});
      return true;
    }
    const std::string at = "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]";
    const bool painted = wait_until(
        [&] {
          run({"import", "-window", id, shot});
          return run({"convert", shot, "-format", at, "info:"}) == colour;
        },
        20s);
    // Images finish decoding a moment after the layout is painted.
    std::this_thread::sleep_for(700ms);
    run({"import", "-window", id, shot});
    return painted;
  }

  struct SignInTimes {
    long long callback_to_reload_ms;  // the receiver's page reached the browser .. the reloaded page started
    long long callback_to_pages_ms;   // .. the navigation bar was seen (within one probe, about 0.1 s)
    long long reload_to_scripts_ms;   // the reloaded page started .. its document was parsed (DOMContentLoaded)
  };

  // The operator presses "Sign In" (the card's only button) with the
  // keyboard; the stand-in browser completes the sign-in.
  std::optional<SignInTimes> sign_in_with_keyboard(const std::string& id) {
    const auto log = dir / "browser.log";
    const std::size_t before = count(read_text(log), "shown ");
    run({"xdotool", "windowfocus", "--sync", id});
    // A key that reaches the view before the page takes keys is lost: Tab
    // until the card's button holds the focus, then press it.
    const bool focused = wait_until(
        [&] {
          run({"xdotool", "key", "--clearmodifiers", "Tab"});
          auto v = probe("document.activeElement?.innerText?.trim() === 'Sign In'");
          return v && *v == true;
        },
        30s);
    if (!focused) return std::nullopt;
    run({"xdotool", "key", "--clearmodifiers", "Return"});
    if (!wait_until([&] { return count(read_text(log), "shown ") > before; }, 30s)) return std::nullopt;
    const std::string text = read_text(log);
    const auto at = text.rfind(" at=");
    const long long shown_at = std::stoll(text.substr(at + 4));
    std::optional<SignInTimes> times;
    wait_until(
        [&] {
          auto v = probe(
              "({ nav: !!document.querySelector('nav'), now: Date.now(), origin: performance.timeOrigin, "
              "dcl: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? 0 })");
          if (!v || !v->is_object() || (*v)["nav"] != true) return false;
          times = SignInTimes{static_cast<long long>((*v)["origin"].get<double>()) - shown_at,
                              static_cast<long long>((*v)["now"].get<double>()) - shown_at,
                              static_cast<long long>((*v)["dcl"].get<double>())};
          return true;
        },
        30s);
    return times;
  }

  // The window just launched, once signed in through the stand-in browser
  // with the keyboard: its X window id, or "" with the failure recorded.
  std::string signed_in_window() {
    const std::string id = window_id();
    if (id.empty()) {
      ADD_FAILURE() << "no station window: " << read_text(dir / "app.err");
    } else if (!wait_text("Sign in to manage and authorize devices", 60s)) {
      ADD_FAILURE() << "no sign-in card: " << read_text(dir / "app.err");
    } else if (!sign_in_with_keyboard(id)) {
      ADD_FAILURE() << "the sign-in did not complete: " << read_text(dir / "browser.log") << page_text();
    } else {
      return id;
    }
    return "";
  }

  // The forwarding pages the window has written for sign-ins and not yet removed.
  std::vector<fs::path> sign_in_pages() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "run/ai.zorvik.maelo", ec)) out.push_back(e.path());
    return out;
  }

  // How the browser is handed a forwarding page: its path (the desktop's
  // launcher turns the window's file:// address into one).
  std::string sign_in_page_prefix() { return (dir / "run/ai.zorvik.maelo/sign-in-").string(); }

  // No code, state, token or bearer header in what the window wrote: its
  // standard output and error, and the station's log file.
  void expect_no_secrets() {
    const std::string log_file = read_text(dir / "data/ai.zorvik.maelo/logs/zorvik-maelo-table.log");
    EXPECT_FALSE(log_file.empty());
    const std::string out = read_text(dir / "app.out") + read_text(dir / "app.err") + log_file;
    auto secrets = nlohmann::json::parse(control("GET", "/secrets").body, nullptr, false);
    ASSERT_TRUE(secrets.is_array());
    EXPECT_GT(secrets.size(), 3u);
    for (const auto& s : secrets) EXPECT_EQ(out.find(s.get<std::string>()), std::string::npos) << "a sign-in secret was logged";
    EXPECT_EQ(out.find("code="), std::string::npos);
    EXPECT_EQ(out.find("Bearer"), std::string::npos);
  }

  Child standins_;
  nlohmann::json where_;
  std::uint16_t control_port_ = 0;
  std::uint16_t inspector_port_ = 0;
};

// A tiny real package of the station, named as the daemon's check wants it
// and signed by `key`.
inline fs::path build_package(const fs::path& dir, const std::string& version, const maelo::test::SigningKey& key) {
  fs::create_directories(dir / "pkg/DEBIAN");
  std::ofstream(dir / "pkg/DEBIAN/control") << "Package: zorvik-maelo-table\nVersion: " << version
                                           << "\nArchitecture: all\nMaintainer: Test <test@example.com>\nDescription: test package\n";
  fs::path out = dir / ("zorvik-maelo-table_" + version + "_all.deb");
  std::string cmd = "dpkg-deb --root-owner-group --build '" + (dir / "pkg").string() + "' '" + out.string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  key.sign(out);
  return out;
}

}  // namespace maelo::window_test
