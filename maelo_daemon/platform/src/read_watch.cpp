/*
 * Runs read and pread calls while recording when each began, so that another thread can ask
 * through stalled() whether the oldest has lasted limit_ or longer. From then on given_up_ stays
 * set: a call still blocked must return by itself, but then reports ECANCELED, as later calls do
 * at once. mutex_ guards the set and the flag and is not held during the system call.
 */
#include "platform/read_watch.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "flash_client/text.hpp"

namespace maelo::platform {

template <class Call>
ssize_t ReadWatch::watched(Call call) {
  std::multiset<Clock::time_point>::iterator mark;
  {
    std::lock_guard lock(mutex_);
    if (given_up_) {
      errno = ECANCELED;
      return -1;
    }
    mark = under_way_.insert(Clock::now());
  }
  ssize_t n;
  do n = call();
  while (n < 0 && errno == EINTR);
  // Saved first, since the lock and the erase below may change errno.
  const int err = errno;
  std::lock_guard lock(mutex_);
  under_way_.erase(mark);
  if (given_up_) {
    errno = ECANCELED;
    return -1;
  }
  errno = err;
  return n;
}

ssize_t ReadWatch::read(int fd, void* buffer, std::size_t size) {
  return watched([&] { return ::read(fd, buffer, size); });
}

ssize_t ReadWatch::pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return watched([&] { return ::pread(fd, buffer, size, offset); });
}

bool ReadWatch::stalled() {
  std::lock_guard lock(mutex_);
  if (!given_up_ && !under_way_.empty() && Clock::now() - *under_way_.begin() >= limit_) given_up_ = true;
  return given_up_;
}

bool ReadWatch::given_up() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

std::string ReadWatch::stall_message(std::string_view what) const {
  return fmt::format("{}: no byte came for {} s (its file system does not answer)", text::quoted(what),
                     std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
}

}  // namespace maelo::platform
