#include "platform/caller_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "flash_client/text.hpp"

namespace maelo::platform {

namespace {

// Opening a path on a file system that never answers (a FUSE mount of the
// caller's own) must not hold the job, nor the caller's place, for good; the
// helper is then killed, which ends even such a wait.
constexpr auto HELPER_TIME_LIMIT = std::chrono::seconds(30);
// A helper's answer when the name no longer names the checked file.
constexpr int NAMES_ANOTHER_FILE = -1;
constexpr int MAX_FDS = 3;
// The helper's channel, in the place of standard input, and the descriptor
// its work is given, in that of standard output: all it keeps (it writes
// nothing to the daemon's streams either).
constexpr int HELPER_CHANNEL_FD = 0;
constexpr int HELPER_KEPT_FD = 1;

// What a helper sends back beside its descriptors.
struct HelperReply {
  int error = 0;        // errno of the step that failed (or NAMES_ANOTHER_FILE); 0: done
  int read_error = 0;   // opening: why the regular file could not be opened for reading
  bool has_dir = false;       // opening: the directory's descriptor follows the file's
  bool has_readable = false;  // opening: the descriptor opened for reading comes last
};

struct HelperResult {
  HelperReply reply;
  std::array<UniqueFd, MAX_FDS> fds;
  int count = 0;
};

// --- The helper process, between fork and _exit: system calls only, no
// allocation and no lock, since another thread of the daemon may have held
// one when it forked.

void send_reply(int sock, const HelperReply& reply, const int* fds, int count) {
  struct iovec iov {};
  iov.iov_base = const_cast<HelperReply*>(&reply);
  iov.iov_len = sizeof reply;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
    auto* out = reinterpret_cast<int*>(CMSG_DATA(c));
    for (int i = 0; i < count; ++i) out[i] = fds[i];
  }
  ::syscall(SYS_sendmsg, sock, &msg, MSG_NOSIGNAL);
}

// Every id of the caller, groups first while the helper may still set them.
// The raw calls act on this one thread, which is all the helper has.
int become(const Caller& caller) {
  const gid_t primary = caller.groups.front();
  if (::syscall(SYS_setgroups, caller.groups.size(), caller.groups.data()) != 0) return errno;
  if (::syscall(SYS_setresgid, primary, primary, primary) != 0) return errno;
  if (::syscall(SYS_setresuid, caller.uid, caller.uid, caller.uid) != 0) return errno;
  // Cleared by the change of ids, so set after it: the helper ends with the daemon.
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  return 0;
}

long open_no_magic(int dir, const char* path, std::uint64_t flags) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// "/proc/self/fd/N" without formatting functions.
void fd_entry(int fd, char (&out)[32]) {
  static constexpr char PREFIX[] = "/proc/self/fd/";
  std::size_t n = 0;
  for (; PREFIX[n]; ++n) out[n] = PREFIX[n];
  char digits[12];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  while (d > 0) out[n++] = digits[--d];
  out[n] = '\0';
}

// --- The daemon's side.

std::string helper_failure(std::string_view why) { return fmt::format("the caller's helper failed: {}", why); }

// Runs `work(socket, kept)` in a child process that holds only the caller's
// ids, the socket and, as `kept`, its copy of `keep` (-1: none); the work
// sends one reply. Waits for the reply and the child's end.
template <class Work>
Result<HelperResult> as_caller(const Caller& caller, const Work& work, int keep = -1) {
  if (caller.groups.empty()) return fail(helper_failure("the caller has no group"));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return fail(helper_failure(text::os_error(errno)));
  UniqueFd ours(sv[0]);
  UniqueFd theirs(sv[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(helper_failure(text::os_error(errno)));
  if (pid == 0) {
    // The fork copied every descriptor of the daemon that was open at that
    // instant (its bus socket, its logs, another job's image and disk), and
    // the helper never execs: all but its channel (and the one descriptor
    // its work is given) go before it turns into the caller, so none of them
    // lives on in a process of the caller's.
    int channel = theirs.get();
    int kept = keep;
    // Both out of the way of the places they go to first.
    if (channel <= HELPER_KEPT_FD) channel = ::fcntl(channel, F_DUPFD, HELPER_KEPT_FD + 1);
    if (kept >= 0 && kept <= HELPER_KEPT_FD) kept = ::fcntl(kept, F_DUPFD, HELPER_KEPT_FD + 1);
    if (channel < 0 || ::dup2(channel, HELPER_CHANNEL_FD) < 0) ::_exit(1);
    channel = HELPER_CHANNEL_FD;
    if (kept >= 0) {
      if (::dup2(kept, HELPER_KEPT_FD) < 0) ::_exit(1);
      kept = HELPER_KEPT_FD;
    }
    if (::syscall(SYS_close_range, kept >= 0 ? HELPER_KEPT_FD + 1 : HELPER_CHANNEL_FD + 1, ~0U, 0) != 0) ::_exit(1);
    if (const int err = become(caller); err != 0) {
      HelperReply reply;
      reply.error = err;
      send_reply(channel, reply, nullptr, 0);
      ::_exit(1);
    }
    work(channel, kept);
    ::_exit(0);
  }
  theirs.reset();

  HelperResult result;
  std::string failure;
  struct pollfd p = {ours.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + HELPER_TIME_LIMIT;
  int ready = 0;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready == 0) {
    ::kill(pid, SIGKILL);
    failure = fmt::format("no answer within {} s", HELPER_TIME_LIMIT.count());
  } else if (ready < 0) {
    ::kill(pid, SIGKILL);
    failure = text::os_error(errno);
  } else {
    struct iovec iov {};
    iov.iov_base = &result.reply;
    iov.iov_len = sizeof result.reply;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* in = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < count; ++i) {
        if (result.count < MAX_FDS) result.fds[static_cast<std::size_t>(result.count++)].reset(in[i]);
        else ::close(in[i]);
      }
    }
    if (n < 0) failure = text::os_error(errno);
    else if (n != static_cast<ssize_t>(sizeof result.reply)) failure = "it ended without an answer";
    else if (msg.msg_flags & MSG_CTRUNC) failure = "its answer was cut";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failure.empty()) return fail(helper_failure(failure));
  return result;
}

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

std::expected<CheckedFile, CallerPathError> open_caller_path(const std::string& path, const PathRule& rule,
                                                             const Caller& caller) {
  if (text::contains_nul(path)) return std::unexpected(CallerPathError{false, "path holds a NUL byte", {}});
  CheckedFile file;
  const auto slash = path.rfind('/');
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string dir;
  if (file.name.empty() || file.name == "." || file.name == "..") {
    // A directory itself: nothing to delete it from later.
    file.name.clear();
  } else {
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }

  auto opened = as_caller(caller, [&](int sock, int) {
    HelperReply reply;
    long dir_fd = -1;
    long fd = -1;
    if (file.name.empty()) {
      fd = open_no_magic(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW);
    } else if ((dir_fd = open_no_magic(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY)) >= 0) {
      fd = open_no_magic(static_cast<int>(dir_fd), file.name.c_str(), O_PATH | O_NOFOLLOW);
    }
    if (fd < 0) {
      reply.error = errno;
      send_reply(sock, reply, nullptr, 0);
      return;
    }
    int fds[MAX_FDS];
    int count = 0;
    fds[count++] = static_cast<int>(fd);
    if (dir_fd >= 0) {
      fds[count++] = static_cast<int>(dir_fd);
      reply.has_dir = true;
    }
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode)) {
      // Through the descriptor's own entry: the inode that was opened, with
      // the kernel's check of the caller's right to read it.
      char entry[32];
      fd_entry(static_cast<int>(fd), entry);
      // Without waiting: a lease the file's owner holds on it, which an
      // opening for reading would wait to break (45 s by default, renewable),
      // refuses it at once instead.
      const int readable = ::open(entry, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (readable >= 0) {
        fds[count++] = readable;
        reply.has_readable = true;
      } else {
        reply.read_error = errno;
      }
    }
    send_reply(sock, reply, fds, count);
  });
  if (!opened) return std::unexpected(CallerPathError{false, opened.error().message, {}});
  if (opened->reply.error != 0) return unopened(opened->reply.error);
  const int expected = 1 + (opened->reply.has_dir ? 1 : 0) + (opened->reply.has_readable ? 1 : 0);
  if (opened->count != expected) return std::unexpected(CallerPathError{false, helper_failure("descriptors missing"), {}});
  file.fd = std::move(opened->fds[0]);
  if (opened->reply.has_dir) file.dir = std::move(opened->fds[1]);
  if (opened->reply.has_readable) {
    file.readable = std::move(opened->fds[static_cast<std::size_t>(expected - 1)]);
    // Opened without waiting; read with the file's own pace.
    const int flags = ::fcntl(file.readable.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.readable.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unopened(errno);
  }
  file.read_error = opened->reply.read_error;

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

Result<CheckedFile> duplicate(const CheckedFile& file) {
  CheckedFile copy;
  for (auto [from, to] : {std::pair{&file.fd, &copy.fd}, {&file.dir, &copy.dir}, {&file.readable, &copy.readable}}) {
    if (!*from) continue;
    *to = UniqueFd(::fcntl(from->get(), F_DUPFD_CLOEXEC, 0));
    if (!*to) return fail(text::os_error(errno));
  }
  copy.read_error = file.read_error;
  copy.name = file.name;
  copy.path = file.path;
  copy.st = file.st;
  return copy;
}

Result<UniqueFd> open_for_reading(const CheckedFile& file) {
  if (!S_ISREG(file.st.st_mode)) return fail("not a regular file");
  if (!file.readable && file.read_error == EWOULDBLOCK)
    return fail("another process holds a lease on the file, so it cannot be read now (" + text::os_error(EWOULDBLOCK) + ")");
  if (!file.readable) return fail(text::os_error(file.read_error != 0 ? file.read_error : EBADF));
  UniqueFd fd(::fcntl(file.readable.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return fail(text::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(text::os_error(errno));
  if (st.st_dev != file.st.st_dev || st.st_ino != file.st.st_ino) return fail("the file changed after it was checked");
  return fd;
}

Result<void> remove_checked(const CheckedFile& file, const Caller& caller) {
  if (!file.dir) return fail("it is no file in a directory");
  auto removed = as_caller(
      caller,
      [&](int sock, int dir) {
        HelperReply reply;
        struct stat st {};
        if (::fstatat(dir, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) reply.error = errno;
        else if (st.st_dev != file.st.st_dev || st.st_ino != file.st.st_ino) reply.error = NAMES_ANOTHER_FILE;
        else if (::unlinkat(dir, file.name.c_str(), 0) != 0) reply.error = errno;
        send_reply(sock, reply, nullptr, 0);
      },
      file.dir.get());
  if (!removed) return std::unexpected(removed.error());
  if (removed->reply.error == NAMES_ANOTHER_FILE) return fail("its name now names another file");
  if (removed->reply.error != 0) return fail(text::os_error(removed->reply.error));
  return {};
}

}  // namespace maelo::platform
