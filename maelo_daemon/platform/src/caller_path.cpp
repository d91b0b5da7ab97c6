#include "platform/caller_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include "flash_client/text.hpp"

namespace maelo::platform {

namespace {

std::unexpected<CallerPathError> unopened(int err) {
  return std::unexpected(CallerPathError{false, text::os_error(err), {}});
}

std::string fd_link(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The kernel's name of the file behind `fd`: where it was found, with every
// link on the way resolved, whatever has been renamed since.
std::expected<std::string, int> own_path(int fd) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(fd_link(fd).c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(ENAMETOOLONG);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<CheckedFile, CallerPathError> open_caller_path(const std::string& path, const PathRule& rule) {
  if (text::contains_nul(path)) return std::unexpected(CallerPathError{false, "path holds a NUL byte", {}});
  CheckedFile file;
  const auto slash = path.rfind('/');
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (file.name.empty() || file.name == "." || file.name == "..") {
    // A directory itself: nothing to delete it from later.
    file.name.clear();
    file.fd.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } else {
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    file.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!file.dir) return unopened(errno);
    file.fd.reset(::openat(file.dir.get(), file.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!file.fd) return unopened(errno);
  auto own = own_path(file.fd.get());
  if (!own) return unopened(own.error());
  if (::fstat(file.fd.get(), &file.st) != 0) return unopened(errno);
  if (S_ISLNK(file.st.st_mode)) return unopened(ELOOP);
  // Deleted before its path was read: the kernel's name then ends in " (deleted)".
  if (file.st.st_nlink == 0) return unopened(ENOENT);
  file.path = std::move(*own);
  if (!rule(file.path)) return std::unexpected(CallerPathError{true, {}, file.path});
  return file;
}

Result<UniqueFd> open_for_reading(const CheckedFile& file) {
  if (!S_ISREG(file.st.st_mode)) return fail("not a regular file");
  // Through the descriptor's own entry: the same inode, whatever its name now is.
  UniqueFd fd(::open(fd_link(file.fd.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(text::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(text::os_error(errno));
  if (st.st_dev != file.st.st_dev || st.st_ino != file.st.st_ino) return fail("the file changed after it was checked");
  return fd;
}

Result<void> remove_checked(const CheckedFile& file) {
  if (!file.dir) return fail("it is no file in a directory");
  struct stat st {};
  if (::fstatat(file.dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(text::os_error(errno));
  if (st.st_dev != file.st.st_dev || st.st_ino != file.st.st_ino) return fail("its name now names another file");
  if (::unlinkat(file.dir.get(), file.name.c_str(), 0) != 0) return fail(text::os_error(errno));
  return {};
}

}  // namespace maelo::platform
