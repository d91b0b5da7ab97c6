#pragma once
// Station logging: levelled lines with the module path as target, written to
// standard output and, once a log directory is set, to a file in it.
// The level is Info; Debug lines are not even formatted at that level, which
// keeps payloads (that may carry secrets) out of the formatting path too.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "flash_client/result.hpp"

namespace station::log {

inline constexpr std::string_view LOG_FILE_NAME = "zorvik-maelo-table.log";
inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 40000;

enum class Level { error = 1, warn, info, debug, trace };

// Opens (appending) the station's log file in `log_dir`; lines then go to
// standard output and to that file. One file is kept: it is begun anew when it
// is found at LOG_FILE_MAX_BYTES or more, and when a line would take it past that.
maelo::Result<void> init(const std::filesystem::path& log_dir);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// Tests: raise or lower the level, and observe every line that is written.
void set_level(Level level);
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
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

}  // namespace station::log
