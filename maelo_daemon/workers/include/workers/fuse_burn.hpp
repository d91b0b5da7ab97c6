#pragma once
// Fuse burn of an encrypted board package, run before its mass flash.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "workers/flash_paths.hpp"

namespace maelo {

std::filesystem::path fuseburn_dir(const FlasherPaths& paths, const std::string& device_type);

// Nothing on success, else the failure text the run logs and adds to the failed devices' actions.
boost::asio::awaitable<std::optional<std::string>> run_fuseburn(std::string device_type, FlasherPaths paths);

// The failure text of a tool that did not exit 0: its last non-blank standard-error line.
std::string fuseburn_failure_text(std::string_view stderr_text);

}  // namespace maelo
