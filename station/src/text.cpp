/*
 * Decodes UTF-8 by hand for the checking, replacing and trimming functions, which all step through
 * their input with one shared decoder. The decoder reports either the length of a valid sequence
 * or how many bytes to skip, so each caller advances by at least one byte and its loop ends.
 * Positions and lengths are in bytes throughout.
 */
#include "text.hpp"

#include <cstdint>

namespace station {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when invalid;
// for an invalid one `bad` gets the length of the maximal prefix to replace.
std::size_t sequence_length(std::string_view s, std::size_t& bad, char32_t* cp = nullptr) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so the text must not be empty; each caller tests that first.
  unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t n;
  // The narrowed range of the second byte shuts out overlong forms (after E0 and F0), surrogates
  // (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // Keeps the payload bits of the lead byte, then adds six per following byte: E2 82 AC gives 0x2,
  // 0x82, then 0x20AC.
  char32_t v = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return 0;
    unsigned char x = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    v = (v << 6) | (x & 0x3F);
    // Counts the bytes accepted so far. F0 9F 92 at the end of the text leaves 3, so the cut
    // sequence becomes one replacement character, not three.
    bad = i + 1;
  }
  if (cp) *cp = v;
  return n;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t bad;
    std::size_t n = sequence_length(bytes, bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad;
    std::size_t n = sequence_length(bytes, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(bad);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::size_t unicode_space_length(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t bad;
  char32_t cp = 0;
  std::size_t n = sequence_length(text, bad, &cp);
  // Testing `n` first matters, as `cp` is not set for an invalid sequence.
  return n != 0 && is_space(cp) ? n : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    std::size_t bad;
    char32_t cp = 0;
    std::size_t n = sequence_length(text, bad, &cp);
    if (n == 0 || !is_space(cp)) break;
    text.remove_prefix(n);
  }
  // Trailing: find the start of the last sequence.
  while (!text.empty()) {
    // Steps back over at most three continuation bytes. For 61 C2 A0 it stops at C2, decodes
    // U+00A0 and removes both bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::size_t bad;
    char32_t cp = 0;
    std::string_view last = text.substr(start);
    std::size_t n = sequence_length(last, bad, &cp);
    // The sequence must reach exactly to the end; stray or invalid trailing bytes stop the
    // trimming and are kept.
    if (n != last.size() || !is_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace station

