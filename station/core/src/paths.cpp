#include "paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

#include "flash_client/text.hpp"

namespace station {
namespace {

std::filesystem::path base_dir(const char* variable, const std::filesystem::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return fallback;
}

// As the kernel allows in one path.
constexpr int MAX_LINKS = 40;
// A name that changes kind under the walk again and again is given up on.
constexpr int MAX_RETRIES = 100;

// Walks to `dir` one name at a time from descriptors, so what is checked is what is
// used: a link is looked at before it is followed, a folder after it is opened.
class DirWalk {
 public:
  DirWalk(const std::filesystem::path& dir, DirCreation how) : dir_(dir), create_(how == DirCreation::create) {}

  // True when the walk ended in a refusal rather than a failure of the file system.
  bool was_refused() const { return refused_; }

  maelo::Result<maelo::UniqueFd> run() {
    if (auto started = start(dir_.is_absolute()); !started) return std::unexpected(started.error());
    pending_ = names_of(dir_);
    int retries = 0;
    while (!pending_.empty()) {
      std::string name = std::move(pending_.front());
      pending_.pop_front();
      struct stat st {};
      if (::fstatat(cur_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        if (!create_) return maelo::UniqueFd();
        // The folder it is made in passed its checks on the way in: it is ours or root's.
        if (::mkdirat(cur_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
        if (++retries > MAX_RETRIES) return os_failure(EAGAIN);
        pending_.push_front(std::move(name));  // look at what is there now, whoever made it
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        if (!trusted(st.st_uid))
          return refused(fmt::format("it is reached through {}, a link of another user (uid {})",
                                     maelo::text::quoted((walked_ / name).string()), st.st_uid));
        if (++links_ > MAX_LINKS) return os_failure(ELOOP);
        auto target = read_link(name);
        if (!target) return std::unexpected(target.error());
        const std::filesystem::path to(*target);
        const auto parts = names_of(to);
        pending_.insert(pending_.begin(), parts.begin(), parts.end());
        if (to.is_absolute()) {
          if (auto restarted = start(true); !restarted) return std::unexpected(restarted.error());
        } else if (pending_.empty()) {
          return finish_current();
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
      maelo::UniqueFd next(::openat(cur_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        // Changed into a link or a file since it was looked at: look again.
        if ((errno == ELOOP || errno == ENOTDIR || errno == ENOENT) && ++retries <= MAX_RETRIES) {
          pending_.push_front(std::move(name));
          continue;
        }
        return os_failure(errno);
      }
      cur_ = std::move(next);
      walked_ = name == ".." ? walked_.parent_path() : walked_ / name;
      if (pending_.empty()) return finish_current();
      if (auto ok = check_passed_through(); !ok) return std::unexpected(ok.error());
    }
    return finish_current();
  }

 private:
  // The names to walk through, without the empty and "." ones that lead nowhere.
  static std::deque<std::string> names_of(const std::filesystem::path& path) {
    std::deque<std::string> names;
    for (const auto& part : path.relative_path())
      if (!part.empty() && part != ".") names.push_back(part.string());
    return names;
  }

  maelo::Result<void> start(bool absolute) {
    cur_.reset(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur_) return os_failure(errno);
    std::error_code ec;
    walked_ = absolute ? std::filesystem::path("/") : std::filesystem::current_path(ec);
    return check_passed_through();
  }

  // Root is trusted as the system itself; anyone else could rename or replace what lies below.
  bool trusted(uid_t uid) const { return uid == me_ || uid == 0; }

  // A folder on the way to the station's own: its owner, or any user where everyone
  // may write in it (and the sticky bit does not keep them to their own names),
  // could put another folder in place of the station's.
  maelo::Result<void> check_passed_through() {
    struct stat st {};
    if (::fstat(cur_.get(), &st) != 0) return os_failure(errno);
    if (!trusted(st.st_uid))
      return refused(fmt::format("it lies in {}, a folder of another user (uid {})",
                                 maelo::text::quoted(walked_.string()), st.st_uid));
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
      return refused(fmt::format("it lies in {}, which every user may change", maelo::text::quoted(walked_.string())));
    return {};
  }

  // The station's folder itself: the operator's, and closed to everyone else once
  // the station makes its folders.
  maelo::Result<maelo::UniqueFd> finish_current() {
    struct stat st {};
    if (::fstat(cur_.get(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
    if (st.st_uid != me_) return refused(fmt::format("it belongs to another user (uid {})", st.st_uid));
    if (create_ && (st.st_mode & 077) != 0) {
      // The descriptor names this very folder; a path could by now name another.
      const std::string self = fmt::format("/proc/self/fd/{}", cur_.get());
      if (::chmod(self.c_str(), st.st_mode & 07700) != 0) return os_failure(errno);
    }
    return std::move(cur_);
  }

  maelo::Result<std::string> read_link(const std::string& name) {
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(cur_.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return os_failure(errno);
    if (static_cast<std::size_t>(n) == target.size()) return os_failure(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  std::unexpected<maelo::Error> refused(std::string why) {
    refused_ = true;
    return maelo::fail(fmt::format("Refused the folder {}: {}", maelo::text::quoted(dir_.string()), why));
  }
  static std::unexpected<maelo::Error> os_failure(int err) { return maelo::fail(maelo::text::os_error_message(err)); }

  const std::filesystem::path& dir_;
  const bool create_;
  const uid_t me_ = ::geteuid();
  maelo::UniqueFd cur_;
  std::filesystem::path walked_;  // where `cur_` is, for the messages
  std::deque<std::string> pending_;
  int links_ = 0;
  bool refused_ = false;
};

}  // namespace

maelo::Result<StationPaths> StationPaths::from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return maelo::fail("could not determine the home directory");
  std::filesystem::path h = home;
  std::string id(APP_IDENTIFIER);
  StationPaths p;
  p.data = base_dir("XDG_DATA_HOME", h / ".local/share") / id;
  p.config = base_dir("XDG_CONFIG_HOME", h / ".config") / id;
  p.cache = base_dir("XDG_CACHE_HOME", h / ".cache") / id;
  p.log = p.data / "logs";
  return p;
}

StationPaths StationPaths::under(const std::filesystem::path& root) {
  StationPaths p;
  p.data = root / "data";
  p.config = root / "config";
  p.cache = root / "cache";
  p.log = root / "data/logs";
  return p;
}

maelo::Result<maelo::UniqueFd> open_station_dir(const std::filesystem::path& dir, DirCreation how) {
  DirWalk walk(dir, how);
  auto opened = walk.run();
  if (!opened && how == DirCreation::look_only && !walk.was_refused()) return maelo::UniqueFd();
  return opened;
}

maelo::Result<void> make_private_dir(const std::filesystem::path& dir) {
  auto opened = open_station_dir(dir, DirCreation::create);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace station
