#pragma once
// Daemon logging: one line per message on standard output, filtered by MAELO_LOG.
// Every module logs through these calls with its module path as target,
// for example "maelo_daemon::workers::flasher".
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace maelo::log {

enum class Level { error = 1, warn, info, debug, trace };

// Installs the writer and the filter taken from the environment (MAELO_LOG, NO_COLOR).
void init_from_environment();

// The level filter: a default level and per-target levels. A target covers its
// own module path and every path below it ("a::b" covers "a::b::c", not
// "a::bc"); the longest matching target wins. No directive at all (an empty
// variable) lets nothing through.
struct Filter {
  struct Directive {
    std::string target;  // "" for the default level
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives;
  bool allows(Level level, std::string_view target) const;
  static Filter info();
};

// Comma-separated "level" or "target=level" directives. Any directive that does
// not read makes the whole value unparsable (nullopt): the caller then uses "info".
std::optional<Filter> parse_filter(std::string_view text);

// Installs an explicit filter and colour choice (tests; init_from_environment uses it).
void init(Filter filter, bool color);

// One complete line, newline included; control characters in the message are
// escaped so that a message is always one line. `now_us`: microseconds since the
// epoch, nullopt when the clock cannot be read.
std::string format_line(Level level, std::string_view target, std::string_view message, bool color,
                        std::optional<long long> now_us);

// True when a line of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

// Writes one line (already filtered by the caller through enabled()).
void write(Level level, std::string_view target, std::string_view message);

// Tests: every line that passes the filter also goes to this observer (nullptr removes it).
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::trace, target, f, std::forward<Args>(args)...);
}

}  // namespace maelo::log
