/*
 * Watches a directory tree with inotify and reports each change to on_event from a thread of its
 * own. start() sets the watches and then starts the thread, which runs loop() and adds directories
 * that appear later. The destructor wakes the thread through stop_fd and joins it, so a watcher
 * must not be destroyed from its own callbacks. on_end is called only when the loop ends by
 * itself.
 */
#include "platform/tree_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

#include "flash_client/text.hpp"
#include "platform/process.hpp"

namespace maelo::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::uint32_t WATCH_MASK =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF;
}

struct TreeWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  // Watch descriptor to directory path. start() fills it before the thread exists; afterwards only
  // the thread touches it, so it needs no lock.
  std::map<int, fs::path> watches;
  std::function<void(FsEvent)> on_event;
  std::function<void()> on_end;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
      // The join comes before the closes, as the thread still polls both descriptors until it
      // returns.
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  int add_watch(const fs::path& dir) {
    int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), WATCH_MASK | IN_ONLYDIR);
    // inotify returns the same descriptor for a directory it already watches, so this also
    // replaces an outdated path.
    if (wd >= 0) watches[wd] = dir;
    return wd;
  }

  // Directories below a watched one; one that vanishes meanwhile is simply not watched.
  void add_subtree(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec) && !it->is_symlink(tec)) add_watch(it->path());
    }
  }

  void loop() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the inotify descriptor, so a stop takes effect even while events keep
      // coming.
      if (fds[1].revents) return;  // asked to end: no on_end
      if (!(fds[0].revents & POLLIN)) break;
      ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in length: ev->len counts the name with its padding and is 0 when the event
        // concerns the watched directory itself.
        p += sizeof(inotify_event) + ev->len;
        // The kernel has dropped this watch, for example because the directory was deleted; the
        // entry goes and nothing is reported.
        if (ev->mask & IN_IGNORED) {
          watches.erase(ev->wd);
          continue;
        }
        FsEvent out;
        // An event without a known watch, such as a queue overflow with descriptor -1, is still
        // reported, with no paths.
        auto it = watches.find(ev->wd);
        if (it != watches.end()) out.paths.push_back(ev->len ? it->second / ev->name : it->second);
        if (ev->mask & IN_CREATE) {
          out.kind = FsEventKind::create;
          // The new directory is watched before it is scanned: a subdirectory made in between is
          // then found by the scan or by an event.
          if ((ev->mask & IN_ISDIR) && !out.paths.empty() && add_watch(out.paths[0]) >= 0) add_subtree(out.paths[0]);
        } else if (ev->mask & IN_DELETE) {
          out.kind = FsEventKind::remove;
        } else {
          out.kind = FsEventKind::other;
          // A directory moved within the tree keeps its watches, since inotify follows the inode;
          // adding them again puts the new paths into the map.
          if ((ev->mask & IN_MOVED_TO) && (ev->mask & IN_ISDIR) && !out.paths.empty() &&
              add_watch(out.paths[0]) >= 0)
            add_subtree(out.paths[0]);
        }
        on_event(std::move(out));
      }
    }
    if (on_end) on_end();
  }
};

TreeWatcher::TreeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TreeWatcher::~TreeWatcher() = default;

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::start(fs::path root, std::function<void(FsEvent)> on_event,
                                                        std::function<void()> on_end) {
  auto impl = std::make_unique<Impl>();
  impl->on_event = std::move(on_event);
  impl->on_end = std::move(on_end);
  impl->inotify_fd = ::inotify_init1(IN_CLOEXEC);
  if (impl->inotify_fd < 0) return fail(text::os_error(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return fail(text::os_error(errno));
  if (impl->add_watch(root) < 0) return fail(text::os_error(errno));
  impl->add_subtree(root);
  // The Impl keeps its address when its unique_ptr moves into the TreeWatcher, so the thread's
  // pointer stays valid until the destructor has joined it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<TreeWatcher>(new TreeWatcher(std::move(impl)));
}

}  // namespace maelo::platform
