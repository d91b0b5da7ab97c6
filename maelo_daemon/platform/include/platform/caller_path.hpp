#pragma once
// Root file operations on a path that a caller names, done with the caller's
// own rights. A short-lived helper process takes the caller's user and groups
// and opens the file (never following a final link, nor a magic link such as
// "/proc/PID/root", which leads into another process's mount namespace), then
// hands the descriptors back; the caller's rule is applied to the path the
// kernel gives the opened file, and the descriptors are kept, so the file that
// passed the rule is the one later read, copied or deleted, however the
// directories on the way are renamed or linked meanwhile. What the caller
// could not open or delete themselves, the kernel refuses here too.
//
// Each call forks and waits for its helper, and the caller's file system may
// hold it for as long as the helper's limit: call it on a thread of the
// caller's places (runtime/caller_threads), never on the runtime's threads or
// the shared blocking pool.
#include <sys/stat.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "flash_client/files.hpp"
#include "flash_client/result.hpp"
#include "runtime/caller.hpp"

namespace maelo::platform {

struct CheckedFile {
  UniqueFd fd;        // O_PATH: the file itself, not opened for reading or writing
  UniqueFd dir;       // O_PATH: the directory that held it; empty when the path ended in "/", "." or ".."
  UniqueFd readable;  // a regular file opened for reading with the caller's rights; else empty
  int read_error = 0;  // why a regular file could not be opened for reading (an errno value), else 0
  std::string name;   // its name in `dir`
  std::string path;   // the opened file's own absolute path, as the rule saw it
  struct stat st {};  // its status when it was opened
};

struct CallerPathError {
  // True: the file was opened, but the rule refused `path`. False: the path
  // could not be opened, and `message` says why (a final link fails like an
  // opening without following it: "Too many levels of symbolic links"; so does
  // a magic link on the way; what the caller may not reach: "Permission denied").
  bool rejected = false;
  std::string message;
  std::string path;
};

using PathRule = std::function<bool(std::string_view resolved)>;

// Opens `path` (a relative one from the working directory) with the caller's
// rights and accepts it when `rule` holds for the opened file's own path.
// Links in the directories on the way are followed; the rule then sees where
// they led.
std::expected<CheckedFile, CallerPathError> open_caller_path(const std::string& path, const PathRule& rule,
                                                             const Caller& caller);

// A second checked file for the same file: its descriptors duplicated, for
// a thread that may outlive the first one's owner.
Result<CheckedFile> duplicate(const CheckedFile& file);

// The checked file for reading, as the caller opened it. Anything but a
// regular file is refused ("not a regular file"): a FIFO or a device is never
// opened; a file the caller may not read fails with the system's reason.
Result<UniqueFd> open_for_reading(const CheckedFile& file);

// Deletes the checked file by its name in the directory that held it, with
// the caller's rights, and only while that name still names the same file
// (device and inode, the name itself not followed). Otherwise nothing is
// deleted and the error says why.
Result<void> remove_checked(const CheckedFile& file, const Caller& caller);

}  // namespace maelo::platform
