#include "platform/block_device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "flash_client/text.hpp"

namespace maelo::platform {

namespace {
}  // namespace

Result<FileIdentity> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(text::os_error(errno));
  return FileIdentity{st.st_dev, st.st_ino};
}

Result<OpenedImage> open_checked_image(const std::string& path, FileIdentity expected) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(text::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(text::os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_dev != expected.dev || st.st_ino != expected.ino) return fail("the file changed after it was checked");
  // Regular files never block; clearing the flag keeps reads ordinary.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return OpenedImage{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<UniqueFd> open_disk_exclusive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
  if (!fd) return fail(text::os_error(errno));
  return fd;
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(text::os_error(errno));
  }
}

Result<void> write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(text::os_error(errno));
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> sync_all(int fd) {
  if (::fsync(fd) != 0) return fail(text::os_error(errno));
  return {};
}

Result<void> WritebackLimiter::written_up_to(int fd, std::uint64_t written) {
  while (written - started_ >= WINDOW) {
    if (::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(WINDOW), SYNC_FILE_RANGE_WRITE) != 0)
      return fail(text::os_error(errno));
    started_ += WINDOW;
    // Wait only for windows older than the ones in flight, so the disk always
    // has queued work while the copy goes on.
    if (started_ >= (IN_FLIGHT + 1) * WINDOW) {
      std::uint64_t begin = waited_;
      std::uint64_t end = started_ - IN_FLIGHT * WINDOW;
      if (end > begin &&
          ::sync_file_range(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return fail(text::os_error(errno));
      waited_ = end;
    }
  }
  return {};
}

}  // namespace maelo::platform
