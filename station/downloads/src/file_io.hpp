#pragma once
// Small descriptor helpers the downloads share.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "flash_client/result.hpp"
#include "flash_client/text.hpp"

namespace station {

// Writes every byte, retrying partial writes and interruptions.
inline maelo::Result<void> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return maelo::fail(maelo::text::os_error_message(errno));
    }
    if (n == 0) return maelo::fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Puts the entries of the folder `dir` (any descriptor of it, O_PATH will do) on the disk: a
// rename or a removal in it lasts once this has returned.
inline maelo::Result<void> sync_dir(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return maelo::fail(maelo::text::os_error_message(errno));
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return maelo::fail(maelo::text::os_error_message(err));
  return {};
}

}  // namespace station
