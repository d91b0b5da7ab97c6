/*
 * Checks, mends, escapes and trims byte strings that are meant to be UTF-8 but may not be. The
 * scanning loops share one step: utf8_unit decodes at an index, and the index moves on by the
 * reported length whether or not the bytes were valid. They therefore rely on that length never
 * being zero, or they would not end. The functions differ mainly in what they do with malformed
 * bytes: reject, replace, pass through or write as hex.
 */
#include "flash_client/text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace maelo::text {

namespace {

constexpr char HEX[] = "0123456789abcdef";
// Upper case is for raw bytes in quoted; code point escapes use the lower-case table.
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The range ending at U+200A leaves out the zero-width space U+200B, so trimming keeps it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// \u{hex}, lower case, no leading zeros.
void append_unicode_escape(std::string& out, unsigned value) {
  out += "\\u{";
  if (value >= 0x10) out += HEX[(value >> 4) & 0xF];
  out += HEX[value & 0xF];
  out += '}';
}

// The escape of a control character, or false when `c` is none.
bool append_control(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    append_unicode_escape(out, static_cast<unsigned>(c));
    return true;
  }
  // Nothing has been appended at this point, so the caller must copy the character itself.
  return false;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit u = utf8_unit(bytes, i);
    if (!u.valid) return false;
    i += u.length;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII is copied as one run, which may be empty; utf8_unit is called just for the byte
    // that ended it.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i >= bytes.size()) break;
    const Utf8Unit u = utf8_unit(bytes, i);
    if (u.valid) out.append(bytes.data() + i, u.length);
    else out += REPLACEMENT_CHARACTER;
    i += u.length;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const Utf8Unit u = utf8_unit(text, i);
    // Malformed bytes are copied unchanged, as are quotes and backslashes, unlike in quoted.
    if (!u.valid || !append_control(out, u.code_point)) out.append(text.data() + i, u.length);
    i += u.length;
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit u = utf8_unit(text, i);
    if (!u.valid) {
      for (std::size_t k = 0; k < u.length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        out += "\\x";
        out += HEX_UPPER[b >> 4];
        out += HEX_UPPER[b & 0xF];
      }
    } else if (u.code_point == '"') {
      out += "\\\"";
    } else if (u.code_point == '\\') {
      out += "\\\\";
    } else if (u.code_point == 0) {
      out += "\\0";
    } else if (!append_control(out, u.code_point)) {
      out.append(text.data() + i, u.length);
    }
    i += u.length;
  }
  out += '"';
  return out;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", os_error_message(err), err); }

// The system's text can be in the locale's encoding, so it is mended to valid UTF-8.
std::string os_error_message(int err) { return utf8_lossy(std::strerror(err)); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Zero covers empty, malformed and non-space input alike, which is what ends the leading loop in
// trim_unicode_space.
std::size_t unicode_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const Utf8Unit u = utf8_unit(text, 0);
  return u.valid && is_unicode_space(u.code_point) ? u.length : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = unicode_space_length(text)) text.remove_prefix(n);
  // Trailing: the last sequence starts at most three continuation bytes back.
  while (!text.empty()) {
    // Steps back to the lead byte. For "a" followed by E3 80 80 (U+3000), start goes from 3 to 1,
    // and the last three bytes are decoded as one space.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    const std::string_view last = text.substr(start);
    const Utf8Unit u = utf8_unit(last, 0);
    // The length test stops at stray trailing bytes: in 20 80 the space decodes with length 1 but
    // two bytes remain, so nothing is cut.
    if (!u.valid || u.length != last.size() || !is_unicode_space(u.code_point)) break;
    text.remove_suffix(u.length);
  }
  return text;
}

// Moves an offset off the middle of a character. In C3 A9, offset 1 becomes 0 toward the start and
// 2 otherwise; offsets past the end are clamped to the size.
std::size_t utf8_boundary(std::string_view text, std::size_t at, Toward toward) {
  if (at >= text.size()) return text.size();
  auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (toward == Toward::start)
    while (at > 0 && continues(at)) --at;
  else
    while (at < text.size() && continues(at)) ++at;
  return at;
}

bool has_extension(std::string_view path, std::string_view ext) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".json" has no extension, while "a.tar.gz" has "gz". The
  // comparison is case-sensitive and ext comes without its dot.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == ext;
}

}  // namespace maelo::text
