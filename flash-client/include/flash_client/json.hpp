#pragma once
// The system's one JSON reader and writer.
//
// Every JSON text the system reads (bus commands, their payloads, the station
// configuration, the fuse-burn manifest, the QA agent's answers) goes through
// `Reader`, so all of them share one set of rules and one set of error texts:
//   "<message> at line L column C"   (line from 1, column in bytes)
// Records are read straight from the text (json_record.hpp); `parse` gives a
// generic `Value` for texts with no fixed record.
//
// Nothing here throws, recurses without bound or reads past the text: any
// input gives a value or one error text. Arrays and objects nested more than
// 128 levels fail with "recursion limit exceeded"; values that are skipped
// (members that name no field) are walked without recursion and not counted.
//
// Strings: the reader refuses invalid UTF-8 ("invalid unicode code point") and
// accepts \u0000 (a NUL inside the text; see text::contains_nul). The writer always
// emits valid UTF-8, replacing invalid bytes with U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "flash_client/result.hpp"

namespace maelo::json {

inline constexpr int kMaxDepth = 128;



// ---------------------------------------------------------------- reader

struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float
};

// A forward-only cursor over one JSON text. The first fault is kept and every
// later call returns false, so callers can simply propagate `false`.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  // The fault as "<message> at line L column C".
  std::string error_text() const;

  // Records the fault at the current position (the byte about to be read).
  bool fail(std::string_view message);
  // Records the fault at byte offset `at`.
  bool fail_at(std::string_view message, std::size_t at);

  // Skips whitespace; returns the next byte, or -1 at the end of the text.
  int peek_ws();
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // The opening quote must already be consumed; decodes into `out`.
  bool read_string(std::string& out);
  // At '-' or a digit.
  bool read_number(Number& out);
  // At the first letter of true, false or null: consumes the literal.
  bool read_literal(std::string_view literal);
  // Consumes one well-formed value of any kind without recursion and without
  // depth limit. Its strings are checked for form only (any \uXXXX passes).
  bool skip_value();

  // Type fault for the value at the current position: consumes scalars to
  // name them ("invalid type: string \"x\", expected a boolean").
  bool fail_invalid_type(std::string_view expected);
  // The same faults for a number that has already been read.
  bool fail_invalid_type_number(const Number& n, std::string_view expected);
  bool fail_invalid_value_integer(const Number& n, std::string_view expected);

  // Nesting: every array or object that is read (not skipped) enters a level.
  bool enter();
  void leave() { --depth_; }

  // Iteration inside an array whose '[' was consumed; `first` starts true.
  // Returns 1 for another element, 0 at ']' (not consumed), -1 on a fault.
  int next_element(bool& first);
  // Iteration inside an object whose '{' was consumed: reads the next key into
  // `key` and returns 1; 0 at '}' (not consumed); -1 on a fault.
  int next_key(bool& first, std::string& key);
  bool expect_colon();
  // End of a positional record: only ']' may follow its last field.
  bool end_positional();
  // After the top-level value only whitespace may follow.
  bool finish();

 private:
  bool read_hex4(unsigned& out);
  bool scan_string(std::string* out);
  bool scan_number(Number* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  std::string message_;
  std::size_t error_at_ = 0;
};

// ---------------------------------------------------------------- writer

// Compact (no whitespace) or pretty (two-space indentation, ": " after keys,
// "[]" / "{}" for empty containers, no final line break).
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void element();  // before every array element
  void end_array();

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);  // shortest round-trip form; null when not finite

 private:
  void separator();
  void newline_indent(std::size_t level);

  std::string& out_;
  bool pretty_;
  std::vector<bool> first_;  // per open container: nothing written yet
};

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other bytes below
// 0x20 as \u00xx (lowercase), everything else (including "/" and 0x7F) raw.
void append_string(std::string& out, std::string_view text);
// Shortest decimal form that reads back to the same double.
void append_double(std::string& out, double value);

// ---------------------------------------------------------------- generic value

class Value;
using Array = std::vector<Value>;
// Members in text order; a name given twice keeps the later value (in the
// place of the first).
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  // Non-negative integers are kept as unsigned so equal numbers compare equal.
  Value(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = i;
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const {
    return std::holds_alternative<std::uint64_t>(v_) || std::holds_alternative<std::int64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_negative() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // The member's value, or nullptr when absent or not an object.
  const Value* find(std::string_view name) const;

  const Storage& storage() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// Reads one JSON text (whitespace around it allowed, nothing else).
Result<Value> parse(std::string_view text);
// Reads one value at the reader's position (used for `Value` record fields).
bool read_value(Reader& reader, Value& out);

std::string write(const Value& value);
std::string write_pretty(const Value& value);
void write_value(Writer& writer, const Value& value);

}  // namespace maelo::json
