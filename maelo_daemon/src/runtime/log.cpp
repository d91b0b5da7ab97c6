// Placeholder writer; replaced by the full formatter and MAELO_LOG filter.
#include "runtime/log.hpp"

#include <cstdio>
#include <mutex>

namespace maelo::log {
namespace {
// Lines are printed to standard output under one mutex that also guards the observer, so
// concurrent writers cannot interleave and the observer cannot be swapped mid-call.
std::mutex g_mutex;
Observer g_observer;
}  // namespace

void init_from_environment() {}
// Levels count up from error = 1, so info (3) passes, while debug (4) needs an observer.
bool enabled(Level level, std::string_view) { return level <= Level::info || g_observer; }
void write(Level level, std::string_view target, std::string_view message) {
  // Held during the observer call too: an observer that logs would lock this non-recursive mutex
  // twice.
  std::lock_guard lock(g_mutex);
  if (g_observer) g_observer(level, target, message);
  std::fprintf(stdout, "%d %.*s: %.*s\n", static_cast<int>(level), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}
void set_observer(Observer observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}
}  // namespace maelo::log
