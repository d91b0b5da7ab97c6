#pragma once
// Text rules both programs share: UTF-8 checking and repair of bytes that came
// from outside, the quoted and escaped forms of texts in log lines, the
// operating system's error text, and trimming.
#include <cstddef>
#include <string>
#include <string_view>

namespace maelo::text {

// One unit of a byte string read as UTF-8: a well-formed sequence (`valid`,
// with its code point) or, when the bytes at that place are ill-formed, the
// maximal subpart that is replaced as a whole: the longest start of a
// well-formed sequence found there, or one byte when none starts there.
struct Utf8Unit {
  std::size_t length;
  bool valid;
  char32_t code_point;
};

inline Utf8Unit utf8_unit(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, 0};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, true, cp};
}

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 of any bytes: each maximal ill-formed subsequence becomes one
// U+FFFD (the practice the Unicode standard recommends), the rest is kept.
std::string utf8_lossy(std::string_view bytes);
// Appends utf8_lossy(bytes) to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

bool contains_nul(std::string_view text);

// Appends `text` with its control characters escaped, so that it stays on one
// line: \n, \r and \t, and \u{hex} for the other C0 controls, DEL and the C1
// controls (U+0080 to U+009F). Everything else is kept as it is.
void append_escaped(std::string& out, std::string_view text);

// The quoted form of a path or text in messages: double quotes around it,
// backslash escapes for quotes, backslashes and control characters (\0 for
// NUL, otherwise as append_escaped), and \xHH for each byte that is not
// UTF-8, so the value is unambiguous and on one line.
std::string quoted(std::string_view text);

// The operating system's error text for an errno value:
// "No such file or directory (os error 2)".
std::string os_error(int err);
// The system's message alone, as valid UTF-8: "No such file or directory".
std::string os_error_message(int err);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim(std::string_view text);
// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode_space(std::string_view text);
// Byte length of the Unicode white-space character that starts `text`; 0 when none does.
std::size_t unicode_space_length(std::string_view text);

// Where a text may be cut without splitting a character: `at` itself when no
// UTF-8 continuation byte is there, else the nearest such place toward the
// text's start or its end. An `at` past the end gives the end.
enum class Toward { start, end };
std::size_t utf8_boundary(std::string_view text, std::size_t at, Toward toward);

// True when the final component of `path` has the extension `ext`: the text
// after its last "."; a component that starts with "." and holds no other "."
// has none.
bool has_extension(std::string_view path, std::string_view ext);

}  // namespace maelo::text
