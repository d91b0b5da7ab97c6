#include "workers/flash_errors.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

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

struct CompiledRules {
  std::array<std::unique_ptr<pcre2_code, CodeDeleter>, FLASH_ERROR_RULES.size()> codes;
  // The library's default match limit counts steps, not backtracking: one
  // long line already exceeds it and a rule would be missed. Every rule here
  // is matched in linear time, so no limit is needed.
  pcre2_match_context* match_context = nullptr;
  ~CompiledRules() { pcre2_match_context_free(match_context); }

  CompiledRules() {
    // Only a line feed ends a line, whatever the library was built with: "."
    // then matches a carriage return, and "\s" still matches the line feed.
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    for (std::size_t i = 0; i < FLASH_ERROR_RULES.size(); ++i) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      // Byte-wise matching of text that is valid UTF-8 (log tails are decoded lossily first).
      auto linear = linear_form(FLASH_ERROR_RULES[i].pattern);
      const char* pattern = linear ? linear->c_str() : FLASH_ERROR_RULES[i].pattern;
      pcre2_code* code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &offset, ctx);
      if (!code) std::abort();  // fixed patterns: a failure here is a build fault
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter gives the same results
      codes[i].reset(code);
    }
    pcre2_compile_context_free(ctx);
    match_context = pcre2_match_context_create(nullptr);
    if (!match_context) std::abort();
    pcre2_set_match_limit(match_context, UINT32_MAX);
    pcre2_set_depth_limit(match_context, UINT32_MAX);
  }
};

const CompiledRules& rules() {
  static const CompiledRules compiled;
  return compiled;
}

}  // namespace

ParsedFlashError parse_flash_error(std::string_view log_tail) {
  const auto& compiled = rules();
  for (std::size_t i = 0; i < FLASH_ERROR_RULES.size(); ++i) {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
        pcre2_match_data_create_from_pattern(compiled.codes[i].get(), nullptr));
    const char* subject = log_tail.empty() ? "" : log_tail.data();
    int rc = pcre2_match(compiled.codes[i].get(), reinterpret_cast<PCRE2_SPTR>(subject), log_tail.size(), 0,
                         0, md.get(), compiled.match_context);
    if (rc >= 0) return ParsedFlashError{FLASH_ERROR_RULES[i].title, std::string(FLASH_ERROR_RULES[i].action)};
  }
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
