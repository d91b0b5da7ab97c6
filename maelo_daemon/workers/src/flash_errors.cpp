#include "workers/flash_errors.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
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

// The pieces of one alternative of a rule made only of literal pieces joined
// by ".*", as plain text in lower case ("\." unescaped).
using Chain = std::vector<std::string>;

bool is_meta(char c) { return std::string_view("\\()[]{}*+?^$.|").find(c) != std::string_view::npos; }

// The alternatives of a caseless rule made only of chains, or nullopt for
// any other pattern.
std::optional<std::vector<Chain>> chains_of(std::string_view pattern) {
  constexpr std::string_view caseless = "(?i)";
  if (!pattern.starts_with(caseless)) return std::nullopt;
  std::string_view body = pattern.substr(caseless.size());
  std::vector<Chain> chains;
  std::size_t alt_start = 0;
  for (;;) {
    auto bar = body.find('|', alt_start);
    std::string_view alt = body.substr(alt_start, bar == std::string_view::npos ? std::string_view::npos : bar - alt_start);
    Chain chain;
    std::size_t piece_start = 0;
    for (;;) {
      auto gap = alt.find(".*", piece_start);
      std::string_view piece =
          alt.substr(piece_start, gap == std::string_view::npos ? std::string_view::npos : gap - piece_start);
      if (piece.empty()) return std::nullopt;
      std::string text;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '\\') {
          if (i + 1 >= piece.size() || piece[i + 1] != '.') return std::nullopt;
          c = piece[++i];
        } else if (is_meta(c)) {
          return std::nullopt;
        }
        text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      chain.push_back(std::move(text));
      if (gap == std::string_view::npos) break;
      piece_start = gap + 2;
    }
    chains.push_back(std::move(chain));
    if (bar == std::string_view::npos) break;
    alt_start = bar + 1;
  }
  return chains;
}

// The same rule in a form that cannot backtrack: tried only at line starts,
// each piece is the earliest one after the previous, held atomically. "."
// never crosses a line feed, and a line holds such a chain exactly when the
// earliest-first search finds it, so the verdict is the rule's own; but the
// time stays linear in the line's length, where the plain pattern can take
// seconds on one long line of carriage-return progress output, or give up at
// the match limit and miss.
std::string linear_form(const std::vector<Chain>& chains) {
  std::string out = "(?i)(?m)^(?:";
  for (std::size_t a = 0; a < chains.size(); ++a) {
    if (a) out += '|';
    for (const auto& piece : chains[a]) {
      out += "(?>.*?";
      for (char c : piece) {
        if (is_meta(c)) out += '\\';
        out += c;
      }
      out += ')';
    }
  }
  out += ')';
  return out;
}

// The rule that is not a chain crosses lines ("\s" takes a line feed): every
// match holds this text (compared caselessly), separated from the rest of the
// match only by white space. The pattern runs on the stretch around each
// place the text appears: from the line where the white space before it
// begins to the line where the white space after it ends.
constexpr std::string_view CROSS_LINE_ANCHOR = "return value";

// "\s" of the library without Unicode properties.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view find_in(std::string_view hay, std::size_t from, std::string_view needle, std::size_t* at) {
  if (from > hay.size()) return {};
  const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (!hit) return {};
  *at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
  return hay.substr(*at, needle.size());
}

std::size_t line_start(std::string_view text, std::size_t from_floor, std::size_t pos) {
  const void* lf = ::memrchr(text.data() + from_floor, '\n', pos - from_floor);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1 : from_floor;
}

std::size_t line_end(std::string_view text, std::size_t pos) {
  const void* lf = ::memchr(text.data() + pos, '\n', text.size() - pos);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
}

// The library's default match limit counts steps, not backtracking: one long
// line already exceeds it and a rule would be missed. Every rule here is
// matched in linear time, so no limit is needed. Only a line feed ends a line:
// "." then matches a carriage return, and "\s" still matches the line feed.
// Matching is byte-wise on text that is valid UTF-8 (log tails are decoded
// lossily first), and caseless for ASCII letters only.
//
// The patterns decide every verdict, but they only run where a literal search
// finds their pieces: a chain rule on a line that holds one of its chains (so
// the pattern confirms what the search found), the cross-line rule around its
// anchor text. A log of megabytes that no rule concerns is then only searched
// for a few literals in a lower-cased copy.
struct CompiledRule {
  platform::Regex regex;
  std::vector<Chain> chains;  // empty for the cross-line rule
};

std::vector<CompiledRule> compile_rules() {
  std::vector<CompiledRule> out;
  out.reserve(FLASH_ERROR_RULES.size());
  const platform::RegexOptions options{
      .newline_lf = true, .jit = true, .match_limit = UINT32_MAX, .depth_limit = UINT32_MAX};
  for (const auto& rule : FLASH_ERROR_RULES) {
    if (auto chains = chains_of(rule.pattern)) {
      std::string linear = linear_form(*chains);
      out.push_back(CompiledRule{platform::Regex(linear, options), std::move(*chains)});
    } else {
      // Only the handshake rule has this shape; another would need its own search.
      if (std::string_view(rule.pattern).find(CROSS_LINE_ANCHOR) == std::string_view::npos) std::abort();
      out.push_back(CompiledRule{platform::Regex(rule.pattern, options), {}});
    }
  }
  return out;
}

const std::vector<CompiledRule>& rules() {
  static const std::vector<CompiledRule> compiled = compile_rules();
  return compiled;
}

// True when the line holds the chain: each piece the earliest one after the
// previous, which leaves the most room for the rest.
bool line_holds(std::string_view line, const Chain& chain) {
  std::size_t cursor = 0;
  for (const auto& piece : chain) {
    std::size_t at = 0;
    if (find_in(line, cursor, piece, &at).empty()) return false;
    cursor = at + piece.size();
  }
  return true;
}

// True when a line of the log holds the chain and the rule's pattern agrees.
// Only lines holding the chain's longest piece (the fewest places, the
// longest skips) are looked at.
bool chain_matches(std::string_view text, std::string_view lowered, const Chain& chain, const platform::Regex& regex) {
  const std::string& key = *std::max_element(
      chain.begin(), chain.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    std::size_t at = 0;
    if (find_in(lowered, pos, key, &at).empty()) return false;
    const std::size_t begin = line_start(lowered, pos, at);
    const std::size_t end = line_end(lowered, at);
    if (line_holds(lowered.substr(begin, end - begin), chain) && regex.search(text.substr(begin, end - begin)))
      return true;
    pos = end + 1;
  }
  return false;
}

bool cross_line_matches(std::string_view text, std::string_view lowered, const platform::Regex& regex) {
  std::size_t pos = 0;
  std::size_t at = 0;
  // The end of the last stretch searched. A later appearance's stretch never
  // starts before that one's (the appearances between are not white space),
  // so one that also ends inside it would have been found there: it is
  // skipped before its line is even looked for, which keeps a long line with
  // many appearances linear.
  std::size_t searched_end = 0;
  while (!find_in(lowered, pos, CROSS_LINE_ANCHOR, &at).empty()) {
    pos = at + 1;
    std::size_t after = at + CROSS_LINE_ANCHOR.size();
    while (after < lowered.size() && is_space(lowered[after])) ++after;
    if (after <= searched_end) continue;
    std::size_t before = at;
    while (before > 0 && is_space(lowered[before - 1])) --before;
    const std::size_t begin = line_start(lowered, 0, before == 0 ? 0 : before - 1);
    const std::size_t end = line_end(lowered, after);
    if (regex.search(text.substr(begin, end - begin))) return true;
    searched_end = end;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
  return out;
}

}  // namespace

ParsedFlashError parse_flash_error(std::string_view log_tail) {
  const auto& compiled = rules();
  const std::string lowered = ascii_lower(log_tail);
  for (std::size_t i = 0; i < FLASH_ERROR_RULES.size(); ++i) {
    const auto& rule = compiled[i];
    bool matched = false;
    if (rule.chains.empty()) {
      matched = cross_line_matches(log_tail, lowered, rule.regex);
    } else {
      for (const auto& chain : rule.chains)
        if ((matched = chain_matches(log_tail, lowered, chain, rule.regex))) break;
    }
    if (matched) return ParsedFlashError{FLASH_ERROR_RULES[i].title, std::string(FLASH_ERROR_RULES[i].action)};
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
