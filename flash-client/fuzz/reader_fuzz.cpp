// Feeds arbitrary bytes to the record reader and the generic parser and
// checks what every input must give: a value, or one error text of the
// form "<message> at line L column C" that points inside the input; and that
// whatever was read writes back to a text that reads to the same thing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flash_client/json.hpp"
#include "flash_client/records.hpp"
#include "flash_client/text.hpp"

namespace {

std::string_view g_input;

[[noreturn]] void fault(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "reader invariant broken: %.*s\n  detail: %s\n  input: %s\n", static_cast<int>(what.size()),
               what.data(), maelo::text::quoted(detail).c_str(), maelo::text::quoted(g_input).c_str());
  std::abort();
}

void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fault(what, detail);
}

// Every message the reader can give starts with one of these.
constexpr std::string_view kMessageStarts[] = {
    "EOF while parsing ",
    "invalid type: ",
    "invalid value: ",
    "invalid length ",
    "duplicate field `",
    "missing field `",
    "recursion limit exceeded",
    "trailing characters",
    "trailing comma",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected `:`",
    "expected value",
    "expected ident",
    "key must be a string",
    "invalid number",
    "number out of range",
    "invalid escape",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
};

// Parses a decimal without sign or leading zeros from the start of `s`.
bool take_number(std::string_view& s, std::size_t& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 12) out = out * 10 + static_cast<std::size_t>(s[n++] - '0');
  if (n == 0 || (n > 1 && s[0] == '0') || n == 12) return false;
  s.remove_prefix(n);
  return true;
}

void check_error(std::string_view text, std::string_view input) {
  check(maelo::text::is_valid_utf8(text), "error text is not valid UTF-8", text);
  for (unsigned char c : text) check(c >= 0x20 && c != 0x7F, "error text holds a control character", text);

  const std::size_t at = text.rfind(" at line ");
  check(at != std::string_view::npos && at > 0, "error text has no position suffix", text);
  const std::string_view message = text.substr(0, at);
  bool known = false;
  for (std::string_view start : kMessageStarts) known = known || message.starts_with(start);
  check(known, "unknown error message", text);

  std::string_view rest = text.substr(at + 9);
  std::size_t line = 0, column = 0;
  check(take_number(rest, line), "bad line number", text);
  check(rest.starts_with(" column "), "bad position suffix", text);
  rest.remove_prefix(8);
  check(take_number(rest, column) && rest.empty(), "bad column number", text);

  // The position names a place in the input: an existing line, and a column
  // no further than that line's end.
  check(line >= 1, "line counted from 0", text);
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = input.find('\n', start);
    check(nl != std::string_view::npos, "line beyond the input", text);
    start = nl + 1;
  }
  const std::size_t end = std::min(input.find('\n', start), input.size());
  check(column <= end - start, "column beyond the end of its line", text);
}

template <class T>
void check_record(std::string_view input) {
  const auto r = maelo::read_record<T>(input);
  if (!r) {
    check_error(r.error().message, input);
    return;
  }
  const std::string compact = maelo::to_json(*r);
  check(maelo::text::is_valid_utf8(compact), "written record is not valid UTF-8", compact);
  const auto again = maelo::read_record<T>(compact);
  check(again.has_value(), "written record does not read back", again ? compact : again.error().message);
  check(*again == *r, "record read back differs", compact);
  const auto pretty = maelo::read_record<T>(maelo::to_json_pretty(*r));
  check(pretty && *pretty == *r, "pretty record read back differs", compact);
  check(maelo::to_log(*r).find('\n') == std::string::npos, "log form spans lines", compact);
}

// What a parsed value holds: at most kMaxDepth levels, valid UTF-8 strings,
// and each name once per object (a repeated name keeps its later value).
void check_parsed(const maelo::json::Value& v, int depth) {
  if (const std::string* s = v.as_string()) check(maelo::text::is_valid_utf8(*s), "string is not valid UTF-8", *s);
  if (const auto* a = v.as_array()) {
    check(depth < maelo::json::kMaxDepth, "value nested beyond the limit");
    for (const auto& e : *a) check_parsed(e, depth + 1);
  }
  if (const auto* o = v.as_object()) {
    check(depth < maelo::json::kMaxDepth, "value nested beyond the limit");
    for (std::size_t i = 0; i < o->size(); ++i) {
      const std::string& name = (*o)[i].first;
      check(maelo::text::is_valid_utf8(name), "name is not valid UTF-8", name);
      for (std::size_t j = i + 1; j < o->size(); ++j) check((*o)[j].first != name, "name kept twice", name);
      check_parsed((*o)[i].second, depth + 1);
    }
  }
}

void check_value(std::string_view input) {
  const auto v = maelo::json::parse(input);
  if (!v) {
    check_error(v.error().message, input);
    return;
  }
  check_parsed(*v, 0);
  const std::string compact = maelo::json::write(*v);
  check(maelo::text::is_valid_utf8(compact), "written value is not valid UTF-8", compact);
  const auto again = maelo::json::parse(compact);
  check(again.has_value(), "written value does not read back", again ? compact : again.error().message);
  check(*again == *v, "value read back differs", compact);
  const auto pretty = maelo::json::parse(maelo::json::write_pretty(*v));
  check(pretty && *pretty == *v, "pretty value read back differs", compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  g_input = input;
  check_value(input);
  check_record<maelo::DaemonCommand>(input);
  check_record<maelo::StartUsbWorkerPayload>(input);
  check_record<maelo::NvmeScanRequest>(input);
  check_record<maelo::StartNvmeFarmPayload>(input);
  check_record<maelo::FlashResponse>(input);
  check_record<maelo::NvmeBayResult>(input);
  return 0;
}
