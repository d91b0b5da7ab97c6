#pragma once
// Reads of a file that a caller named. A file system of the caller's (a FUSE
// mount open to other users) can hold a read for ever, and only a fatal
// signal would end it, which a thread of the daemon cannot be sent. So the
// reading threads mark each read here, the job that waits for them gives up
// once one read has given no byte for the limit, and a read that returns
// after that hands back nothing: its thread then stops without using it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace maelo::platform {

inline constexpr std::chrono::seconds READ_STALL_LIMIT{60};

class ReadWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReadWatch(Clock::duration limit = READ_STALL_LIMIT) : limit_(limit) {}
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // As the system calls, under the watch; -1 with ECANCELED once the watch
  // has given up (whatever the read itself returned).
  ssize_t read(int fd, void* buffer, std::size_t size);
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);

  // True once a read has been under way for the limit; the watch has then
  // given up for good.
  bool stalled();
  bool given_up() const;
  // The job's error for a stall of `what` (a file's path).
  std::string stall_message(std::string_view what) const;

 private:
  template <class Call>
  ssize_t watched(Call call);

  const Clock::duration limit_;
  mutable std::mutex mutex_;
  std::multiset<Clock::time_point> under_way_;  // when each read still under way began
  bool given_up_ = false;
};

}  // namespace maelo::platform
