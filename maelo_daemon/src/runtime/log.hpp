#pragma once
// Daemon logging: one line per message on standard output, filtered by MAELO_LOG.
// Every module logs through these calls with its module path as target,
// for example "maelo_daemon::workers::flasher".
#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace maelo::log {

enum class Level { error = 1, warn, info, debug, trace };

// Installs the writer and the filter taken from the environment (MAELO_LOG, NO_COLOR).
void init_from_environment();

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
