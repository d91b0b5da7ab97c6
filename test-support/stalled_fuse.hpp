#pragma once
// A FUSE file system that never answers: mounted straight from /dev/fuse,
// its first request (the kernel's greeting included) is never read, so every
// lookup, read or close inside it waits, as a caller's own FUSE mount open to
// other users can make the daemon wait. The mount's end aborts the connection:
// every waiting call then fails with ENOTCONN. Needs root.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace maelo::test {

class StalledFuse {
 public:
  // Mounts over the existing directory `at`; ok() says whether it worked.
  explicit StalledFuse(std::filesystem::path at) : at_(std::move(at)) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    mounted_ = ::mount("maelo-stalled", at_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~StalledFuse() { end(); }
  StalledFuse(const StalledFuse&) = delete;
  StalledFuse& operator=(const StalledFuse&) = delete;

  bool ok() const { return mounted_; }
  // Aborts the connection and takes the mount away.
  void end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::filesystem::path at_;
  int fd_ = -1;
  bool mounted_ = false;
};

}  // namespace maelo::test
