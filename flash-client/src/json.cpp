/*
 * Parses JSON text by pulling tokens from a cursor and writes JSON back out, compact or indented.
 * Reader moves pos_ through the text and records the first fault; its methods return false or -1
 * from then on up the call chain, and error_text turns the recorded offset into a line and column.
 * Callers look ahead with peek_ws, then pick the method for that value, so each method expects the
 * cursor at a fixed spot. read_value builds a Value tree on top of this, skip_value checks syntax
 * without building anything, and write_value walks a tree into a Writer, whose first_ stack
 * decides commas and indentation.
 */
#include "flash_client/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "flash_client/text.hpp"

namespace maelo::json {

namespace {

constexpr bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that the -1 peek_ws gives at the end of input can be passed in and simply fails
// the test.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit of either case and -1 for any other byte, which read_hex4 uses to
// detect a bad escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3,
// then 0x80 | 0x29 = 0xA9. Surrogate halves are not checked here, so scan_string combines or
// refuses them first.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Integer text for the found kind of a type or value fault.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Negative: return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: {
      std::string digits;
      append_double(digits, n.f);
      // The 'n' in the set keeps "inf" and "nan" from gaining a fraction.
      if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
      return fmt::format("floating point `{}`", digits);
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- reader

std::string Reader::error_text() const {
  const std::string_view before = text_.substr(0, std::min(error_at_, text_.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? before.size() : before.size() - nl - 1;
  return fmt::format("{} at line {} column {}", message_, line, column);
}

bool Reader::fail(std::string_view message) {
  // The column names the byte about to be read (counted from 1), or the end.
  return fail_at(message, std::min(text_.size(), pos_ + 1));
}

// Keeps only the first fault: later calls while errors unwind leave its message and offset alone.
// The result is false in both cases, so callers can return it directly.
bool Reader::fail_at(std::string_view message, std::size_t at) {
  if (!failed_) {
    failed_ = true;
    message_ = std::string(message);
    error_at_ = at;
  }
  return false;
}

// Skips whitespace but leaves the byte it returns unread, so repeated calls give the same answer.
// The unsigned cast keeps byte 0xFF at 255, apart from the -1 that means end of input.
int Reader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool Reader::read_hex4(unsigned& out) {
  // Fewer than four bytes left counts as end of input, even when one of them is a closing quote or
  // not a hex digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_at("EOF while parsing a string", pos_);
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[pos_]));
    ++pos_;
    // pos_ has already moved past the bad digit, so the reported column is that of the digit
    // itself.
    if (h < 0) return fail_at("invalid escape", pos_);
    v = v * 16 + static_cast<unsigned>(h);
  }
  out = v;
  return true;
}

// Expects the opening quote to be consumed already and stops just after the closing one. With a
// null out it checks the string without storing it, which is how skip_value passes over strings
// and keys. Text is appended to out, not replaced, and a failure can leave a partial result there.
bool Reader::scan_string(std::string* out) {
  const std::size_t n = text_.size();
  for (;;) {
    // Copy runs of plain ASCII at once.
    std::size_t run = pos_;
    while (run < n) {
      const auto c = static_cast<unsigned char>(text_[run]);
      // These four cases need individual handling: the end, an escape, a forbidden control byte,
      // or a multi-byte character to validate.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return fail_at("EOF while parsing a string", n);
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    }
    if (c >= 0x80) {
      const text::Utf8Unit u = text::utf8_unit(text_, pos_);
      if (!u.valid) {
        // Stepping over the invalid unit first puts the reported column at its last byte.
        pos_ += u.length;
        return fail_at("invalid unicode code point", pos_);
      }
      if (out) out->append(text_.data() + pos_, u.length);
      pos_ += u.length;
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= n) return fail_at("EOF while parsing a string", n);
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        // A skipped string is only checked for form: any four hex digits.
        if (!out) continue;
        // A low half can only follow a high half, so one that comes first is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) return fail_at("EOF while parsing a string", n);
          if (text_[pos_] != '\\') {
            ++pos_;
            return fail_at("unexpected end of hex escape", pos_);
          }
          ++pos_;
          if (pos_ >= n) return fail_at("EOF while parsing a string", n);
          if (text_[pos_] != 'u') {
            ++pos_;
            return fail_at("unexpected end of hex escape", pos_);
          }
          ++pos_;
          unsigned low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      default:
        return fail_at("invalid escape", pos_);
    }
    if (out) *out += plain;
  }
}

// The opening quote must already be consumed, as in read_value, which advances past it first.
bool Reader::read_string(std::string& out) {
  out.clear();
  return scan_string(&out);
}

// Checks the number against the JSON grammar while adding up its integer digits, then picks the
// narrowest fitting kind: unsigned, negative 64-bit integer, or double. The cursor must be on the
// minus sign or first digit. With a null out only the grammar is checked.
bool Reader::scan_number(Number* out) {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n || !is_digit(static_cast<unsigned char>(text_[pos_]))) return fail("invalid number");
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros, so "0" and "0.5" pass but "01" fails.
    if (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) return fail("invalid number");
  } else {
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      const unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      // Tests before multiplying, so mantissa never wraps. With mantissa 1844674407370955161, a
      // next digit of 5 still fits the 64-bit maximum, while 6 sets overflow. The remaining digits
      // are still consumed, because the whole token is needed for the double conversion.
      if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mantissa = mantissa * 10 + d;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n || !is_digit(static_cast<unsigned char>(text_[pos_]))) return fail("invalid number");
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(static_cast<unsigned char>(text_[pos_]))) return fail("invalid number");
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Range is not looked at when skipping, so 1e400 passes here although reading it would fail.
  if (!out) return true;

  if (!is_float && !overflow) {
    if (!negative) {
      out->kind = Number::Kind::Unsigned;
      out->u = mantissa;
      return true;
    }
    // The negative range reaches one further than the positive one: -9223372036854775808 stays an
    // integer and -9223372036854775809 becomes a double.
    if (mantissa <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out->kind = Number::Kind::Negative;
      // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose
      // magnitude has no positive int64_t form.
      out->i = mantissa == 0 ? 0 : static_cast<std::int64_t>(0 - mantissa);
      if (mantissa == 0) {
        // "-0" is an integer zero.
        out->kind = Number::Kind::Unsigned;
        out->u = 0;
      }
      return true;
    }
  }
  // Fractions, exponents and integers too long for 64 bits read as doubles.
  const std::string_view token = text_.substr(start, pos_ - start);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars reports the same error for values too large and too small and leaves value unset,
  // so the token has to be examined again.
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the token.
    std::size_t i = negative ? 1 : 0;
    long long magnitude = 0;
    bool seen_nonzero = false;
    long long int_digits = 0, leading_frac_zeros = 0;
    for (; i < token.size() && is_digit(static_cast<unsigned char>(token[i])); ++i) {
      if (token[i] != '0') seen_nonzero = true;
      // Leading zeros do not count, so int_digits is the number of significant digits before the
      // point.
      if (seen_nonzero) ++int_digits;
    }
    if (i < token.size() && token[i] == '.') {
      for (++i; i < token.size() && is_digit(static_cast<unsigned char>(token[i])); ++i) {
        if (seen_nonzero) continue;
        if (token[i] == '0') ++leading_frac_zeros; else seen_nonzero = true;
      }
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
      ++i;
      bool eneg = false;
      if (i < token.size() && (token[i] == '+' || token[i] == '-')) eneg = token[i++] == '-';
      for (; i < token.size(); ++i) {
        // The cap keeps a very long exponent from overflowing the long long while leaving its sign
        // and effect on the outcome clear.
        exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
      }
      if (eneg) exponent = -exponent;
    }
    // Approximates the decimal exponent. 1e400 gives 1 + 400 = 401 and is an error; 1e-400 gives 1
    // - 400 = -399 and becomes zero; 0.001e-400 gives -2 - 400 = -402, also zero.
    magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
    if (magnitude > 0) return fail_at("number out of range", pos_);
    // Underflow is accepted as zero and keeps the sign of the token.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != token.data() + token.size()) {
    return fail_at("invalid number", pos_);
  }
  if (!std::isfinite(value)) return fail_at("number out of range", pos_);
  out->kind = Number::Kind::Float;
  out->f = value;
  return true;
}

bool Reader::read_number(Number& out) { return scan_number(&out); }

// Matches the rest of true, false or null. Input "nul" fails as end of input, "nulx" as a wrong
// letter. What follows the word is left for the caller's next step to judge.
bool Reader::read_literal(std::string_view literal) {
  // The first letter has been peeked, not consumed.
  ++pos_;
  for (std::size_t k = 1; k < literal.size(); ++k) {
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
    if (text_[pos_] != literal[k]) {
      ++pos_;
      return fail_at("expected ident", pos_);
    }
    ++pos_;
  }
  return true;
}

// Reports that the value at the cursor is of the wrong type and always returns false. Scalars are
// read in full first, both to quote them in the message and so that a malformed one reports its
// own syntax error. Arrays and objects are named by their opening bracket alone and stay unread.
bool Reader::fail_invalid_type(std::string_view expected) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case -1: return fail("EOF while parsing a value");
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string(&s)) return false;
      found = "string " + text::quoted(s);
      break;
    }
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!scan_number(&n)) return false;
        found = describe_number(n);
        break;
      }
      return fail("expected value");
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::fail_invalid_type_number(const Number& n, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

bool Reader::fail_invalid_value_integer(const Number& n, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

// The limit is tested before counting, so a refused container does not raise depth_. A caller that
// succeeds must pair this with leave once the container is closed, as read_value does; otherwise
// sibling containers would add up as if nested.
bool Reader::enter() {
  if (depth_ >= kMaxDepth) return fail("recursion limit exceeded");
  ++depth_;
  return true;
}

// Returns 1 when an element is next, 0 at the closing bracket and -1 after a fault. The bracket is
// left unread, so the caller must advance past it. The caller starts with first set to true and
// passes the same variable on each call, since it decides whether a comma is required.
int Reader::next_element(bool& first) {
  int c = peek_ws();
  // The comma operator records the fault, discards the false from fail and returns -1.
  if (c == -1) return fail("EOF while parsing a list"), -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return fail("expected `,` or `]`"), -1;
  ++pos_;
  c = peek_ws();
  // Looking past the comma here allows a precise message for "[1,]" before the caller tries to
  // read an element.
  if (c == ']') return fail("trailing comma"), -1;
  if (c == -1) return fail("EOF while parsing a value"), -1;
  return 1;
}

// Follows the same 1, 0, -1 protocol as next_element and leaves the closing brace unread. On 1 the
// key has been decoded into key, and the caller must call expect_colon before reading the value.
int Reader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == -1) return fail("EOF while parsing an object"), -1;
  if (c == '}') return 0;
  if (first) {
    first = false;
  } else {
    if (c != ',') return fail("expected `,` or `}`"), -1;
    ++pos_;
    c = peek_ws();
    if (c == '}') return fail("trailing comma"), -1;
    if (c == -1) return fail("EOF while parsing a value"), -1;
  }
  if (c != '"') return fail("key must be a string"), -1;
  ++pos_;
  key.clear();
  if (!scan_string(&key)) return -1;
  return 1;
}

bool Reader::expect_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail("EOF while parsing an object");
  return fail("expected `:`");
}

// Closes an array whose elements were read by position. Unlike next_element it consumes the
// bracket itself, and a further element is an error: "trailing comma" if only the bracket follows
// the comma, "trailing characters" otherwise.
bool Reader::end_positional() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    c = peek_ws();
    if (c == ']') return fail("trailing comma");
  }
  return fail("trailing characters");
}

// Call after the top-level value: only whitespace may remain, so "1 2" fails. An earlier fault
// also makes it false.
bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() != -1) return fail("trailing characters");
  return true;
}

// Passes over one complete value of any kind, checking syntax only. For [{"a":1}] the stack grows
// to "[{", the 1 ends a value, and the inner loop then pops both brackets and returns. No depth
// limit applies, as enter is not called.
bool Reader::skip_value() {
  // An explicit stack of open containers: '[' or '{'. Its size is bounded by
  // the input, never by the call stack.
  std::string open;
  for (;;) {
    // At the start of a value.
    int c = peek_ws();
    // Inside this switch, break means a value has just ended and continues to the closing loop
    // below, while continue goes back to read a nested value.
    switch (c) {
      case -1: return fail("EOF while parsing a value");
      case '"':
        ++pos_;
        if (!scan_string(nullptr)) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case '[':
      case '{': {
        ++pos_;
        open += static_cast<char>(c);
        const int d = peek_ws();
        if (c == '[') {
          if (d == ']') {
            ++pos_;
            open.pop_back();
            // An empty container is itself a finished value, so it goes on to the closing loop
            // like a scalar.
            break;
          }
          if (d == -1) return fail("EOF while parsing a list");
          continue;  // first element
        }
        if (d == '}') {
          ++pos_;
          open.pop_back();
          break;
        }
        if (d == -1) return fail("EOF while parsing an object");
        if (d != '"') return fail("key must be a string");
        ++pos_;
        if (!scan_string(nullptr) || !expect_colon()) return false;
        continue;  // first member's value
      }
      default:
        if (c == '-' || is_digit(c)) {
          if (!scan_number(nullptr)) return false;
          break;
        }
        return fail("expected value");
    }
    // A value has ended: close containers or move to the next element.
    for (;;) {
      // Nothing is open any more, so the value that just ended was the one to skip; the cursor
      // stays right behind it.
      if (open.empty()) return true;
      const char top = open.back();
      c = peek_ws();
      if (c == -1) return fail(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (c == (top == '[' ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        // The closed container is in turn a finished value of its parent, so the same checks run
        // again one level up.
        continue;
      }
      if (c != ',') return fail(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      // Skipping follows the bare grammar: a comma right before the closing
      // bracket leaves an element ("expected value") or a key missing.
      if (top == '{') {
        c = peek_ws();
        if (c == -1) return fail("EOF while parsing an object");
        if (c != '"') return fail("key must be a string");
        ++pos_;
        if (!scan_string(nullptr) || !expect_colon()) return false;
      }
      // Leaves only the inner loop; the outer one then reads the next element or member value.
      break;
    }
  }
}

// ---------------------------------------------------------------- writer

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const text::Utf8Unit u = text::utf8_unit(text, i);
      if (u.valid) out.append(text.data() + i, u.length);
      else out += text::REPLACEMENT_CHARACTER;
      i += u.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void append_double(std::string& out, double value) {
  char buf[64];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view digits(buf, ec == std::errc() ? static_cast<std::size_t>(ptr - buf) : 0);
  out += digits;
  // A whole number keeps a fraction so that it reads back as a double, not
  // as an integer (a passed-through value stays what it was).
  if (std::isfinite(value) && digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

// first_ holds one flag per open container, true until its first member is written. The first
// member gets no comma, later ones do, and at top level nothing is written. Its size is also the
// nesting level for indentation.
void Writer::separator() {
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
    if (pretty_) newline_indent(first_.size());
  } else {
    out_ += ',';
    if (pretty_) newline_indent(first_.size());
  }
}

void Writer::begin_object() {
  out_ += '{';
  first_.push_back(true);
}

// Writes the separator, name and colon; exactly one value must follow. The value methods add no
// separators themselves.
void Writer::key(std::string_view name) {
  separator();
  append_string(out_, name);
  out_ += pretty_ ? ": " : ":";
}

// Needs a matching begin_object, since it reads the top of first_. The flag is popped before
// indenting so that the brace lines up with the parent level; an empty object stays "{}" even in
// pretty mode.
void Writer::end_object() {
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent(first_.size());
  out_ += '}';
}

void Writer::begin_array() {
  out_ += '[';
  first_.push_back(true);
}

// Must be called before each array value, as write_value does; without it the values would run
// together with no comma.
void Writer::element() { separator(); }

void Writer::end_array() {
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent(first_.size());
  out_ += ']';
}

void Writer::string(std::string_view text) { append_string(out_, text); }
void Writer::boolean(bool value) { out_ += value ? "true" : "false"; }
void Writer::null() { out_ += "null"; }
void Writer::u64(std::uint64_t value) { out_ += fmt::to_string(value); }
void Writer::i64(std::int64_t value) { out_ += fmt::to_string(value); }

void Writer::f64(double value) {
  // JSON has no form for infinity or NaN, so these are written as null and read back as null, not
  // as a number.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  append_double(out_, value);
}

// ---------------------------------------------------------------- generic value

const Value* Value::find(std::string_view name) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const auto& [k, v] : *o)
    if (k == name) return &v;
  return nullptr;
}

// Builds the value at the cursor, choosing by its first byte. Strings and containers need an
// advance past that byte; literals and numbers do not, as their readers start on it. out is
// assigned only once the value is complete, so a failure leaves it untouched.
bool read_value(Reader& r, Value& out) {
  const int c = r.peek_ws();
  switch (c) {
    case -1: return r.fail("EOF while parsing a value");
    case '"': {
      r.advance();
      std::string s;
      if (!r.read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case 't':
    case 'f':
      if (!r.read_literal(c == 't' ? "true" : "false")) return false;
      out = Value(c == 't');
      return true;
    case 'n':
      if (!r.read_literal("null")) return false;
      out = Value();
      return true;
    case '[': {
      // Depth is capped at kMaxDepth, so this recursion is bounded.
      if (!r.enter()) return false;
      r.advance();
      Array items;
      bool first = true;
      for (;;) {
        const int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        Value v;
        if (!read_value(r, v)) return false;
        items.push_back(std::move(v));
      }
      // next_element left the closing bracket unread; it is consumed here before the depth is
      // given back.
      r.advance();
      r.leave();
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.advance();
      Object members;
      bool first = true;
      std::string key;
      for (;;) {
        const int more = r.next_key(first, key);
        if (more < 0) return false;
        if (more == 0) break;
        if (!r.expect_colon()) return false;
        Value v;
        if (!read_value(r, v)) return false;
        // A repeated key overwrites the earlier value but keeps its place: {"a":1,"b":2,"a":3}
        // becomes a = 3, b = 2. The search is linear in the members so far. Moving key away for a
        // new member is fine because next_key clears it before use.
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (it != members.end())
          it->second = std::move(v);
        else
          members.emplace_back(std::move(key), std::move(v));
      }
      r.advance();
      r.leave();
      out = Value(std::move(members));
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!r.read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::Unsigned: out = Value(n.u); break;
          case Number::Kind::Negative: out = Value(n.i); break;
          case Number::Kind::Float: out = Value(n.f); break;
        }
        return true;
      }
      return r.fail("expected value");
  }
}

// Accepts exactly one value with optional whitespace around it. finish runs only when the value
// was read, and either failure is reported through the reader's recorded fault.
Result<Value> parse(std::string_view text) {
  Reader reader(text);
  Value out;
  if (!read_value(reader, out) || !reader.finish()) return fail(reader.error_text());
  return out;
}

// Visits the stored alternative and recurses for containers, in their stored order. Null, booleans
// and the three number kinds each keep their own branch, so integers are not written through
// double and lose no digits.
void write_value(Writer& w, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<V, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          w.u64(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          w.i64(v);
        } else if constexpr (std::is_same_v<V, double>) {
          w.f64(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          w.string(v);
        } else if constexpr (std::is_same_v<V, Array>) {
          w.begin_array();
          // element comes before each value, whereas in objects key takes over that role.
          for (const auto& e : v) {
            w.element();
            write_value(w, e);
          }
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [k, e] : v) {
            w.key(k);
            write_value(w, e);
          }
          w.end_object();
        }
      },
      value.storage());
}

std::string write(const Value& value) {
  std::string out;
  Writer w(out);
  write_value(w, value);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  Writer w(out, true);
  write_value(w, value);
  return out;
}

}  // namespace maelo::json
