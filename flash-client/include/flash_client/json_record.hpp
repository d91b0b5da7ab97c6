/*
 * Converts structs to and from JSON text, and to a one-line log form, driven at compile time by a
 * constexpr table of names and member pointers. Reading enters through read_record or
 * read_record_at, which pass one Reader down through read_any and read_record_any as they call
 * each other for nested values. A fault comes back as false, while its text stays in the shared
 * Reader. Writing and logging walk the same table through write_any and log_any, so all three
 * forms agree on field names and declaration order. A field type that none of them supports stops
 * the build.
 */
#pragma once
// Reading and writing structs as JSON records.
//
// A struct becomes a record by specialising maelo::json::Record with its name
// and its field table in declaration order:
//
//   template <> struct maelo::json::Record<Config> {
//     static constexpr std::string_view name = "Config";
//     static constexpr auto fields = std::tuple{
//         maelo::json::field("bays", &Config::bays),
//         maelo::json::field("sticker", &Config::sticker),
//         maelo::json::field_with_default("nvme_preflashed", &Config::nvme_preflashed)};
//   };
//
// Then maelo::read_record<Config>(text), maelo::to_json(cfg),
// maelo::to_json_pretty(cfg) and maelo::to_log(cfg) work.
//
// Reading rules: an object (keys in any order, unknown keys skipped, a field
// twice is "duplicate field `x`", an absent field "missing field `x`") or an
// array of the field values in order ("invalid length N, expected struct X
// with M elements" when short). A field made with field_with_default keeps
// the struct's own initial value when absent, also when the array form ends
// before it; an std::optional field absent from an object is empty (in the
// array form it needs field_with_default to be left out).
// Field kinds: std::string, bool, std::uint32_t, std::uint64_t, std::int64_t,
// double, std::optional<K>, std::vector<K>, std::map<std::string, K> (a name
// twice keeps the later value), json::Value, and other records.
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "flash_client/json.hpp"
#include "flash_client/result.hpp"
#include "flash_client/text.hpp"

namespace maelo::json {

// One row of a field table. Both template parameters are deduced from the member pointer, so the
// readers and writers pick the right overload from M without a runtime type tag.
template <class T, class M>
struct Field {
  // Only a view, so the characters must outlive the table; a string literal does.
  std::string_view name;
  M T::*member;
  // Looked at by the two record readers only; writing and logging put the field out whatever this
  // says.
  bool has_default;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, false};
}
template <class T, class M>
constexpr Field<T, M> field_with_default(std::string_view name, M T::*member) {
  return {name, member, true};
}

// Left undefined on purpose: a struct without a specialisation fails Described. The specialisation
// must come before the first use of the struct with these functions.
template <class T>
struct Record;

// Checks only that the name and the table exist. Whether each field's type is supported shows
// later, when read_any, write_any or log_any is instantiated for it.
template <class T>
concept Described = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
// Matches maps keyed by std::string only, as JSON member names are strings; a map with another key
// type ends in the static_assert.
template <class V, class C, class A> struct is_map<std::map<std::string, V, C, A>> : std::true_type {};

// Depends on T so that the static_assert fires only when its branch is instantiated for an
// unsupported type; a plain false could be rejected as soon as the template is parsed.
template <class T> inline constexpr bool dependent_false = false;

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
std::string struct_kind() {
  return fmt::format("struct {}", Record<T>::name);
}

// Expected part of the length fault: three fields give "struct Config with 3 elements", one field
// gives "1 element".
template <class T>
std::string length_text() {
  constexpr std::size_t n = field_count<T>();
  return fmt::format("struct {} with {} element{}", Record<T>::name, n, n == 1 ? "" : "s");
}

// Overloads are found by ordinary lookup, because no argument type lives in detail. Those for
// plain types must therefore be declared above the templates that call them, or a std::string
// field would fall into the general template and fail to build.
template <class T> bool read_any(Reader& r, T& out);

inline bool read_any(Reader& r, std::string& out) {
  if (r.peek_ws() == '"') {
    r.advance();
    return r.read_string(out);
  }
  return r.fail_invalid_type("a string");
}

inline bool read_any(Reader& r, bool& out) {
  int c = r.peek_ws();
  if (c == 't') {
    if (!r.read_literal("true")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    if (!r.read_literal("false")) return false;
    out = false;
    return true;
  }
  return r.fail_invalid_type("a boolean");
}

// Reads an integer that must fit U. A fraction is a type fault, while a negative or too large
// integer is a value fault: 4294967296 for a u32 exceeds 4294967295 and is refused, not wrapped.
// `out` changes only on success.
template <class U>
bool read_unsigned(Reader& r, U& out, std::string_view kind) {
  int c = r.peek_ws();
  // read_number may only be called at '-' or a digit, so other values are turned away first.
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(kind);
  Number n;
  if (!r.read_number(n)) return false;
  if (n.kind == Number::Kind::Float) return r.fail_invalid_type_number(n, kind);
  if (n.kind == Number::Kind::Negative || n.u > std::numeric_limits<U>::max())
    return r.fail_invalid_value_integer(n, kind);
  out = static_cast<U>(n.u);
  return true;
}

inline bool read_any(Reader& r, std::uint32_t& out) { return read_unsigned(r, out, "u32"); }
inline bool read_any(Reader& r, std::uint64_t& out) { return read_unsigned(r, out, "u64"); }

inline bool read_any(Reader& r, std::int64_t& out) {
  int c = r.peek_ws();
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("i64");
  Number n;
  if (!r.read_number(n)) return false;
  if (n.kind == Number::Kind::Float) return r.fail_invalid_type_number(n, "i64");
  if (n.kind == Number::Kind::Negative) {
    out = n.i;
    return true;
  }
  // Non-negative numbers arrive in n.u, which reaches beyond the signed range: 9223372036854775807
  // is accepted, 9223372036854775808 is refused before the cast.
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return r.fail_invalid_value_integer(n, "i64");
  out = static_cast<std::int64_t>(n.u);
  return true;
}

inline bool read_any(Reader& r, double& out) {
  int c = r.peek_ws();
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("f64");
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    // Integers are accepted for a double field, but those above 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Negative: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

inline bool read_any(Reader& r, Value& out) { return read_value(r, out); }

// Declared ahead because read_any and read_record_any call each other for nested records.
template <class T>
bool read_record_any(Reader& r, T& out);

template <class T>
bool read_any(Reader& r, T& out) {
  if constexpr (is_optional<T>::value) {
    // null is tested before the inner type is tried, so an optional Value reads null as empty, not
    // as a Value holding null.
    if (r.peek_ws() == 'n') {
      if (!r.read_literal("null")) return false;
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!read_any(r, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (r.peek_ws() != '[') return r.fail_invalid_type("a sequence");
    // Counts this nesting level. The fault paths below skip leave(), which is harmless because a
    // failed Reader refuses all further reading.
    if (!r.enter()) return false;
    r.advance();
    // The text replaces the list: elements the struct held by default are dropped, not added to.
    out.clear();
    bool first = true;
    for (;;) {
      int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      typename T::value_type v{};
      if (!read_any(r, v)) return false;
      out.push_back(std::move(v));
    }
    r.advance();  // ']'
    r.leave();
    return true;
  } else if constexpr (is_map<T>::value) {
    if (r.peek_ws() != '{') return r.fail_invalid_type("a map");
    if (!r.enter()) return false;
    r.advance();
    out.clear();
    bool first = true;
    std::string key;
    for (;;) {
      int more = r.next_key(first, key);
      if (more < 0) return false;
      if (more == 0) break;
      if (!r.expect_colon()) return false;
      typename T::mapped_type v{};
      if (!read_any(r, v)) return false;
      // Overwrites on a repeated name, so {"a":1,"a":2} leaves a = 2; a record would report a
      // duplicate field instead.
      out.insert_or_assign(std::move(key), std::move(v));
    }
    r.advance();  // '}'
    r.leave();
    return true;
  } else if constexpr (Described<T>) {
    return read_record_any(r, out);
  } else {
    static_assert(dependent_false<T>, "no JSON reading for this field type");
  }
}

template <class T, std::size_t I>
bool read_field(Reader& r, T& out) {
  const auto& f = std::get<I>(Record<T>::fields);
  return read_any(r, out.*(f.member));
}

// Reads the members up to '}' in whatever order they come, then settles the fields that were
// absent. The '{' has been consumed by read_record_any.
template <class T, std::size_t... I>
bool read_object_form(Reader& r, T& out, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  std::array<bool, n> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    int more = r.next_key(first, key);
    if (more < 0) return false;
    if (more == 0) break;
    // n stands for "no such field". The fold below stops at the first equal name: with fields
    // bays, sticker and nvme_preflashed, the key "sticker" gives 1 and an unknown key leaves 3.
    std::size_t index = n;
    ((key == std::get<I>(Record<T>::fields).name ? (index = I, true) : false) || ...);
    // Must come before seen[index], which has no slot n. Unknown keys are not tracked, so one may
    // appear twice without a fault.
    if (index == n) {
      if (!r.expect_colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[index]) return r.fail(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    if (!r.expect_colon()) return false;
    bool ok = true;
    ((index == I ? (ok = read_field<T, I>(r, out)) : false) || ...);
    if (!ok) return false;
  }
  r.advance();  // '}'
  // The fold below checks fields in declaration order and stops at the first missing one, so a
  // single name is reported.
  bool ok = true;
  auto check = [&](const auto& f, bool was_seen) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    // A default field is left as `out` held it. This comes before the optional case, so an absent
    // optional with a default keeps its initial value, while one without is emptied.
    if (was_seen || f.has_default) return true;
    if constexpr (is_optional<M>::value) {
      (out.*(f.member)).reset();
      return true;
    } else {
      // Positioned just past the closing brace, whatever follows it.
      r.fail_at(fmt::format("missing field `{}`", f.name), r.pos());
      return false;
    }
  };
  ((ok = check(std::get<I>(Record<T>::fields), seen[I])) && ...);
  return ok;
}

// Fills the fields in table order from the array's elements. With three fields, the last having a
// default, two values are accepted; one value fails with "invalid length 1".
template <class T, std::size_t... I>
bool read_positional_form(Reader& r, T& out, std::index_sequence<I...>) {
  bool first = true;
  std::size_t present = 0;
  bool ended = false;
  auto one = [&](const auto& f) {
    if (!ended) {
      int more = r.next_element(first);
      if (more < 0) return false;
      if (more > 0) {
        if (!read_any(r, out.*(f.member))) return false;
        ++present;
        return true;
      }
      // The ']' stays unread and next_element is not called again; the remaining fields now pass
      // only if they have a default.
      ended = true;
    }
    if (f.has_default) return true;
    r.advance();  // ']'
    // Positioned just past the closing bracket, like a missing field.
    r.fail_at(fmt::format("invalid length {}, expected {}", present, length_text<T>()), r.pos());
    return false;
  };
  bool ok = true;
  ((ok = one(std::get<I>(Record<T>::fields))) && ...);
  if (!ok) return false;
  // The array ended early but every field left had a default, so the ']' is still to be consumed.
  if (ended) {
    r.advance();  // ']'
    return true;
  }
  // All fields were read from elements, so what follows has not been looked at yet; an extra
  // element is refused here.
  return r.end_positional();
}

// Accepts both record forms and keeps the nesting count balanced on success. On failure `out` may
// be partly filled.
template <class T>
bool read_record_any(Reader& r, T& out) {
  constexpr auto seq = std::make_index_sequence<field_count<T>()>{};
  int c = r.peek_ws();
  if (c != '{' && c != '[') return r.fail_invalid_type(struct_kind<T>());
  if (!r.enter()) return false;
  r.advance();
  bool ok = c == '{' ? read_object_form(r, out, seq) : read_positional_form(r, out, seq);
  if (!ok) return false;
  r.leave();
  return true;
}

// ---- writing

inline void write_any(Writer& w, const std::string& v) { w.string(v); }
inline void write_any(Writer& w, bool v) { w.boolean(v); }
inline void write_any(Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_any(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_any(Writer& w, std::int64_t v) { w.i64(v); }
inline void write_any(Writer& w, double v) { w.f64(v); }
inline void write_any(Writer& w, const Value& v) { write_value(w, v); }

// Being an exact match, this template wins over converting overloads: an int field reaches the
// static_assert rather than being turned silently into a bool, a wider integer or a Value.
template <class T>
void write_any(Writer& w, const T& v) {
  if constexpr (is_optional<T>::value) {
    // An empty optional still gets its key, so the text also reads back when the field is
    // required.
    if (v) write_any(w, *v); else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_any(w, e);
    }
    w.end_array();
  } else if constexpr (is_map<T>::value) {
    w.begin_object();
    // Entries come out in the map's own order, not in the order they were read.
    for (const auto& [k, e] : v) {
      w.key(k);
      write_any(w, e);
    }
    w.end_object();
  } else if constexpr (Described<T>) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.name), write_any(w, v.*(f.member))), ...);
        },
        Record<T>::fields);
    w.end_object();
  } else {
    static_assert(dependent_false<T>, "no JSON writing for this field type");
  }
}

// ---- log form: Name { field: value, ... }

inline void log_any(std::string& out, const std::string& v) { out += ::maelo::text::quoted(v); }
inline void log_any(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void log_any(std::string& out, std::uint32_t v) { out += fmt::to_string(v); }
inline void log_any(std::string& out, std::uint64_t v) { out += fmt::to_string(v); }
inline void log_any(std::string& out, std::int64_t v) { out += fmt::to_string(v); }
inline void log_any(std::string& out, double v) { append_double(out, v); }
inline void log_any(std::string& out, const Value& v) { out += write(v); }

// Builds text for people, with None and Some(...) for optionals; it is not JSON and nothing here
// reads it back.
template <class T>
void log_any(std::string& out, const T& v) {
  if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      log_any(out, *v);
      out += ')';
    }
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      log_any(out, e);
    }
    out += ']';
  } else if constexpr (is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      out += ::maelo::text::quoted(k);
      out += ": ";
      log_any(out, e);
    }
    out += '}';
  } else if constexpr (Described<T>) {
    out += Record<T>::name;
    out += " { ";
    bool first = true;
    // The comma fold runs left to right, clearing `first` after the first field so that separators
    // stand only between fields. A record without fields gives "Name {  }".
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ", ", first = false, out += f.name, out += ": ", log_any(out, v.*(f.member))),
           ...);
        },
        Record<T>::fields);
    out += " }";
  } else {
    static_assert(dependent_false<T>, "no log form for this field type");
  }
}

}  // namespace detail

// Reads one record from the reader's position (for records nested in
// hand-written readers).
template <Described T>
bool read_record_at(Reader& reader, T& out) {
  // Does not call finish(), so the caller can go on reading after the record. Default fields
  // absent from the text keep what `out` held on entry, so pass a fresh object.
  return detail::read_record_any(reader, out);
}

}  // namespace maelo::json

namespace maelo {

// The record, or one error text "<message> at line L column C".
template <json::Described T>
Result<T> read_record(std::string_view text) {
  json::Reader reader(text);
  // Value-initialised so that absent default fields show the struct's own initial values.
  T out{};
  // finish() runs only after a good record and refuses trailing text; either failure has left its
  // fault in the reader for error_text().
  if (!json::detail::read_record_any(reader, out) || !reader.finish()) return fail(reader.error_text());
  return out;
}

// Compact JSON: keys in declaration order, no whitespace, absent optionals as null.
template <json::Described T>
std::string to_json(const T& record) {
  std::string out;
  json::Writer writer(out);
  json::detail::write_any(writer, record);
  return out;
}

// Two-space indented JSON, no final line break.
template <json::Described T>
std::string to_json_pretty(const T& record) {
  std::string out;
  json::Writer writer(out, true);
  json::detail::write_any(writer, record);
  return out;
}

// One-line log form: Device { id: "1-1", name: "", serial: None, bay: 0 }
template <json::Described T>
std::string to_log(const T& record) {
  std::string out;
  json::detail::log_any(out, record);
  return out;
}

}  // namespace maelo
