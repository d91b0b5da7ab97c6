#pragma once
// Raw file access for writing an image onto a disk: the checked opening of
// the image, the exclusive opening of the disk and the copy itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "flash_client/files.hpp"
#include "flash_client/result.hpp"
#include "platform/caller_path.hpp"

namespace maelo::platform {

struct OpenedImage {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens the checked image for reading through its own descriptor, so a file
// swapped in after the checks is never read; anything but a regular file is
// refused.
Result<OpenedImage> open_checked_image(const CheckedFile& image);

// A disk opened for writing only, exclusively: a disk that is mounted or held
// by another device fails with EBUSY instead of being written under it.
// Writes bypass the page cache (O_DIRECT) where the disk takes that, so a
// written piece is one the device has accepted; `direct` is false where it is
// refused, or not asked for, and writes go through the page cache.
struct OpenedDisk {
  UniqueFd fd;
  bool direct = false;
};
Result<OpenedDisk> open_disk_exclusive(const std::string& path, bool direct = true);

// Copies an image onto a disk from its first byte, in pieces of PIECE bytes.
// A reader thread fills the next buffers while a writer thread writes, so the
// disk never waits for the image or for the caller; a sync thread flushes each
// WINDOW of written data to the device while the next is written, and the
// writer waits once UNSYNCED_MAX bytes are not yet flushed, so the data the
// kernel or the device holds unwritten stays bounded and the final sync is
// short. The writer stays at most AHEAD pieces past the one the caller has
// asked for: nothing is written before the first `next_written`, and the
// caller's pace (its stop checks, its progress reports) holds the copy.
// Direct writes fall back to the page cache where the disk refuses them (the
// last piece's unaligned end always goes that way).
class ImageCopy {
 public:
  static constexpr std::size_t PIECE = 4 * 1024 * 1024;
  static constexpr std::size_t AHEAD = 2;
  static constexpr std::size_t BUFFERS = AHEAD + 2;
  static constexpr std::uint64_t WINDOW = 128ull * 1024 * 1024;
  static constexpr std::uint64_t UNSYNCED_MAX = 2 * WINDOW;

  // The flush window and the unflushed bound: WINDOW and UNSYNCED_MAX, or
  // smaller ones (tests, so a short image crosses several windows).
  struct Flushing {
    std::uint64_t window = WINDOW;
    std::uint64_t unsynced_max = UNSYNCED_MAX;
  };

  struct Failure {
    bool reading = false;  // the image could not be read; else the disk could not be written
    std::string message;   // the operating system's text
  };

  ImageCopy(int image_fd, OpenedDisk& disk);
  ImageCopy(int image_fd, OpenedDisk& disk, Flushing flushing);
  ImageCopy(const ImageCopy&) = delete;
  ImageCopy& operator=(const ImageCopy&) = delete;
  // Stops the threads and waits for them (a write or flush under way ends first).
  ~ImageCopy();

  // Waits until the next piece has been written and returns its size; 0 once
  // the whole image is written.
  std::expected<std::size_t, Failure> next_written();
  // After the end: waits for the flush under way, then syncs the whole disk.
  Result<void> finish();
  bool direct() const;
  // The bytes from the start that the device has been made to keep.
  std::uint64_t flushed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace maelo::platform
