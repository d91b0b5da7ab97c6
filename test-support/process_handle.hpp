#pragma once
// A hold on one process that a test knows only by its pid (read from a file
// a stand-in wrote, say): a pidfd, taken while the process is known to run.
// A signal through it reaches that process or none: once the process has
// ended, its pid may name anybody's, another test's as well, and a test that
// runs as root could kill it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace maelo::test {

class ProcessHandle {
 public:
  ProcessHandle() = default;
  // Holds `pid` if a process has it now.
  explicit ProcessHandle(pid_t pid) : fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1), pid_(pid) {}
  ProcessHandle(ProcessHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pid_(o.pid_) {}
  ProcessHandle& operator=(ProcessHandle&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(pid_, o.pid_);
    return *this;
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Holds the process with the pid written in `file`, if it still runs as a
  // descendant of this test process: a process the test started, through a
  // daemon it started, say, and not one that took the pid after it ended.
  static ProcessHandle descendant_from_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return {};
    ProcessHandle held(pid);
    // Read once it is held: while the hold can still signal it, the pid is its.
    if (!held.held() || !descends_from_this_process(pid) || !held.signal(0)) return {};
    return held;
  }

  bool held() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  // False when nothing is held or the process has ended.
  bool signal(int sig) const { return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }
  // Whether the process has ended, waiting up to `limit` for it.
  bool ended_within(std::chrono::milliseconds limit) const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  static bool descends_from_this_process(pid_t pid) {
    const pid_t me = ::getpid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) return false;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      if (!(rest >> state >> parent)) return false;
      if (parent == me) return true;
      pid = parent;
    }
    return false;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace maelo::test
