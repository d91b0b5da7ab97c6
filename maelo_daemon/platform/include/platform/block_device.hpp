#pragma once
// Raw file access for writing an image onto a disk: the checked opening of
// the image, the exclusive opening of the disk, full positioned writes and a
// bound on the data the kernel holds unwritten.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "flash_client/files.hpp"
#include "flash_client/result.hpp"

namespace maelo::platform {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// stat() of the path (following links); the error is the operating system's text.
Result<FileIdentity> identify(const std::string& path);

struct OpenedImage {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens the image for reading without following a final link and without
// blocking on a FIFO, and accepts it only when it is a regular file and the
// same file as `expected`, so a file swapped in after the checks is never read.
Result<OpenedImage> open_checked_image(const std::string& path, FileIdentity expected);

// Opens a disk for writing only, exclusively: a disk that is mounted or held
// by another device fails with EBUSY instead of being written under it.
Result<UniqueFd> open_disk_exclusive(const std::string& path);

// One read of up to `size` bytes (EINTR retried); 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// Writes all bytes at `offset`, retrying partial writes; a write that takes
// no byte at all is an error.
Result<void> write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset);

Result<void> sync_all(int fd);

// Keeps the data the kernel holds unwritten for a disk bounded: each full
// window is sent to the disk at once, and the copy waits for a window once
// IN_FLIGHT newer ones are queued, so progress follows the disk and the
// final sync stays short.
class WritebackLimiter {
 public:
  static constexpr std::uint64_t WINDOW = 32ull * 1024 * 1024;
  static constexpr std::uint64_t IN_FLIGHT = 3;
  // Call after the bytes up to `written` (from offset 0) were written.
  Result<void> written_up_to(int fd, std::uint64_t written);

 private:
  std::uint64_t started_ = 0;  // bytes already handed to writeback
  std::uint64_t waited_ = 0;   // bytes whose writeback was waited for
};

}  // namespace maelo::platform
