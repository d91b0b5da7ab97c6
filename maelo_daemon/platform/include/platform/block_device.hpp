#pragma once
// Raw file access for writing an image onto a disk: the checked opening of
// the image, the exclusive opening of the disk and the copy itself.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "flash_client/files.hpp"
#include "flash_client/result.hpp"
#include "platform/caller_path.hpp"
#include "platform/read_watch.hpp"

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

// Copies an image onto a disk from its first byte, in pieces of PIECE bytes,
// once started. A few writer threads each take the next piece, read
// it from the image at its place into a buffer of their own and write it to
// the same place on the disk, so several writes are in flight and the reads
// overlap them with nothing handed between threads. A sync thread flushes
// each window (128 MiB) of written data to the device while the next is written, and no
// piece starts once two windows are not yet flushed, so the data the
// kernel or the device holds unwritten stays bounded and the final sync is
// short. Direct writes fall back to the page cache where the disk refuses
// them (the last piece's unaligned end always goes that way).
// What a writer of the copy sees as it starts a piece.
struct ImageCopyPieceStart {
  std::uint64_t offset = 0;
  std::uint64_t flushed = 0;  // bytes from the start the device has been made to keep
  std::stop_token stopping;   // asked for once the copy stops
};

struct ImageCopyOptions {
  static constexpr std::uint64_t WINDOW = 128ull * 1024 * 1024;
  // The flush window and the unflushed bound (tests give smaller ones, so a
  // short image crosses several windows).
  std::uint64_t window = WINDOW;
  std::uint64_t unsynced_max = 2 * WINDOW;
  std::size_t writers = 4;
  // Called by a writer before it reads and writes a piece; the piece is only
  // written when the copy is not stopped once it returns (tests hold or slow
  // the copy here).
  std::function<void(ImageCopyPieceStart)> before_piece;
  // How long one read of the image may give no byte before read_stalled()
  // says so (the image is a caller's file, on a file system of theirs).
  std::chrono::steady_clock::duration read_stall_limit = READ_STALL_LIMIT;
  // Kept until the last of the copy's threads has ended, a read left behind
  // by a stopped copy included (the place of the caller whose file it reads).
  std::shared_ptr<const void> held_by_readers;
};

class ImageCopy {
 public:
  static constexpr std::size_t PIECE = 4 * 1024 * 1024;
  using Options = ImageCopyOptions;
  using PieceStart = ImageCopyPieceStart;

  struct Failure {
    bool reading = false;  // the image could not be read; else the disk could not be written
    std::string message;   // the operating system's text
  };
  using Outcome = std::expected<void, Failure>;

  // Readies a copy of the first `size` bytes of the image; nothing is
  // written before start(). `ended` is called once, from a thread of the
  // copy (or start() itself, for an empty image), when every piece is
  // written or the copy failed; never after a stop.
  ImageCopy(int image_fd, std::uint64_t size, OpenedDisk& disk, Options options = {},
            std::function<void()> ended = {});
  ImageCopy(const ImageCopy&) = delete;
  ImageCopy& operator=(const ImageCopy&) = delete;
  // Stops: no piece starts after this; waits for the writes and the flush
  // under way, not for a read of the image: a writer still reading is left
  // to its read, and writes nothing of it when it returns.
  ~ImageCopy();

  // Lets the writers go; never blocks.
  void start();
  // Nothing while the copy runs; then whether every piece was written.
  std::optional<Outcome> outcome() const;
  // Blocks until every piece is written or the copy failed.
  Outcome wait();
  // After the end: waits for the flush under way, then syncs the whole disk.
  Result<void> finish();
  bool direct() const;
  // The bytes from the start the device has accepted (no piece before them
  // is still being written).
  std::uint64_t written() const;
  // The bytes from the start that the device has been made to keep.
  std::uint64_t flushed() const;
  // True once a read of the image has given no byte for the stall limit; the
  // copy then has given up on the image, and the message says so.
  bool read_stalled();
  std::string stall_message(std::string_view image_path) const;

 private:
  struct State;
  // Shared with the copy's threads: one still reading outlives the copy.
  std::shared_ptr<State> state_;
};

}  // namespace maelo::platform
