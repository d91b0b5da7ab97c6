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

char ascii_lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 'a' - 'A' : 0));
}

// Where `lower` (lower case) appears in `hay` from `from` on, ASCII letters
// compared caselessly; npos when nowhere. The first byte is looked for with
// memchr in both cases, so a long line is crossed at memchr's speed.
std::size_t find_caseless(std::string_view hay, std::size_t from, std::string_view lower) {
  if (lower.empty()) return from <= hay.size() ? from : std::string_view::npos;
  const char first = lower[0];
  const char other = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  auto next_of = [&](char c, std::size_t at) -> std::size_t {
    if (at >= hay.size()) return std::string_view::npos;
    const void* hit = ::memchr(hay.data() + at, c, hay.size() - at);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
  };
  std::size_t lo = next_of(first, from);
  std::size_t up = other == first ? std::string_view::npos : next_of(other, from);
  while (lo != std::string_view::npos || up != std::string_view::npos) {
    const std::size_t at = std::min(lo, up);
    if (at + lower.size() > hay.size()) return std::string_view::npos;
    std::size_t k = 1;
    while (k < lower.size() && ascii_lower(hay[at + k]) == lower[k]) ++k;
    if (k == lower.size()) return at;
    if (at == lo) lo = next_of(first, at + 1);
    else up = next_of(other, at + 1);
  }
  return std::string_view::npos;
}

std::size_t line_start(std::string_view text, std::size_t pos) {
  const void* lf = ::memrchr(text.data(), '\n', pos);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1 : 0;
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
// The patterns decide every verdict, but they only run where a literal
// search finds the rule concerned: a chain rule on a line that holds one of
// its chains, the cross-line rule around its anchor text. Each chain is
// found through one of its pieces (its longest, the rarest), and all these
// anchors are searched for together in one pass over the log, with no copy
// of it.
struct CompiledRule {
  platform::Regex regex;
  std::vector<Chain> chains;  // empty for the cross-line rule
};

// The pass looks at a window of GRAM bytes every STRIDE bytes, folded to
// lower case by setting bit 0x20 of each byte (a letter's case bit; other
// bytes may change too, which only lets more windows through, never fewer),
// and hashes it into a bit set of the windows that begin an anchor at one of
// its first STRIDE offsets. Every anchor is at least GRAM + STRIDE - 1 bytes
// long (the shortest, "error", decides the stride), so each appearance has
// exactly one of those windows on the stride; a set bit is then confirmed
// against the anchors themselves.
constexpr std::size_t GRAM = 4;
constexpr std::size_t STRIDE = 2;
constexpr unsigned HASH_BITS = 16;

std::uint32_t folded_window(const char* at) {
  std::uint32_t w = 0;
  std::memcpy(&w, at, GRAM);
  return w | 0x20202020u;
}

std::uint32_t window_hash(std::uint32_t folded) { return (folded * 0x9E3779B1u) >> (32 - HASH_BITS); }

struct Anchor {
  std::string text;  // lower case
  std::size_t rule = 0;
};

struct Window {
  std::uint32_t folded = 0;
  std::uint16_t anchor = 0;
  std::uint16_t offset = 0;  // of the window in the anchor
};

struct RuleSet {
  std::vector<CompiledRule> rules;
  std::vector<Anchor> anchors;
  std::vector<Window> windows;
  std::array<std::uint64_t, (1u << HASH_BITS) / 64> seen{};

  std::uint64_t seen_bit(std::uint32_t folded) const {
    const std::uint32_t hash = window_hash(folded);
    return (seen[hash / 64] >> (hash % 64)) & 1;
  }
};

RuleSet compile_rules() {
  RuleSet set;
  set.rules.reserve(FLASH_ERROR_RULES.size());
  const platform::RegexOptions options{
      .newline_lf = true, .jit = true, .match_limit = UINT32_MAX, .depth_limit = UINT32_MAX};
  auto add_anchor = [&](std::string text, std::size_t rule) {
    for (const auto& a : set.anchors)
      if (a.text == text && a.rule == rule) return;
    set.anchors.push_back(Anchor{std::move(text), rule});
  };
  for (std::size_t r = 0; r < FLASH_ERROR_RULES.size(); ++r) {
    const char* pattern = FLASH_ERROR_RULES[r].pattern;
    if (auto chains = chains_of(pattern)) {
      for (const auto& chain : *chains)
        add_anchor(*std::max_element(chain.begin(), chain.end(),
                                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); }),
                   r);
      std::string linear = linear_form(*chains);
      set.rules.push_back(CompiledRule{platform::Regex(linear, options), std::move(*chains)});
    } else {
      // Only the handshake rule has this shape; another would need its own search.
      if (std::string_view(pattern).find(CROSS_LINE_ANCHOR) == std::string_view::npos) std::abort();
      add_anchor(std::string(CROSS_LINE_ANCHOR), r);
      set.rules.push_back(CompiledRule{platform::Regex(pattern, options), {}});
    }
  }
  std::size_t shortest = SIZE_MAX;
  for (const auto& a : set.anchors) shortest = std::min(shortest, a.text.size());
  // A fixed table of ours: an anchor too short for the stride is a build fault.
  if (shortest < GRAM + STRIDE - 1) std::abort();
  for (std::size_t a = 0; a < set.anchors.size(); ++a)
    for (std::size_t off = 0; off < STRIDE; ++off) {
      const std::uint32_t folded = folded_window(set.anchors[a].text.data() + off);
      const std::uint32_t hash = window_hash(folded);
      set.windows.push_back(Window{folded, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(off)});
      set.seen[hash / 64] |= std::uint64_t{1} << (hash % 64);
    }
  return set;
}

const RuleSet& rule_set() {
  static const RuleSet compiled = compile_rules();
  return compiled;
}

// True when the line holds the chain: each piece the earliest one after the
// previous, which leaves the most room for the rest.
bool line_holds(std::string_view line, const Chain& chain) {
  std::size_t cursor = 0;
  for (const auto& piece : chain) {
    const std::size_t at = find_caseless(line, cursor, piece);
    if (at == std::string_view::npos) return false;
    cursor = at + piece.size();
  }
  return true;
}

// One diagnosis: the first rule (in table order) found so far, and how far
// each rule has already been tried, so no line is tried twice for one rule.
class Diagnosis {
 public:
  Diagnosis(const RuleSet& set, std::string_view text) : set_(set), text_(text), tried_end_(set.rules.size(), 0) {}

  std::size_t verdict() const { return best_; }
  bool settled() const { return best_ == 0; }

  // The anchor `a` appears at `at`.
  void found(std::size_t a, std::size_t at) {
    const Anchor& anchor = set_.anchors[a];
    const std::size_t r = anchor.rule;
    if (r >= best_ || at < tried_end_[r]) return;
    const CompiledRule& rule = set_.rules[r];
    if (rule.chains.empty()) {
      if (cross_line_matches(rule.regex, at, anchor.text.size())) best_ = r;
      return;
    }
    const std::size_t begin = line_start(text_, at);
    const std::size_t end = line_end(text_, at + anchor.text.size());
    tried_end_[r] = end;
    const std::string_view line = text_.substr(begin, end - begin);
    for (const auto& chain : rule.chains)
      if (line_holds(line, chain)) {
        if (rule.regex.search(line)) best_ = r;
        return;
      }
  }

 private:
  // A later appearance's stretch never starts before an earlier one's (the
  // appearances between are not white space), so one that also ends inside
  // the last stretch searched would have been found there: it is skipped
  // before its line is even looked for, which keeps a long line with many
  // appearances linear.
  bool cross_line_matches(const platform::Regex& regex, std::size_t at, std::size_t size) {
    std::size_t after = at + size;
    while (after < text_.size() && is_space(text_[after])) ++after;
    if (after <= searched_end_) return false;
    std::size_t before = at;
    while (before > 0 && is_space(text_[before - 1])) --before;
    const std::size_t begin = line_start(text_, before == 0 ? 0 : before - 1);
    const std::size_t end = line_end(text_, after);
    searched_end_ = end;
    return regex.search(text_.substr(begin, end - begin));
  }

  const RuleSet& set_;
  std::string_view text_;
  std::vector<std::size_t> tried_end_;
  std::size_t searched_end_ = 0;
  std::size_t best_ = SIZE_MAX;
};

}  // namespace

ParsedFlashError parse_flash_error(std::string_view log_tail) {
  const RuleSet& set = rule_set();
  Diagnosis diagnosis(set, log_tail);
  const char* const data = log_tail.data();
  const std::size_t size = log_tail.size();
  auto confirm = [&](std::size_t i) {
    const std::uint32_t folded = folded_window(data + i);
    for (const Window& w : set.windows) {
      if (w.folded != folded || w.offset > i) continue;
      const std::size_t at = i - w.offset;
      const std::string& anchor = set.anchors[w.anchor].text;
      if (at + anchor.size() > size) continue;
      std::size_t k = 0;
      while (k < anchor.size() && ascii_lower(data[at + k]) == anchor[k]) ++k;
      if (k == anchor.size()) diagnosis.found(w.anchor, at);
    }
  };
  std::size_t i = 0;
  // Four windows a step, their bits tested together: the step's one branch
  // is almost never taken.
  constexpr std::size_t STEP = 4 * STRIDE;
  for (; i + STEP - STRIDE + GRAM <= size && !diagnosis.settled(); i += STEP) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < STEP; k += STRIDE) any |= set.seen_bit(folded_window(data + i + k));
    if (any)
      for (std::size_t k = 0; k < STEP && !diagnosis.settled(); k += STRIDE)
        if (set.seen_bit(folded_window(data + i + k))) confirm(i + k);
  }
  for (; i + GRAM <= size && !diagnosis.settled(); i += STRIDE)
    if (set.seen_bit(folded_window(data + i))) confirm(i);
  const std::size_t r = diagnosis.verdict();
  if (r < FLASH_ERROR_RULES.size()) return ParsedFlashError{FLASH_ERROR_RULES[r].title, std::string(FLASH_ERROR_RULES[r].action)};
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
