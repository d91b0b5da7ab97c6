// The generic JSON value, the string and number writers, the text helpers,
// and the field kinds that only the station's own files and answers use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "flash_client/json.hpp"
#include "flash_client/text.hpp"
#include "flash_client/json_record.hpp"

namespace {

// MAELO_FUZZ_ROUNDS runs the mutation loops longer on demand.
int mutation_rounds() {
  const char* v = std::getenv("MAELO_FUZZ_ROUNDS");
  // atoi gives 0 for text without leading digits, so an unset, non-numeric, zero or negative
  // setting falls back to 20000.
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 20000;
}

using maelo::json::Array;
using maelo::json::Object;
using maelo::json::Value;

// A record shaped like the station's files: defaults, maps, u64, optional,
// nested free-form values.
struct Manifest {
  std::string script;
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t total = 0;
  bool verbose = true;
  // A default that isn't empty tells an absent field from a given empty list: leaving args out
  // yields ["--default"], while writing [] yields [].
  std::vector<std::string> args = {"--default"};
  std::optional<std::string> note;
  std::int64_t offset = 0;
  double ratio = 0;
  Value extra;
  bool operator==(const Manifest&) const = default;
};

}  // namespace

// The specialisation must stand in a namespace enclosing the primary template, so the unnamed
// namespace is closed before it and reopened after. The order of the tuple is the order of members
// in the written text and of elements in the positional form. A plain field must be present,
// except that an optional one may be left out of an object and then reads as null.
template <> struct maelo::json::Record<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("script", &Manifest::script),
      field_with_default("sizes", &Manifest::sizes),
      field_with_default("total", &Manifest::total),
      field_with_default("verbose", &Manifest::verbose),
      field_with_default("args", &Manifest::args),
      field("note", &Manifest::note),
      field_with_default("offset", &Manifest::offset),
      field_with_default("ratio", &Manifest::ratio),
      field_with_default("extra", &Manifest::extra),
  };
};

namespace {

// Folds both outcomes into one string, so that a table row can expect either the rewritten record
// or an error marked with "ERR ".
std::string read_manifest(std::string_view text) {
  auto r = maelo::read_record<Manifest>(text);
  if (!r) return "ERR " + r.error().message;
  return maelo::to_json(*r);
}

// Error text without its position suffix.
std::string message_of(const std::string& text) {
  // Searching from the end cuts the last " at line ", even if the message itself quotes the same
  // words from the input. Text without a position comes back unchanged.
  const auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(JsonFieldKinds, Table) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A repeated key inside the sizes map keeps the later value, whereas a repeated field of the
  // record is an error. Whole numbers up to 18446744073709551615 stay integers. One more,
  // 18446744073709551616, is read as a floating point number, so it fails by type, while -1 for a
  // u64 is an integer and fails by value.
  const Case cases[] = {
      {R"({"script":"s"})",
       R"({"script":"s","sizes":{},"total":0,"verbose":true,"args":["--default"],"note":null,"offset":0,"ratio":0.0,"extra":null})"},
      // Positional: defaults fill the end, but an optional field without one
      // is still an element that must be there.
      {R"(["s",{"a":1},2,false,[],"n"])",
       R"({"script":"s","sizes":{"a":1},"total":2,"verbose":false,"args":[],"note":"n","offset":0,"ratio":0.0,"extra":null})"},
      {R"(["s"])", "ERR invalid length 1, expected struct Manifest with 9 elements"},
      {R"({"script":"s","sizes":{"a":1,"b":2,"a":18446744073709551615}})",
       R"({"script":"s","sizes":{"a":18446744073709551615,"b":2},"total":0,"verbose":true,"args":["--default"],"note":null,"offset":0,"ratio":0.0,"extra":null})"},
      {R"({"script":"s","total":18446744073709551615,"offset":-9223372036854775808,"ratio":-2})",
       R"({"script":"s","sizes":{},"total":18446744073709551615,"verbose":true,"args":["--default"],"note":null,"offset":-9223372036854775808,"ratio":-2.0,"extra":null})"},
      {R"({"script":"s","note":"n","extra":{"k":[1,-1,0.5,"x",true,null]}})",
       R"({"script":"s","sizes":{},"total":0,"verbose":true,"args":["--default"],"note":"n","offset":0,"ratio":0.0,"extra":{"k":[1,-1,0.5,"x",true,null]}})"},
      {R"({"script":"s","note":null})",
       R"({"script":"s","sizes":{},"total":0,"verbose":true,"args":["--default"],"note":null,"offset":0,"ratio":0.0,"extra":null})"},
      // Explicit null is read like any other value of the field's kind.
      {R"({"script":"s","verbose":null})", "ERR invalid type: null, expected a boolean"},
      {R"({"script":"s","args":null})", "ERR invalid type: null, expected a sequence"},
      {R"({"script":"s","sizes":null})", "ERR invalid type: null, expected a map"},
      {R"({"script":"s","sizes":[]})", "ERR invalid type: sequence, expected a map"},
      {R"({"script":"s","sizes":{"a":-1}})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"script":"s","total":18446744073709551616})",
       "ERR invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"script":"s","total":1.0})", "ERR invalid type: floating point `1.0`, expected u64"},
      {R"({"script":"s","offset":9223372036854775808})",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"script":"s","ratio":"1"})", "ERR invalid type: string \"1\", expected f64"},
      {R"({"script":"s","note":5})", "ERR invalid type: integer `5`, expected a string"},
      {R"({"script":"s","sizes":{"a":1,}})", "ERR trailing comma"},
      {R"({"sizes":{}})", "ERR missing field `script`"},
      {R"([])", "ERR invalid length 0, expected struct Manifest with 9 elements"},
      {R"({"script":"s","script":"t"})", "ERR duplicate field `script`"},
  };
  for (const auto& c : cases) {
    const std::string got = read_manifest(c.input);
    // Only error rows lose their position before the comparison. Record rows must match in full,
    // which also pins the defaults and the order of members.
    if (std::strncmp(c.expected, "ERR ", 4) == 0)
      EXPECT_EQ(message_of(got), c.expected) << c.input;
    else
      EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(JsonValue, ParseKinds) {
  auto v = maelo::json::parse(R"( {"a":[1,-2,2.5,"s",true,false,null,{}],"b":{"c":[]}} )");
  ASSERT_TRUE(v) << v.error().message;
  // Integers are kept by sign: 1 is reached through as_u64 and -2 through as_negative, while 2.5
  // is a double. A default-constructed Value stands for null.
  const Value expected(Object{
      {"a", Value(Array{Value(1), Value(-2), Value(2.5), Value("s"), Value(true), Value(false), Value(), Value(Object{})})},
      {"b", Value(Object{{"c", Value(Array{})}})},
  });
  EXPECT_EQ(*v, expected);
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(*v->find("a")->as_array()->at(0).as_u64(), 1u);
  EXPECT_EQ(*v->find("a")->as_array()->at(1).as_negative(), -2);
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonValue, RepeatedMemberKeepsTheLaterValue) {
  // The generic value accepts a repeated member and lets 3 replace 1. The record reader refuses
  // the same text when the repeated name is one of its fields.
  auto v = maelo::json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(maelo::json::write(*v), R"({"a":3,"b":2})");
}

TEST(JsonValue, DepthLimit) {
  // Builds balanced brackets, so nested(3) is "[[[]]]" and the only possible complaint is about
  // depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 levels are the most that are accepted, and 129 are refused. Changing the limit means
  // changing both numbers.
  EXPECT_TRUE(maelo::json::parse(nested(128)));
  auto too_deep = maelo::json::parse(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(message_of(too_deep.error().message), "recursion limit exceeded");
  // Far past the limit the answer is the same error, not a stack overflow.
  auto huge = maelo::json::parse(std::string(1'000'000, '{'));
  ASSERT_FALSE(huge);
  // Inside an object a key must come first, so the second brace is already a syntax error and the
  // depth limit is never reached. Opening brackets are valid values for each other and do run into
  // it.
  EXPECT_EQ(message_of(huge.error().message), "key must be a string");
  auto huge_arrays = maelo::json::parse(std::string(1'000'000, '['));
  ASSERT_FALSE(huge_arrays);
  EXPECT_EQ(message_of(huge_arrays.error().message), "recursion limit exceeded");
}

TEST(JsonValue, SyntaxErrors) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Input that ends too early names the construct still open, such as a list, an object or a
  // string, while a wrong character names what was expected in its place. A number too large for a
  // double is an error, though one too small reads as zero.
  const Case cases[] = {
      {"", "EOF while parsing a value"},     {"[1,2", "EOF while parsing a list"},
      {"{\"a\":1", "EOF while parsing an object"}, {"\"ab", "EOF while parsing a string"},
      {"[1 2]", "expected `,` or `]`"},      {"{\"a\" 1}", "expected `:`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"}, {"nulL", "expected ident"},
      {"]", "expected value"},               {"\"\\a\"", "invalid escape"},
      {"1.e3", "invalid number"},            {"-1e999", "number out of range"},
      {"{\"a\":1,}", "trailing comma"},      {"[1,]", "trailing comma"},
      {"{true:1}", "key must be a string"},  {"1 2", "trailing characters"},
      {"\"\\udfff\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\\u00", "EOF while parsing a string"},
      {"\"\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    auto r = maelo::json::parse(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(message_of(r.error().message), c.message) << c.input;
  }
}

TEST(JsonValue, NumbersReadAsTheirKind) {
  struct Case {
    const char* input;
    const char* written;
  };
  // The spelling decides the kind. "-0" becomes the integer 0 and loses its sign, while "-0.0"
  // stays a double and keeps it. "1E2" has an exponent, so it is a double although it is whole,
  // and is written as 100.0.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775808.0"},  // beyond i64: nearest double
      {"1E2", "100.0"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},  // underflow reads as zero
      {"0.1", "0.1"},
  };
  for (const auto& c : cases) {
    auto r = maelo::json::parse(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(maelo::json::write(*r), c.written) << c.input;
  }
}

TEST(JsonValue, PrettyWriting) {
  auto v = maelo::json::parse(R"({"a":[1,{"b":null}],"e":[],"o":{}})");
  ASSERT_TRUE(v);
  // Each level indents by two spaces, but an empty list or object stays on one line as [] or {}.
  EXPECT_EQ(maelo::json::write_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // The input is a std::string because one row contains a NUL byte. Its explicit length of 4
    // carries it past the point where a C string would end.
    std::string input, expected;
  };
  // DEL and "/" pass through unescaped, as does valid UTF-8. The cut-off pair E2 82 becomes a
  // single U+FFFD, but the encoded surrogate ED A0 80 becomes three, one for each byte.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 never reaches the bus: each bad sequence becomes U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    maelo::json::append_string(out, c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(maelo::text::is_valid_utf8(out));
  }
}

TEST(JsonWriter, DoublesReadBackExactly) {
  // Random bit patterns, rather than random values from a range, reach very large, very small and
  // subnormal doubles. The fixed seed repeats the same sequence on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    // Copying the bytes reinterprets them as a double without breaking the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN have no JSON number form. They are skipped here and checked after the
    // loop, where they are written as null.
    if (!std::isfinite(d)) continue;
    std::string out;
    maelo::json::Writer w(out);
    w.f64(d);
    auto back = maelo::json::parse(out);
    ASSERT_TRUE(back) << out;
    // as_float gives null when the text was read as an integer, so the value is then taken from
    // whichever integer kind holds it. The comparison is by value and doesn't tell 0.0 from -0.0.
    const double* f = back->as_float();
    const double got = f ? *f : back->as_u64() ? static_cast<double>(*back->as_u64())
                                               : static_cast<double>(*back->as_negative());
    EXPECT_EQ(got, d) << out;
  }
  std::string out;
  maelo::json::Writer w(out);
  w.begin_array();
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    // Inside an array, element() is called before each value is written.
    w.element();
    w.f64(d);
  }
  w.end_array();
  EXPECT_EQ(out, "[null,null,null]");
}

TEST(JsonValue, MutatedTextsNeverCrash) {
  const std::string seed = R"({"a":[1,-2.5e-3,"x\u00e9\ud83d\ude00",true,false,null,{"b":{}}],"c":"\\\/"})";
  // Holds JSON punctuation, letters of the literals and single bytes of UTF-8 sequences, so an
  // edit can break the structure, a word or an encoding.
  const std::string alphabet = "{}[]\",:\\ntrufalse0123456789-+.eE \t\x01\x80\xC3\xA9\xF0u";
  std::mt19937 rng(42);
  for (int i = 0; i < mutation_rounds(); ++i) {
    std::string s = seed;
    // Makes one to five edits. Each one overwrites a byte or inserts a run of one to three equal
    // bytes, so the text never gets shorter.
    for (int e = 0, n = 1 + static_cast<int>(rng() % 5); e < n && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      if (rng() % 2)
        s[at] = alphabet[rng() % alphabet.size()];
      else
        s.insert(at, std::string(rng() % 3 + 1, alphabet[rng() % alphabet.size()]));
    }
    auto r = maelo::json::parse(s);
    if (r) {
      // Whatever was read writes as valid JSON that reads back equal.
      auto again = maelo::json::parse(maelo::json::write(*r));
      ASSERT_TRUE(again) << s;
      EXPECT_EQ(*again, *r) << s;
    } else {
      // A refusal must still carry its position, whatever the mutation did.
      ASSERT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
