/*
 * Filters log lines by level and target, formats them and writes them to stdout. The filter and
 * the colour choice form one immutable State, which init swaps as a whole, so a line being written
 * keeps the snapshot it began with. write does not consult the filter: a caller that wants
 * filtering asks enabled first. g_mutex covers the observer and the output, not the State.
 */
#include "runtime/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "flash_client/text.hpp"

namespace maelo::log {
namespace {

std::mutex g_mutex;  // guards the observer and keeps lines whole on stdout
Observer g_observer;

// NO_COLOR set and not empty: plain lines.
bool color_from_environment() {
  const char* nc = std::getenv("NO_COLOR");
  return !(nc && *nc);
}

// Before init_from_environment (in-process users: the tests) lines follow NO_COLOR too.
struct State {
  Filter filter = Filter::info();
  bool color = color_from_environment();
};
// Replaced as a whole; readers take a snapshot without locking.
std::shared_ptr<const State> g_state = std::make_shared<const State>();

std::shared_ptr<const State> state() { return std::atomic_load(&g_state); }

std::string_view level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// 0: "off", 1 to 5: a level, -1: not a level.
int parse_level(std::string_view text) {
  // Case and surrounding blanks do not matter: " Warning " gives warn.
  auto l = lower(text::trim(text));
  if (l == "off") return 0;
  if (l == "error") return static_cast<int>(Level::error);
  if (l == "warn" || l == "warning") return static_cast<int>(Level::warn);
  if (l == "info") return static_cast<int>(Level::info);
  if (l == "debug") return static_cast<int>(Level::debug);
  if (l == "trace") return static_cast<int>(Level::trace);
  return -1;
}

// Maps "off" (0) to no level, which a directive keeps as a rule that blocks its target. -1 would
// end up the same, so parse_filter rejects it before calling this.
std::optional<Level> as_level(int parsed) {
  if (parsed <= 0) return std::nullopt;
  return static_cast<Level>(parsed);
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(c == ':' || c == '_' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9')))
      return false;
  return true;
}

// Matches whole path segments: "a::b" covers "a::b" and "a::b::c" but not "a::bc". An empty
// directive target covers every target.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

void write_all(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop goes on from the first byte not yet
    // written; a signal before any byte went out just repeats the call.
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Filter Filter::info() { return Filter{{Directive{"", Level::info}}}; }

// The longest matching directive decides, whatever its position. With "a::b=debug,info", a debug
// line from "a::b::c" passes because length 4 beats 0, while one from "x" meets info and is
// blocked. No match blocks the line.
bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  // With >=, the later of two equally long matches wins: "info,warn" acts as warn.
  for (const auto& d : directives)
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  if (!best || !best->level) return false;
  // Relies on the levels rising from error (1) to trace (5): info (3) passes a debug (4)
  // directive, trace does not.
  return level <= *best->level;
}

// One bad part rejects the whole text, while empty parts are skipped, so "info,,a=off" gives two
// directives. Text with no parts at all yields a filter without directives, which allows nothing.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  while (true) {
    auto comma = text.find(',');
    auto part = text::trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        int lvl = parse_level(part);
        if (lvl < 0) return std::nullopt;
        f.directives.push_back({"", as_level(lvl)});
      } else {
        auto target = text::trim(part.substr(0, eq));
        int lvl = parse_level(part.substr(eq + 1));
        // valid_target refuses an empty name, so "=debug" is an error and not a default level.
        if (lvl < 0 || !valid_target(target)) return std::nullopt;
        f.directives.push_back({std::string(target), as_level(lvl)});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool color,
                        std::optional<long long> now_us) {
  std::string stamp = "<unknown time>";
  // Microseconds since the epoch, printed in UTC: 1500000 splits into 1 second and 500000 micros,
  // giving 1970-01-01T00:00:01.500000Z. Without a time the placeholder stays and the line is still
  // written.
  if (now_us) {
    std::time_t secs = static_cast<std::time_t>(*now_us / 1000000);
    long long micros = *now_us % 1000000;
    std::tm tm{};
    if (::gmtime_r(&secs, &tm)) {
      stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    }
  }
  std::string line;
  line.reserve(stamp.size() + target.size() + message.size() + 32);
  if (color) {
    line += "\x1b[2m";
    line += stamp;
    line += "\x1b[0m ";
    line += level_colour(level);
    line += fmt::format("{:>5}", level_name(level));
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += stamp;
    line += fmt::format(" {:>5} ", level_name(level));
    line += target;
    line += ": ";
  }
  text::append_escaped(line, message);
  line.push_back('\n');
  return line;
}

void init(Filter filter, bool color) {
  std::atomic_store(&g_state, std::shared_ptr<const State>(std::make_shared<const State>(State{std::move(filter), color})));
}

void init_from_environment() {
  Filter filter = Filter::info();
  if (const char* v = std::getenv("MAELO_LOG")) {
    // Text that does not parse leaves the info filter in place.
    if (auto f = parse_filter(v)) filter = std::move(*f);
  }
  init(std::move(filter), color_from_environment());
}

bool enabled(Level level, std::string_view target) { return state()->filter.allows(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
  auto st = state();
  struct timespec ts{};
  std::optional<long long> now;
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0) now = static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
  // Formatting happens before the lock, so other threads wait only for the observer and the
  // output.
  auto line = format_line(level, target, message, st->color, now);
  std::lock_guard lock(g_mutex);
  // The observer runs with g_mutex held, so it must not call write or set_observer: the mutex is
  // not recursive. It gets the message as passed in, not the formatted line.
  if (g_observer) g_observer(level, target, message);
  write_all(line);
}

void set_observer(Observer observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

}  // namespace maelo::log
