#include "platform/block_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// Reads `size` bytes at `offset` under the watch; an image that ends before them fails.
Result<void> read_all_at(ReadWatch& watch, int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = watch.pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) return fail(text::os_error(errno));
    if (n == 0) return fail("the file ended before its size");
    done += static_cast<std::size_t>(n);
  }
  return {};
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

// One lock guards the state. The writers take it twice a piece (to take one
// and to report it written), a few hundred times a second at most; they
// sleep on it only while the unflushed bound holds them.
struct ImageCopy::State {
  explicit State(std::chrono::steady_clock::duration stall_limit) : watch(stall_limit) {}
  // The copy's own descriptor of the image: a writer left reading after the
  // copy ended never meets the number reused for another file.
  UniqueFd image;
  int image_fd = -1;
  int disk_fd = -1;
  std::uint64_t size = 0;
  Options options;
  std::function<void()> ended;
  std::size_t align = 4096;
  std::size_t buffer_bytes = 0;

  // Cleared once, by the first writer the disk refuses a direct write, under direct_mutex.
  std::atomic<bool> direct = false;
  std::mutex direct_mutex;

  mutable std::mutex mutex;
  std::condition_variable room;   // the writers': the bound moved, or the copy stops
  std::condition_variable flush;  // the syncer's: a window is written
  std::condition_variable done;   // waiters': the end, the failure, or a flush ended
  bool started = false;
  bool stopping = false;
  std::stop_source stop_source;  // stopping, for the writers' hook
  std::uint64_t next_offset = 0;  // where the next piece taken starts
  std::uint64_t written = 0;      // every byte before it is written
  std::map<std::uint64_t, std::uint64_t> written_ahead;  // pieces written past `written`: start -> end
  std::uint64_t flushed = 0;      // bytes the device was asked to keep, and did
  bool syncing = false;
  std::optional<Failure> failure;
  bool ended_told = false;
  std::size_t running = 0;  // writers that have not returned
  std::size_t reading = 0;  // of them, those in a read of the image
  ReadWatch watch;

  std::vector<std::unique_ptr<char, AlignedFree>> buffers;
  std::vector<std::thread> writers;
  std::thread syncer;

  bool over() const { return failure || written == size; }

  // Under the lock: tells `ended` once, after the lock is let go.
  bool take_end_notice() {
    if (ended_told || stopping || !over()) return false;
    ended_told = true;
    return true;
  }

  Result<void> write_piece(const char* data, std::size_t length, std::uint64_t offset) {
    std::size_t direct_part = direct ? length - length % align : 0;
    int err = 0;
    if (direct_part > 0) {
      auto w = write_all_at(disk_fd, data, direct_part, offset, &err);
      if (w && direct_part == length) return {};
      if (!w && err != EINVAL) return w;
      if (!w) direct_part = 0;  // refused: this piece and the rest go through the page cache
    }
    {
      // A write under way keeps the flags it started with, so the switch
      // needs no wait for the other writers.
      std::lock_guard lock(direct_mutex);
      if (direct) {
        if (!set_direct(disk_fd, false)) return fail(text::os_error(errno));
        direct = false;
      }
    }
    return write_all_at(disk_fd, data + direct_part, length - direct_part, offset + direct_part, &err);
  }

  void write_loop(char* buffer) {
    for (;;) {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] {
        return stopping || failure || next_offset >= size ||
               (started && next_offset - flushed < options.unsynced_max);
      });
      if (stopping || failure || next_offset >= size) return;
      const std::uint64_t offset = next_offset;
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - offset));
      next_offset += length;
      const PieceStart start{offset, flushed, stop_source.get_token()};
      lock.unlock();
      if (options.before_piece) options.before_piece(start);
      lock.lock();
      if (stopping || failure) return;
      ++reading;
      lock.unlock();
      auto read = read_all_at(watch, image_fd, buffer, length, offset);
      lock.lock();
      --reading;
      // A read that returns after the copy stopped (it may have waited on
      // the caller's file system for a long time) goes nowhere.
      if (stopping) return;
      lock.unlock();
      std::optional<Failure> failed;
      if (!read)
        failed = Failure{true, read.error().message};
      else if (auto w = write_piece(buffer, length, offset); !w)
        failed = Failure{false, w.error().message};
      lock.lock();
      if (failed) {
        if (!failure) failure = std::move(failed);
      } else if (offset == written) {
        written = offset + length;
        for (auto it = written_ahead.begin(); it != written_ahead.end() && it->first == written;
             it = written_ahead.erase(it))
          written = it->second;
      } else {
        written_ahead.emplace(offset, offset + length);
      }
      const bool tell = take_end_notice();
      if (failure || written == size || written - flushed >= options.window) flush.notify_one();
      if (failure) room.notify_all();
      done.notify_all();
      lock.unlock();
      if (tell && ended) ended();
      if (failed) return;
    }
  }

  void sync_loop() {
    for (;;) {
      std::unique_lock lock(mutex);
      flush.wait(lock, [&] { return stopping || failure || (written < size && written - flushed >= options.window); });
      if (stopping || failure) return;
      const std::uint64_t target = written;
      syncing = true;
      lock.unlock();
      const bool ok = ::fdatasync(disk_fd) == 0;
      const int err = errno;
      lock.lock();
      syncing = false;
      // A failed flush ends the writing too: nothing more goes to that disk.
      if (!ok && !failure) failure = Failure{false, text::os_error(err)};
      else if (ok) flushed = std::max(flushed, target);
      const bool tell = take_end_notice();
      room.notify_all();
      done.notify_all();
      lock.unlock();
      if (tell && ended) ended();
      if (!ok) return;
    }
  }
};

ImageCopy::ImageCopy(int image_fd, std::uint64_t size, OpenedDisk& disk, Options options, std::function<void()> ended)
    : state_(std::make_shared<State>(options.read_stall_limit)) {
  State& s = *state_;
  s.image = UniqueFd(::fcntl(image_fd, F_DUPFD_CLOEXEC, 0));
  // Without a copy of its own (no descriptor left), the image is read through the caller's.
  s.image_fd = s.image ? s.image.get() : image_fd;
  s.disk_fd = disk.fd.get();
  s.size = size;
  s.options = std::move(options);
  s.options.writers = std::max<std::size_t>(1, s.options.writers);
  s.ended = std::move(ended);
  s.direct = disk.direct;
  s.align = disk.direct ? direct_alignment(s.disk_fd) : 4096;
  s.buffer_bytes = (PIECE + s.align - 1) / s.align * s.align;
  // No more writers than pieces: each one's buffer is a piece.
  const std::size_t writers =
      static_cast<std::size_t>(std::min<std::uint64_t>(s.options.writers, (size + PIECE - 1) / PIECE));
  // Buffers in huge pages where the system gives them: a fresh buffer's first
  // read then faults a few pages in, not a thousand.
  constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
  const std::size_t buffer_align = std::max(s.align, HUGE_PAGE);
  const std::size_t buffer_bytes = (s.buffer_bytes + buffer_align - 1) / buffer_align * buffer_align;
  s.buffers.reserve(writers);
  for (std::size_t i = 0; i < writers; ++i) {
    s.buffers.emplace_back(static_cast<char*>(std::aligned_alloc(buffer_align, buffer_bytes)));
    if (!s.buffers.back()) std::abort();
    ::madvise(s.buffers.back().get(), buffer_bytes, MADV_HUGEPAGE);
  }
  s.syncer = std::thread([&s] { s.sync_loop(); });
  s.running = s.buffers.size();
  for (auto& buffer : s.buffers)
    s.writers.emplace_back([state = state_, b = buffer.get()] {
      state->write_loop(b);
      UniqueFd last_reader_closes;
      std::lock_guard lock(state->mutex);
      // The last writer closes the image: closing a file of the caller's
      // file system may wait for it as a read does, and must hold up no
      // thread but the copy's own.
      if (--state->running == 0) last_reader_closes = std::move(state->image);
      state->done.notify_all();
    });
}

ImageCopy::~ImageCopy() {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.stop_source.request_stop();
    s.room.notify_all();
    s.flush.notify_all();
    // Every writer but those still reading the image has returned; no write
    // to the disk is under way or can start.
    s.done.wait(lock, [&] { return s.running == s.reading; });
  }
  for (auto& t : s.writers) t.detach();
  s.syncer.join();
}

void ImageCopy::start() {
  State& s = *state_;
  bool tell = false;
  {
    std::lock_guard lock(s.mutex);
    s.started = true;
    // Nothing to write: the copy has ended as it began.
    tell = s.take_end_notice();
  }
  s.room.notify_all();
  if (tell && s.ended) s.ended();
}

std::optional<ImageCopy::Outcome> ImageCopy::outcome() const {
  std::lock_guard lock(state_->mutex);
  if (state_->failure) return std::unexpected(*state_->failure);
  if (state_->written == state_->size) return Outcome{};
  return std::nullopt;
}

ImageCopy::Outcome ImageCopy::wait() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return s.over(); });
  if (s.failure) return std::unexpected(*s.failure);
  return {};
}

Result<void> ImageCopy::finish() {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.over() && !s.syncing; });
    s.stopping = true;
    s.flush.notify_all();
    s.room.notify_all();
    if (s.failure) return fail(s.failure->message);
  }
  if (::fsync(s.disk_fd) != 0) return fail(text::os_error(errno));
  std::lock_guard lock(s.mutex);
  s.flushed = s.written;
  return {};
}

bool ImageCopy::direct() const { return state_->direct; }

bool ImageCopy::read_stalled() { return state_->watch.stalled(); }

std::string ImageCopy::stall_message(std::string_view image_path) const {
  return state_->watch.stall_message(image_path);
}

std::uint64_t ImageCopy::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

std::uint64_t ImageCopy::flushed() const {
  std::lock_guard lock(state_->mutex);
  return state_->flushed;
}

}  // namespace maelo::platform
