#pragma once
// Turns the log tail of a board that did not flash into a short diagnosis
// and a suggested remedy for the operator.
#include <optional>
#include <string>
#include <string_view>

#include "flash_client/records.hpp"
#include "workers/flash_paths.hpp"

namespace maelo {

ParsedFlashError parse_flash_error(std::string_view log_tail);

std::map<std::string, ParsedFlashError> collect_device_errors(const FlashResults& results,
                                                              const std::optional<std::string>& fuse_burn_outcome);

}  // namespace maelo
