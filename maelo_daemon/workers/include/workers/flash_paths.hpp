#pragma once
// What the board flash run, its fuse burn and its error rules share: where the
// packages are, and the per-device outcome of a run.
#include <filesystem>
#include <map>
#include <string>

namespace maelo {

// Where the worker finds the board packages and fuse-burn bundles. The shipped
// daemon uses the defaults; tests point them at fixture trees.
struct FlasherPaths {
  std::filesystem::path root = "/opt/maelo";
  // Set in the environment of every child of the run (for example PATH).
  std::map<std::string, std::string> tool_env;
};

struct DeviceFlashResult {
  bool success = false;
  std::string log_tail;  // held only when success is false
};
using FlashResults = std::map<std::string, DeviceFlashResult>;

}  // namespace maelo
