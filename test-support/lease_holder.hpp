#pragma once
// A process of another user that holds a write lease on a file of its own,
// SIGIO ignored, as a caller can: an opening of the file for reading by
// anyone else then waits for the lease to break (45 s by default) unless it
// asks not to wait. Killed with the object. Needs root.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace maelo::test {

class LeaseHolder {
 public:
  LeaseHolder(const std::filesystem::path& file, uid_t uid) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const std::string path = file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // System calls only: the test's other threads may hold locks.
      ::close(ready[0]);
      const gid_t gid = uid;
      char ok = 0;
      if (::setgroups(1, &gid) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
        ::signal(SIGIO, SIG_IGN);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ok = 1;
      }
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace maelo::test
