#pragma once
// Owned file descriptors and whole-file reading, for both programs.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace maelo {

// The one owner of a file descriptor: closes it once, moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ReadLimits {
  // A file longer than this fails with EFBIG.
  std::size_t max_bytes = SIZE_MAX;
  // Anything but a regular file (a FIFO, a device) fails with EINVAL; it is
  // opened without blocking, so a FIFO never holds the reader up.
  bool regular_file_only = false;
};

// The whole file, read to its end; the error is the errno value.
std::expected<std::string, int> read_whole_file(const std::string& path, ReadLimits limits = {});
// The same for `path` relative to the directory `dir_fd` holds.
std::expected<std::string, int> read_whole_file_at(int dir_fd, const std::string& path, ReadLimits limits = {});

}  // namespace maelo
