#include "workers/flash_errors.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/regex.hpp"

namespace maelo {

namespace {

struct Rule {
  const char* pattern;
  const char* title;
  const char* action;
};

// Tried in this order; the first match decides.
constexpr std::array<Rule, 9> FLASH_ERROR_RULES{{
    {"(?i)no.*tegra.*device.*found|no device found in recovery mode", "Device not found in recovery mode",
     "Hold the recovery button while powering on. Check USB cable and port."},
    {"(?i)error:\\s*return value\\s+(\\d+)", "tegrarcm USB handshake failed",
     "Check USB cable integrity and try a different port."},
    {"(?i)timeout.*waiting.*device|ERROR:.*timeout", "Device enumeration timed out",
     "Try a powered USB hub or shorter cable. Unplug other USB devices from the host."},
    {"(?i)failed to get device|failed to open device", "Could not open USB device handle",
     "Ensure the daemon is running as root or has udev rules for Tegra USB IDs (0955:*)."},
    {"(?i)no such file or directory.*\\.img|cannot find.*\\.img", "Missing partition image file",
     "Verify the device type matches the build in /opt/maelo."},
    {"(?i)bct.*not found|failed to read.*bct|bct.*error", "Boot Configuration Table (BCT) error",
     "Check that the correct device type is selected \u2014 BCT files are board-specific."},
    {"(?i)failed to download|download.*failed", "Failed to transfer firmware to device over USB",
     "USB connection may be unstable. Try a different cable or port."},
    {"(?i)permission denied", "Permission denied",
     "Run the flash daemon with appropriate privileges or check udev rules."},
    {"(?i)network.*usb0.*failed|cannot.*usb0", "USB network interface (usb0) failed to come up",
     "The device may not have booted the initrd correctly. Check the initrdlog for the device."},
}};

// A rule whose alternatives are literal pieces joined by ".*" is matched in a
// form that cannot backtrack: tried only at line starts, each piece is the
// earliest one after the previous, held atomically. "." never crosses a line
// feed, and a line holds such a chain exactly when the earliest-first search
// finds it, so the verdict is the rule's own; but the time stays linear in the
// log's length, where the plain pattern can take seconds on one long line of
// carriage-return progress output, or give up at the match limit and miss.
std::optional<std::string> linear_form(std::string_view pattern) {
  constexpr std::string_view caseless = "(?i)";
  if (!pattern.starts_with(caseless)) return std::nullopt;
  std::string_view body = pattern.substr(caseless.size());
  std::string out = "(?i)(?m)^(?:";
  std::size_t alt_start = 0;
  for (;;) {
    auto bar = body.find('|', alt_start);
    std::string_view alt = body.substr(alt_start, bar == std::string_view::npos ? std::string_view::npos : bar - alt_start);
    std::size_t piece_start = 0;
    for (;;) {
      auto gap = alt.find(".*", piece_start);
      std::string_view piece =
          alt.substr(piece_start, gap == std::string_view::npos ? std::string_view::npos : gap - piece_start);
      if (piece.empty()) return std::nullopt;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '\\') {
          if (i + 1 >= piece.size() || piece[i + 1] != '.') return std::nullopt;
          ++i;
        } else if (std::string_view("()[]{}*+?^$.").find(c) != std::string_view::npos) {
          return std::nullopt;
        }
      }
      out += "(?>.*?";
      out += piece;
      out += ')';
      if (gap == std::string_view::npos) break;
      piece_start = gap + 2;
    }
    if (bar == std::string_view::npos) break;
    out += '|';
    alt_start = bar + 1;
  }
  out += ')';
  return out;
}

// The library's default match limit counts steps, not backtracking: one long
// line already exceeds it and a rule would be missed. Every rule here is
// matched in linear time, so no limit is needed. Only a line feed ends a line:
// "." then matches a carriage return, and "\s" still matches the line feed.
// Matching is byte-wise on text that is valid UTF-8 (log tails are decoded
// lossily first).
struct CompiledRules {
  std::vector<platform::Regex> codes;
  CompiledRules() {
    codes.reserve(FLASH_ERROR_RULES.size());
    for (const auto& rule : FLASH_ERROR_RULES) {
      auto linear = linear_form(rule.pattern);
      codes.emplace_back(linear ? std::string_view(*linear) : std::string_view(rule.pattern),
                         platform::RegexOptions{.newline_lf = true,
                                                .jit = true,
                                                .match_limit = UINT32_MAX,
                                                .depth_limit = UINT32_MAX});
    }
  }
};

const CompiledRules& rules() {
  static const CompiledRules compiled;
  return compiled;
}

}  // namespace

ParsedFlashError parse_flash_error(std::string_view log_tail) {
  const auto& compiled = rules();
  for (std::size_t i = 0; i < FLASH_ERROR_RULES.size(); ++i)
    if (compiled.codes[i].search(log_tail))
      return ParsedFlashError{FLASH_ERROR_RULES[i].title, std::string(FLASH_ERROR_RULES[i].action)};
  return ParsedFlashError{"Flash script failed", std::nullopt};
}

std::map<std::string, ParsedFlashError> collect_device_errors(const FlashResults& results,
                                                              const std::optional<std::string>& fuse_burn_outcome) {
  std::map<std::string, ParsedFlashError> errors;
  for (const auto& [device, result] : results) {
    if (result.success) continue;
    auto diagnosis = parse_flash_error(result.log_tail);
    if (fuse_burn_outcome) {
      diagnosis.action = diagnosis.action
                             ? fmt::format("{} Fuse burn also failed: {}", *diagnosis.action, *fuse_burn_outcome)
                             : fmt::format("Fuse burn also failed: {}", *fuse_burn_outcome);
    }
    errors.insert_or_assign(device, std::move(diagnosis));
  }
  return errors;
}

}  // namespace maelo
