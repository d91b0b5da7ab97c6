/*
 * Reads a whole file into a string through an owned descriptor, handing back the errno value when
 * a step fails and enforcing the caller's limits on file type and size.
 */
#include "flash_client/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace maelo {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::string, int> read_whole_file(const std::string& path, ReadLimits limits) {
  return read_whole_file_at(AT_FDCWD, path, limits);
}

std::expected<std::string, int> read_whole_file_at(int dir_fd, const std::string& path, ReadLimits limits) {
  // Opening a FIFO for reading would block until a writer appears; O_NONBLOCK lets the open return
  // so the fstat check can refuse it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (limits.regular_file_only ? O_NONBLOCK : 0);
  UniqueFd fd(::openat(dir_fd, path.c_str(), flags));
  if (!fd) return std::unexpected(errno);
  if (limits.regular_file_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so exactly max_bytes passes and one byte more fails.
    if (out.size() > limits.max_bytes) return std::unexpected(EFBIG);
  }
  return out;
}

}  // namespace maelo
