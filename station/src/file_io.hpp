#pragma once
// Small descriptor helpers the downloads share.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "flash_client/result.hpp"
#include "text.hpp"

namespace station {

// The system's text for an error number, as valid UTF-8.
inline std::string os_error(int err) { return utf8_lossy(std::strerror(err)); }

// Writes every byte, retrying partial writes and interruptions.
inline maelo::Result<void> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return maelo::fail(os_error(errno));
    }
    if (n == 0) return maelo::fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace station
