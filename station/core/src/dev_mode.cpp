/*
 * Reads the MAELO_DEV switch once per process, so changing the variable later has no effect.
 */
#include "dev_mode.hpp"

#include <cstdlib>
#include <string>

#include "flash_client/text.hpp"

namespace station {

bool dev_mode_from_value(std::optional<std::string_view> value) {
  if (!value || !maelo::text::is_valid_utf8(*value)) return false;
  std::string v(maelo::text::trim_unicode_space(*value));
  // Only ASCII letters are folded, which is enough for the accepted words: " TRUE " is trimmed and
  // becomes "true".
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool dev_mode() {
  static const bool flag = [] {
    const char* v = std::getenv("MAELO_DEV");
    return dev_mode_from_value(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return flag;
}

}  // namespace station
