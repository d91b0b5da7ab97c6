// Removable drive listing against a stand-in lsblk found on PATH, and the real one once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "drives.hpp"
#include "flash_client/text.hpp"
#include "scoped_env.hpp"

namespace {

using Env = maelo::test::ScopedEnv;

// The fixture directory comes first, so its lsblk is found before a system one, while ordinary
// tools stay reachable through the rest of the path.
const std::string FIXTURE_PATH = std::string(STATION_FIXTURES) + "/bin:/usr/bin:/bin";

TEST(Drives, ListingTable) {
  // A row belongs here if it is removable or its transport is exactly "usb": sdc is fixed but on
  // USB, mmcblk0 is removable with a null transport. Listing order and the repeated sdb are kept,
  // a null model stays distinct from an empty one, and " usb" keeps its space.
  const std::string table =
      R"([{"path":"/dev/sdb","name":"sdb","model":"Ultra Fit","size_bytes":31104958464,"removable":true,"transport":"usb"},)"
      R"({"path":"/dev/sdc","name":"sdc","model":"Expansion HDD","size_bytes":2000398934016,"removable":false,"transport":"usb"},)"
      R"({"path":"/dev/mmcblk0","name":"mmcblk0","model":null,"size_bytes":63864569856,"removable":true,"transport":null},)"
      R"({"path":"/dev/sdd","name":"sdd","model":"","size_bytes":0,"removable":false,"transport":"usb"},)"
      R"({"path":"/dev/sdg","name":"sdg","model":null,"size_bytes":0,"removable":true,"transport":" usb"},)"
      R"({"path":"/dev/sdb","name":"sdb","model":"Ultra Fit","size_bytes":31104958464,"removable":true,"transport":"usb"}])";
  struct Case {
    std::string mode;
    std::string expected;  // UI JSON, or the error text
  };
  const Case cases[] = {
      {"table", table},
      {"no-devices", "[]"},
      {"not-array", "[]"},
      {"chatty", "[]"},
      {"unknown-column", "lsblk failed: lsblk: unknown column: BOGUS\n"},
      {"bad-utf8", "lsblk failed: lsblk: \xEF\xBF\xBD broken\n"},
      {"killed", "lsblk failed: "},
      {"garbage", "Failed to parse lsblk output: expected ident at line 1 column 2"},
  };
  Env path("PATH", FIXTURE_PATH);
  for (const auto& c : cases) {
    Env mode("FAKE_LSBLK_MODE", c.mode);
    auto r = station::list_removable_drives();
    // Success and failure collapse into one string, so a single expected column covers both
    // outcomes.
    std::string got = r ? station::to_ui_json(*r) : r.error().message;
    if (c.mode == "garbage")  // the reader's column past the first byte is its own business
      EXPECT_TRUE(got.starts_with("Failed to parse lsblk output: expected ident at line 1")) << got;
    else
      EXPECT_EQ(got, c.expected) << c.mode;
  }
}

TEST(Drives, MissingProgram) {
  // No directory on this PATH exists, so the program lookup itself fails with ENOENT, which is
  // error 2.
  Env path("PATH", "/nonexistent");
  auto r = station::list_removable_drives();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to run lsblk: No such file or directory (os error 2)");
}

TEST(Drives, RealLsblkLists) {
  if (std::system("command -v lsblk >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lsblk here";
  auto r = station::list_removable_drives();
  ASSERT_TRUE(r) << r.error().message;
  // The host's drives are unknown, so only the selection rule is checked; an empty list passes
  // too.
  for (const auto& d : *r) EXPECT_TRUE(d.removable || d.transport == "usb") << d.path;
}

// Tool output is decoded with one U+FFFD per maximal invalid subsequence.
TEST(Drives, LossyDecoding) {
  const std::string R = "\xEF\xBF\xBD";
  // E2 82 is a valid start of a three-byte character, so the pair yields one replacement. After ED
  // only 80 to 9F may follow, so in ED A0 80 the ED fails alone, then A0 and 80 each fail as stray
  // continuation bytes: three replacements.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xff\xfe", R + R},
      {"a\xE2\x82", "a" + R},              // truncated at the end
      {"\xE2\x82x", R + "x"},              // truncated before an ASCII byte
      {"\xC0\xAF", R + R},                 // overlong
      {"\xED\xA0\x80", R + R + R},        // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maelo::text::utf8_lossy(in), out) << in;
}

}  // namespace
