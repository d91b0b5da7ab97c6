#pragma once
// Root file operations on a path that a caller names. The file is opened
// first, without following a final link, and the caller's rule is applied to
// the path the kernel gives the opened file; the descriptor is kept, so the
// file that passed the rule is the one later read, copied or deleted, however
// the directories on the way are renamed or linked meanwhile.
#include <sys/stat.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "flash_client/files.hpp"
#include "flash_client/result.hpp"

namespace maelo::platform {

struct CheckedFile {
  UniqueFd fd;       // O_PATH: the file itself, not opened for reading or writing
  UniqueFd dir;      // O_PATH: the directory that held it; empty when the path ended in "/", "." or ".."
  std::string name;  // its name in `dir`
  std::string path;  // the opened file's own absolute path, as the rule saw it
  struct stat st {};  // its status when it was opened
};

struct CallerPathError {
  // True: the file was opened, but the rule refused `path`. False: the path
  // could not be opened, and `message` says why (a final link fails like an
  // opening without following it: "Too many levels of symbolic links").
  bool rejected = false;
  std::string message;
  std::string path;
};

using PathRule = std::function<bool(std::string_view resolved)>;

// Opens `path` (a relative one from the working directory) and accepts it
// when `rule` holds for the opened file's own path. Links in the directories
// on the way are followed; the rule then sees where they led.
std::expected<CheckedFile, CallerPathError> open_caller_path(const std::string& path, const PathRule& rule);

// The checked file opened for reading through its own descriptor, never by
// its name again. Anything but a regular file is refused before it is
// opened ("not a regular file"), so a FIFO or a device is never opened.
Result<UniqueFd> open_for_reading(const CheckedFile& file);

// Deletes the checked file by its name in the directory that held it, and
// only while that name still names the same file (device and inode, the name
// itself not followed). Otherwise nothing is deleted and the error says why.
Result<void> remove_checked(const CheckedFile& file);

}  // namespace maelo::platform
