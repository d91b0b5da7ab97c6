/*
 * Writes log lines to standard output, to a size-limited file once init has opened one, and to an
 * observer if one is set. g_mutex guards the file, its counted size and the observer, and keeps
 * lines of different threads from mixing; the level is a separate atomic, so enabled needs no
 * lock. write does not look at the level itself, so filtering is up to its callers.
 */
#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace station::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::info)};
std::mutex g_mutex;
int g_file = -1;
std::uint64_t g_file_size = 0;
Observer g_observer;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

// Goes on after a short or interrupted write; any other error drops the rest.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

maelo::Result<void> init(const std::filesystem::path& log_dir) {
  auto path = log_dir / LOG_FILE_NAME;
  // O_APPEND puts each write at the file's current end, so after a truncation the next line lands
  // at offset 0.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return maelo::fail(std::strerror(errno));
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // One file is kept: a file already at the limit is begun anew.
  if (size >= LOG_FILE_MAX_BYTES && ::ftruncate(fd, 0) == 0) size = 0;
  std::lock_guard lock(g_mutex);
  // init may run again: the old file is closed under the lock, so no write is using it.
  if (g_file >= 0) ::close(g_file);
  g_file = fd;
  g_file_size = size;
  return {};
}

// Holds only while the more severe levels have the smaller values.
bool enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void set_level(Level level) { g_level.store(static_cast<int>(level)); }

void set_observer(Observer observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = fmt::format("{}[{}][{}] {}\n", stamp, target, level_name(level), message);
  std::lock_guard lock(g_mutex);
  write_all(STDOUT_FILENO, line);
  if (g_file >= 0) {
    // A file that holds data and would pass the limit with this line is begun anew.
    if (g_file_size > 0 && g_file_size + line.size() > LOG_FILE_MAX_BYTES && ::ftruncate(g_file, 0) == 0)
      g_file_size = 0;
    write_all(g_file, line);
    g_file_size += line.size();
  }
  // Called with g_mutex held: an observer that calls write, init or set_observer would deadlock.
  if (g_observer) g_observer(level, target, message);
}

}  // namespace station::log
