#pragma once
// Recursive inotify watch of a directory tree, read on a thread of its own.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "flash_client/result.hpp"

namespace maelo::platform {

enum class FsEventKind { create, remove, other };

struct FsEvent {
  FsEventKind kind = FsEventKind::other;
  std::vector<std::filesystem::path> paths;
};

class TreeWatcher {
 public:
  // Watches `root` and every directory below it, also those created later.
  // `on_event` runs on the watcher's thread and may block (it then holds up
  // reading); `on_end` runs there once when the thread ends on its own.
  static Result<std::unique_ptr<TreeWatcher>> start(std::filesystem::path root,
                                                    std::function<void(FsEvent)> on_event,
                                                    std::function<void()> on_end);
  // Ends the thread. A callback blocked at that moment must be released first
  // by its owner (for example by closing the queue it feeds).
  ~TreeWatcher();

  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

 private:
  struct Impl;
  explicit TreeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace maelo::platform
