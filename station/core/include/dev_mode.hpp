#pragma once
// Developer mode, read once at start from MAELO_DEV.
#include <optional>
#include <string_view>

namespace station {

// The rule applied to a value of MAELO_DEV (nullopt when unset): trimmed of
// Unicode white space, ASCII letters lowered, then "1", "on", "yes" or "true".
bool dev_mode_from_value(std::optional<std::string_view> value);

// The flag for this process: MAELO_DEV read at the first call, fixed afterwards.
bool dev_mode();

}  // namespace station
