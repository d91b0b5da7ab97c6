/*
 * Picks one column out of each line of whitespace-separated tables that the caller has already
 * read into memory: mount sources, device numbers and swap files. Fields are copied as written, so
 * an escape such as \040 is not decoded.
 */
#include "platform/mounts.hpp"

#include <utility>

#include "flash_client/text.hpp"

namespace maelo::platform {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Calls `each` with every line of `text`, without its line feed.
template <class F>
void for_each_line(std::string_view text, F each) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    each(text.substr(0, nl));
    // Text without a final line feed still yields its last line; a final line feed adds no empty
    // line after it.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
}
}  // namespace

std::vector<std::string> mount_sources(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    // Blank lines give j == i and are skipped; order and duplicates are kept.
    if (j > i) out.emplace_back(line.substr(i, j - i));
  });
  return out;
}

std::set<std::string> mounted_device_numbers(std::string_view text) {
  std::set<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    // mount ID, parent ID, then major:minor.
    std::size_t pos = 0;
    // For "36 35 98:0 /" pos goes 0, 3, 6, and the field starting there is "98:0". Each single
    // space ends a field.
    for (int field = 0; field < 2 && pos != std::string_view::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos == std::string_view::npos) return;
    auto end = line.find(' ', pos);
    // The set folds several mounts of one device into one entry.
    out.emplace(line.substr(pos, end == std::string_view::npos ? end : end - pos));
  });
  return out;
}

std::vector<std::string> swap_files(std::string_view text) {
  std::vector<std::string> out;
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    // True just for the first line, which is dropped whatever it holds.
    if (std::exchange(header, false)) return;
    line = text::trim(line);
    std::string_view file = line.substr(0, line.find_first_of(" \t"));
    if (!file.empty()) out.emplace_back(file);
  });
  return out;
}

}  // namespace maelo::platform
