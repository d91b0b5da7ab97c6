#pragma once
// Reading the mount table (/proc/mounts).
#include <string>
#include <string_view>
#include <vector>

namespace maelo::platform {

// The mount source (first field) of every line, in the order of the lines;
// lines without any field are skipped. Sources are returned as written.
std::vector<std::string> mount_sources(std::string_view mounts_text);

}  // namespace maelo::platform
