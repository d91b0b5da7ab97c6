#pragma once
// Who sent a command: the user and groups of the bus connection it came on,
// as the bus daemon reported them when the call arrived. The daemon acts on
// a file the command names with these rights, never with its own.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "flash_client/records.hpp"

namespace maelo {

struct Caller {
  uid_t uid;
  std::vector<gid_t> groups;  // every group, primary among them; never empty
  bool operator==(const Caller&) const = default;
};

// A command with its caller; no caller when the credentials could not be read
// (a job that acts on a file the caller names then refuses it).
struct QueuedCommand {
  DaemonCommand command;
  std::optional<Caller> caller;
};

}  // namespace maelo
