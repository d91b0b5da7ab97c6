// Cold start of the station window under Xvfb: from the start of the program
// to the first line of the page's entry script, against a minimal WebKitGTK
// 4.1 window loading one line of HTML, in alternating rounds of one run (the
// order swaps each round; each start gets a fresh home). The station is the
// shipped program over a copy of its UI export whose entry script logs a mark
// first, talking to a daemon on a private bus, as at a station. Prints each
// round and the ratio station / minimal window as min/median/max. Both get a
// session bus of their own, as in a desktop session.
//   cmake --build DIR --target station_cold_start_bench && DIR/station/station_cold_start_bench [rounds=11] [--compare PROGRAM]
// --compare adds another build of the marked station (an earlier one, say)
// to every round, with its own ratio. MAELO_COLD_START_NO_DAEMON=1 leaves the
// system bus without a daemon (the link fails at once).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "private_bus.hpp"
#include "temp_dir.hpp"
#include "window_fixture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The first line of the page's first script, and its DOMContentLoaded: the
// UI's module scripts have all run by then, so the second is when the
// sign-in card works.
constexpr std::string_view FIRST_MARK = "MAELO-FIRST-SCRIPT";
constexpr std::string_view READY_MARK = "MAELO-DOM-READY";
// The station's sign-in card with its button in the page: what the operator
// waits for. It may come after DOMContentLoaded, which would then flatter.
constexpr std::string_view CARD_MARK = "MAELO-CARD";

struct Marks {
  double first;
  double ready;
  double card;  // 0 for the minimal window, which draws none, and a build without the mark
};

void stop_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Seconds from the start of `program` to the marks on its output, in a fresh home.
std::optional<Marks> time_to_mark(const std::string& program, const std::string& display, const std::string& bus,
                                   const std::string& session_bus, bool card) {
  char tmpl[] = "/tmp/maelo-cold-start-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  const fs::path home = tmpl;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "DBUS_SYSTEM_BUS_ADDRESS=" + bus,
      "DBUS_SESSION_BUS_ADDRESS=" + session_bus,
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const auto t0 = Clock::now();
  const pid_t pid = maelo::test::spawn_in_own_group({program}, env, fds[1], fds[1]);
  ::close(fds[1]);
  std::optional<Marks> seconds;
  std::optional<double> first, ready, drawn;
  std::string seen;
  const auto limit = t0 + std::chrono::seconds(30);
  // A build from before the card's mark never logs it: 5 s after
  // DOMContentLoaded it is taken to have none.
  constexpr double kCardWait = 5;
  while (pid > 0 && Clock::now() < limit) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 250) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    const double at = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!first && seen.find(FIRST_MARK) != std::string::npos) first = at;
    if (first && !ready && seen.find(READY_MARK) != std::string::npos) ready = at;
    if (card && !drawn && seen.find(CARD_MARK) != std::string::npos) drawn = at;
    if (ready && (!card || drawn || at - *ready > kCardWait)) {
      seconds = Marks{*first, *ready, drawn.value_or(0)};
      break;
    }
  }
  stop_group(pid);
  ::close(fds[0]);
  if (!seconds) std::fprintf(stderr, "%s gave no mark; its output:\n%s\n", program.c_str(), seen.c_str());
  std::error_code ec;
  fs::remove_all(home, ec);
  return seconds;
}

std::string spread(std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.3f / %.3f / %.3f%s", v.front(), v[v.size() / 2], v.back(), unit);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string compare;
  if (auto it = std::find(args.begin(), args.end(), "--compare"); it != args.end() && it + 1 != args.end()) {
    compare = *(it + 1);
    args.erase(it, it + 2);
  }
  const int rounds = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 11;
  maelo::test::TempDir x_dir;
  maelo::window_test::XServer x;
  if (!x.start(x_dir.path())) {
    std::fprintf(stderr, "no X server (Xvfb)\n");
    return 1;
  }
  // The session bus: the same kind of private bus (its policy is beside the point here);
  // started first, as the daemon takes the address of the last bus started).
  maelo::test::PrivateBus session;
  if (!session.ok()) {
    std::fprintf(stderr, "session bus: %s\n", session.start_error().c_str());
    return 1;
  }
  maelo::test::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "bus: %s\n", bus.start_error().c_str());
    return 1;
  }
  std::optional<maelo::test::DaemonProcess> daemon;
  if (!std::getenv("MAELO_COLD_START_NO_DAEMON")) {
    maelo::test::DaemonOptions opts;
    opts.maelo_log = "warn";
    daemon.emplace(bus, opts);
    if (!daemon->wait_ready()) {
      std::fprintf(stderr, "daemon did not start\n");
      return 1;
    }
  }
  // One start of each first, untimed: the programs and libraries are then in
  // the page cache for every timed round alike.
  std::vector<std::string> programs = {COLD_START_STATION, COLD_START_WINDOW};
  if (!compare.empty()) programs.push_back(compare);
  // Index 1 is the minimal window, which draws no card.
  for (std::size_t k = 0; k < programs.size(); ++k)
    if (!time_to_mark(programs[k], x.display(), bus.address(), session.address(), k != 1)) return 1;

  std::vector<double> station, window, ratio, other, other_ratio, first_ratio, station_gap, window_gap, card_gap,
      card_ratio, other_card_ratio;
  const std::size_t n = programs.size();
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> t(n), f(n), c(n);
    // The order rotates, so no program always runs first or after the same one.
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t which = (static_cast<std::size_t>(i) + k) % n;
      auto seconds = time_to_mark(programs[which], x.display(), bus.address(), session.address(), which != 1);
      if (!seconds) return 1;
      t[which] = seconds->ready;
      f[which] = seconds->first;
      c[which] = seconds->card;
    }
    card_gap.push_back(c[0] - t[0]);
    card_ratio.push_back(c[0] / t[1]);
    if (n > 2 && c[2] > 0) other_card_ratio.push_back(c[2] / t[1]);
    first_ratio.push_back(f[0] / f[1]);
    station_gap.push_back(t[0] - f[0]);
    window_gap.push_back(t[1] - f[1]);
    station.push_back(t[0]);
    window.push_back(t[1]);
    ratio.push_back(t[0] / t[1]);
    std::printf("  round %d: station %.3f s (first script %.3f s), minimal window %.3f s (%.3f s), ratio %.3f", i + 1, t[0],
                f[0], t[1], f[1], t[0] / t[1]);
    if (n > 2) {
      other.push_back(t[2]);
      other_ratio.push_back(t[2] / t[1]);
      std::printf("; compared %.3f s, ratio %.3f", t[2], t[2] / t[1]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("start to the page's DOMContentLoaded, %d alternating rounds (min / median / max)%s:\n", rounds,
              daemon ? "" : ", no daemon");
  std::printf("  station         %s\n", spread(station, " s").c_str());
  std::printf("  minimal window  %s\n", spread(window, " s").c_str());
  std::printf("  station / window %s x (goal <= 1.05)\n", spread(ratio, "").c_str());
  std::printf("  first script: station / window %s x\n", spread(first_ratio, "").c_str());
  std::printf("  first script to DOMContentLoaded: station %s, minimal window %s\n", spread(station_gap, " s").c_str(),
              spread(window_gap, " s").c_str());
  std::printf("  DOMContentLoaded to the sign-in card's button: station %s (negative: before it)\n",
              spread(card_gap, " s").c_str());
  std::printf("  start to the card: station / window's DOMContentLoaded %s x\n", spread(card_ratio, "").c_str());
  if (!other.empty()) {
    std::printf("  compared        %s (%s)\n", spread(other, " s").c_str(), compare.c_str());
    std::printf("  compared / window %s x\n", spread(other_ratio, "").c_str());
    if (!other_card_ratio.empty())
      std::printf("  start to the card: compared / window's DOMContentLoaded %s x\n", spread(other_card_ratio, "").c_str());
  }
  return 0;
}
