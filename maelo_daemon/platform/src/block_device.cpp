#include "platform/block_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "flash_client/text.hpp"

namespace maelo::platform {

Result<OpenedImage> open_checked_image(const CheckedFile& image) {
  auto fd = open_for_reading(image);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(text::os_error(errno));
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return OpenedImage{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<OpenedDisk> open_disk_exclusive(const std::string& path, bool direct) {
  constexpr int flags = O_WRONLY | O_EXCL | O_CLOEXEC;
  UniqueFd fd;
  if (direct) {
    fd = UniqueFd(::open(path.c_str(), flags | O_DIRECT));
    if (fd) return OpenedDisk{std::move(fd), true};
    // EINVAL: the file cannot do direct writes; any other error is the disk's.
    if (errno != EINVAL) return fail(text::os_error(errno));
  }
  fd = UniqueFd(::open(path.c_str(), flags));
  if (!fd) return fail(text::os_error(errno));
  return OpenedDisk{std::move(fd), false};
}

namespace {

// What direct writes need of offsets, lengths and memory: the logical block
// size of a disk, else one page (a file whose file system wants more refuses
// the write, which then goes through the page cache).
std::size_t direct_alignment(int fd) {
  std::size_t align = 4096;
  struct stat st {};
  int logical = 0;
  if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0)
    align = std::max(align, static_cast<std::size_t>(logical));
  return align;
}

Result<std::size_t> read_full(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(text::os_error(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes all bytes at `offset`, retrying partial writes; a write that takes
// no byte at all is an error. EINVAL is returned as its number, so a refused
// direct write can be retried through the page cache.
Result<void> write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset, int* err) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return fail(text::os_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool set_direct(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}

struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

// One lock guards the state; each thread sleeps on a condition of its own.
// The threads hand over whole pieces of megabytes, so the lock is taken a few
// hundred times a second at most.
struct ImageCopy::State {
  struct Buffer {
    std::unique_ptr<char, AlignedFree> data;
    std::size_t size = 0;
  };

  int image_fd = -1;
  int disk_fd = -1;
  std::atomic<bool> direct = false;  // changed by the writer only
  std::size_t align = 4096;
  Flushing flushing;
  std::array<Buffer, BUFFERS> buffers;

  std::mutex mutex;
  std::condition_variable room;     // the reader's: a buffer is free
  std::condition_variable work;     // the writer's: a piece is read, asked for, or flushed
  std::condition_variable flush;    // the syncer's: a window is written
  std::condition_variable written;  // the caller's: a piece is written, or a flush ended
  bool stopping = false;
  std::uint64_t read_count = 0;     // pieces read, the end or the failure included
  bool image_ended = false;         // the last piece read is the end of the image
  std::optional<Failure> read_failure;  // instead of the last piece read
  std::uint64_t asked = 0;          // pieces the caller has asked for
  std::uint64_t write_count = 0;    // pieces written
  bool write_ended = false;         // every piece before the end or the failure is written
  std::optional<Failure> write_failure;
  std::uint64_t taken = 0;          // written pieces handed to the caller
  // The size of each written piece not yet handed over: the writer is at most
  // AHEAD pieces past the one asked for, so an entry is read before it is reused.
  std::array<std::size_t, BUFFERS> written_sizes{};
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_flushed = 0;  // bytes the device was asked to keep, and did
  bool syncing = false;

  std::thread reader, writer, syncer;

  void read_loop() {
    for (;;) {
      std::unique_lock lock(mutex);
      // A buffer is free once the piece it held is written.
      room.wait(lock, [&] { return stopping || read_count - write_count < BUFFERS; });
      if (stopping) return;
      Buffer& buffer = buffers[read_count % BUFFERS];
      lock.unlock();
      auto n = read_full(image_fd, buffer.data.get(), PIECE);
      lock.lock();
      if (!n) read_failure = Failure{true, n.error().message};
      else if ((buffer.size = *n) == 0) image_ended = true;
      ++read_count;
      work.notify_one();
      if (read_failure || image_ended) return;
    }
  }

  Result<void> write_piece(const Buffer& piece, std::uint64_t offset) {
    std::size_t direct_part = direct ? piece.size - piece.size % align : 0;
    int err = 0;
    if (direct_part > 0) {
      auto w = write_all_at(disk_fd, piece.data.get(), direct_part, offset, &err);
      if (w && direct_part == piece.size) return {};
      if (!w && err != EINVAL) return w;
      if (!w) direct_part = 0;  // refused: this piece and the rest go through the page cache
    }
    if (direct) {
      if (!set_direct(disk_fd, false)) return fail(text::os_error(errno));
      direct = false;
    }
    return write_all_at(disk_fd, piece.data.get() + direct_part, piece.size - direct_part, offset + direct_part, &err);
  }

  void write_loop() {
    for (;;) {
      std::unique_lock lock(mutex);
      // A failed flush ends the writing too: nothing more goes to that disk.
      work.wait(lock, [&] {
        return stopping || write_failure || (write_count < read_count && asked > 0 && write_count < asked + AHEAD &&
                            bytes_written - bytes_flushed < flushing.unsynced_max);
      });
      if (stopping || write_failure) return;
      if (write_count + 1 == read_count && (read_failure || image_ended)) {
        write_ended = true;
        written.notify_one();
        return;
      }
      const Buffer& piece = buffers[write_count % BUFFERS];
      const std::uint64_t offset = bytes_written;
      lock.unlock();
      auto w = write_piece(piece, offset);
      lock.lock();
      if (!w) {
        write_failure = Failure{false, w.error().message};
        written.notify_one();
        flush.notify_one();
        return;
      }
      bytes_written += piece.size;
      written_sizes[write_count % BUFFERS] = piece.size;
      ++write_count;
      room.notify_one();
      written.notify_one();
      if (bytes_written - bytes_flushed >= flushing.window) flush.notify_one();
    }
  }

  void sync_loop() {
    for (;;) {
      std::unique_lock lock(mutex);
      flush.wait(lock, [&] { return stopping || write_failure || bytes_written - bytes_flushed >= flushing.window; });
      if (stopping || write_failure) return;
      const std::uint64_t target = bytes_written;
      syncing = true;
      lock.unlock();
      const bool ok = ::fdatasync(disk_fd) == 0;
      const int err = errno;
      lock.lock();
      syncing = false;
      if (!ok) write_failure = Failure{false, text::os_error(err)};
      else bytes_flushed = target;
      work.notify_one();
      written.notify_one();
      if (!ok) return;
    }
  }
};

ImageCopy::ImageCopy(int image_fd, OpenedDisk& disk) : ImageCopy(image_fd, disk, Flushing{WINDOW, UNSYNCED_MAX}) {}

ImageCopy::ImageCopy(int image_fd, OpenedDisk& disk, Flushing flushing) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.flushing = flushing;
  s.image_fd = image_fd;
  s.disk_fd = disk.fd.get();
  s.direct = disk.direct;
  s.align = s.direct ? direct_alignment(s.disk_fd) : 4096;
  const std::size_t bytes = (PIECE + s.align - 1) / s.align * s.align;
  for (auto& buffer : s.buffers) {
    buffer.data.reset(static_cast<char*>(std::aligned_alloc(s.align, bytes)));
    if (!buffer.data) std::abort();
  }
  s.reader = std::thread([&s] { s.read_loop(); });
  s.writer = std::thread([&s] { s.write_loop(); });
  s.syncer = std::thread([&s] { s.sync_loop(); });
}

ImageCopy::~ImageCopy() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->room.notify_all();
  state_->work.notify_all();
  state_->flush.notify_all();
  state_->reader.join();
  state_->writer.join();
  state_->syncer.join();
}

std::expected<std::size_t, ImageCopy::Failure> ImageCopy::next_written() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  ++s.asked;
  s.work.notify_one();
  s.written.wait(lock, [&] { return s.write_failure || s.write_ended || s.write_count > s.taken; });
  if (s.write_count > s.taken) return s.written_sizes[s.taken++ % BUFFERS];
  if (s.write_failure) return std::unexpected(*s.write_failure);
  if (s.read_failure) return std::unexpected(*s.read_failure);
  return std::size_t{0};
}

Result<void> ImageCopy::finish() {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.written.wait(lock, [&] { return !s.syncing; });
    s.stopping = true;
    s.flush.notify_all();
    if (s.write_failure) return fail(s.write_failure->message);
  }
  if (::fsync(s.disk_fd) != 0) return fail(text::os_error(errno));
  std::lock_guard lock(s.mutex);
  s.bytes_flushed = s.bytes_written;
  return {};
}

bool ImageCopy::direct() const { return state_->direct; }

std::uint64_t ImageCopy::flushed() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes_flushed;
}

}  // namespace maelo::platform
