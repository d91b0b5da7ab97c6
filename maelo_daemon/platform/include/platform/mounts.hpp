#pragma once
// Reading the mount tables (/proc/mounts, /proc/self/mountinfo) and the swap
// list (/proc/swaps).
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace maelo::platform {

// The mount source (first field) of every line, in the order of the lines;
// lines without any field are skipped. Sources are returned as written.
std::vector<std::string> mount_sources(std::string_view mounts_text);

// "MAJOR:MINOR" of every mounted device: the third field of each mountinfo line.
std::set<std::string> mounted_device_numbers(std::string_view mountinfo_text);

// The file (first field) of every active swap area; the header line is skipped.
std::vector<std::string> swap_files(std::string_view swaps_text);

}  // namespace maelo::platform
