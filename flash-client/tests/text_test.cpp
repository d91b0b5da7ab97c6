// The shared text rules: UTF-8 repair by maximal subparts, the quoted and
// escaped forms, the error text, trimming.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "flash_client/text.hpp"

namespace text = maelo::text;

namespace {

// Each whitespace-separated hex word becomes one byte, so "C3 A9" gives a two-byte string. Reading
// ends at the first word that isn't hex.
std::string bytes(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  // An integer, because extracting into a char would take a single character instead of parsing a
  // hex number.
  unsigned v;
  while (in >> std::hex >> v) out += static_cast<char>(v);
  return out;
}

// Code points of a valid UTF-8 text, as upper-case hex words.
std::string code_points(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto u = text::utf8_unit(s, i);
    // No expected value contains this word, so an undecodable unit fails the comparison.
    if (!u.valid) return "invalid";
    char buf[16];
    // Pads to at least four digits, while U+1F600 keeps its five. The longest valid piece, a space
    // and "10FFFF", fits the buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(u.code_point));
    out += buf;
    i += u.length;
  }
  return out;
}

}  // namespace

// The examples of the Unicode standard's "U+FFFD Substitution of Maximal
// Subparts" (chapter 3.9, tables 3-8 to 3-11), and two short ones.
TEST(TextUtf8, RepairReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // In the first case F1 80 80 lacks its fourth byte, E1 80 its third and C2 its second: three
  // subparts, three FFFD. In the surrogate case ED can't be followed by A0, so ED, A0 and 80 are
  // replaced one by one.
  const Case cases[] = {
      {"truncated and lone", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
       "0061 FFFD FFFD FFFD 0062 FFFD 0063 FFFD FFFD 0064"},
      {"non-shortest forms", "C0 AF E0 80 BF F0 81 82 41", "FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD 0041"},
      {"surrogates", "ED A0 80 ED BF BF ED AF 41", "FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD 0041"},
      {"above U+10FFFF and FF", "F4 91 92 93 FF 41 80 BF 42", "FFFD FFFD FFFD FFFD FFFD 0041 FFFD FFFD 0042"},
      {"truncated sequences", "E1 80 E2 F0 91 92 F1 BF 41", "FFFD FFFD FFFD FFFD 0041"},
      {"overlong NUL", "41 C0 80 42", "0041 FFFD FFFD 0042"},
      {"truncated three-byte", "41 E2 82 42", "0041 FFFD 0042"},
      {"truncated at the end", "41 F0 9F 98", "0041 FFFD"},
      {"valid is kept", "41 C3 A9 E2 82 AC F0 9F 98 80 F4 8F BF BF", "0041 00E9 20AC 1F600 10FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = bytes(c.in);
    const std::string repaired = text::utf8_lossy(in);
    EXPECT_TRUE(text::is_valid_utf8(repaired));
    EXPECT_EQ(code_points(repaired), c.out);
    // Relies on no input encoding U+FFFD itself: an expected FFFD must always mean a repair.
    EXPECT_EQ(text::is_valid_utf8(in), std::string_view(c.out).find("FFFD") == std::string_view::npos);
  }
}

TEST(TextQuoted, EscapesControlsQuotesAndBadBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 13 carries the input past its embedded NUL; without it the string would
  // end after the tab.
  const Case cases[] = {
      {std::string("a\"\\\n\r\t\0\x1b\x7F\xC2\x85\xC3\xA9", 13), R"("a\"\\\n\r\t\0\u{1b}\u{7f}\u{85})" "\xC3\xA9\""},
      {"/var/tmp/b\xFF.deb", R"("/var/tmp/b\xFF.deb")"},
      // one maximal subpart, two bytes shown
      {"x\xE2\x82y", R"("x\xE2\x82y")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(TextEscaped, KeepsOneLineAndLeavesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"{\n\"a\":\r1\t}\x01", "{\\n\"a\":\\r1\\t}\\u{1}"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"a\xC2\x85" "b\xC2\x9B" "c\x7F", "a\\u{85}b\\u{9b}c\\u{7f}"},
      // quotes, backslashes, other characters and stray bytes stay as they came
      {"caf\xC3\xA9 \xC2\xA0 \"\\ \xC2", "caf\xC3\xA9 \xC2\xA0 \"\\ \xC2"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, since the call appends to what the string already holds.
    std::string out;
    text::append_escaped(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(TextHelpers, ErrorTrimAndNames) {
  EXPECT_EQ(text::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(text::os_error_message(EACCES), "Permission denied");
  EXPECT_EQ(text::trim(" \t\v\f\r\nab c\n "), "ab c");
  // Plain trimming leaves U+00A0 alone; the Unicode variant below strips it.
  EXPECT_EQ(text::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(text::trim_unicode_space("\xC2\xA0\xE3\x80\x80 x y\xE2\x80\xA8\t"), "x y");
  // E2 80 begins the encoding of U+2028 but is cut short, so it doesn't count as a space.
  EXPECT_EQ(text::trim_unicode_space("x\xE2\x80"), "x\xE2\x80");
  EXPECT_EQ(text::unicode_space_length("\xE2\x80\x89z"), 3u);
  EXPECT_EQ(text::unicode_space_length("z "), 0u);
  EXPECT_TRUE(text::contains_nul(std::string("/tmp/a\0b", 8)));
  EXPECT_FALSE(text::contains_nul("/tmp/ab"));
  EXPECT_TRUE(text::has_extension("/a/b.c/x.iso", "iso"));
  EXPECT_FALSE(text::has_extension("/a/b.iso/x", "iso"));
  // A name's leading dot starts no extension; in "..iso" the second dot does.
  EXPECT_FALSE(text::has_extension("/a/.iso", "iso"));
  EXPECT_TRUE(text::has_extension("/a/..iso", "iso"));
  EXPECT_FALSE(text::has_extension("/a/x.ISO", "iso"));
}

TEST(TextUtf8, CutsOnlyBetweenCharacters) {
  // "a", U+00E9, U+20AC, U+1F600: characters of one to four bytes.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // The characters start at bytes 0, 1, 3 and 6 and the text ends at 10. Offset 4 lies inside the
  // three-byte character, so it moves back to 3 or on to 6; 15 is past the end and becomes 10.
  struct Case {
    std::size_t at, toward_start, toward_end;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 3}, {4, 3, 6}, {5, 3, 6}, {7, 6, 10}, {9, 6, 10}, {10, 10, 10}, {15, 10, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_boundary(s, c.at, text::Toward::start), c.toward_start) << c.at;
    EXPECT_EQ(text::utf8_boundary(s, c.at, text::Toward::end), c.toward_end) << c.at;
  }
  // With only continuation bytes there is no character start to find, so the search stops at 0.
  EXPECT_EQ(text::utf8_boundary("\x80\x80", 1, text::Toward::start), 0u);
}
