#pragma once
// Small descriptor helpers the downloads share.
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

}  // namespace station
