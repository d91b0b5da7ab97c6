// Log tails of boards that did not flash -> diagnosis and remedy.
#include "workers/flash_errors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "platform/regex.hpp"

using maelo::FlashResults;
using maelo::ParsedFlashError;

namespace {
// The expected titles are spelled out here rather than taken from the tested code, so a changed
// wording there fails these tests.
const std::string NOT_FOUND = "Device not found in recovery mode";
const std::string HANDSHAKE = "tegrarcm USB handshake failed";
const std::string TIMEOUT = "Device enumeration timed out";
const std::string HANDLE = "Could not open USB device handle";
const std::string IMAGE = "Missing partition image file";
const std::string BCT = "Boot Configuration Table (BCT) error";
const std::string DOWNLOAD = "Failed to transfer firmware to device over USB";
const std::string PERMISSION = "Permission denied";
const std::string USB0 = "USB network interface (usb0) failed to come up";
// The title when no rule matches; parse_flash_error() then gives no action.
const std::string NONE = "Flash script failed";
}  // namespace

TEST(FlashErrors, RulesTable) {
  // Each tail is diagnosed on its own. Rules need their pieces in order and, where joined by '.',
  // on one line: 'usb0 cannot' finds nothing because the rule wants cannot first. The tail with
  // 'failed to open device' and 'error: return value 1' fits two rules and gets the handshake
  // title, since that rule ranks higher even though its text comes second.
  struct Case {
    std::string tail;
    std::string title;
  } cases[] = {
      {"", NONE},
      {"all went fine but no verdict\n", NONE},
      {"Error: No Tegra device found\n", NOT_FOUND},
      {"NO DEVICE FOUND IN RECOVERY MODE", NOT_FOUND},
      {"no tegra\ndevice found\n", NONE},  // "." stops at the line feed
      {"[ 0.1 ] ERROR: return value 8\n", HANDSHAKE},
      {"flash error:\nreturn value 3\n", HANDSHAKE},  // "\s" crosses the line feed
      {"timeout while waiting for device\n", TIMEOUT},
      {"Error: something timeout\n", TIMEOUT},
      {"eRrOr: usb read timeout", TIMEOUT},
      {"error:\ntimeout\n", NONE},
      {"Error: step\r timeout", TIMEOUT},  // "." takes the carriage return
      {"Failed to open device /dev/bus/usb/001/004\n", HANDLE},
      {"failed to get device\n", HANDLE},
      {"cp: system.img: No such file or directory\n", NONE},
      {"No such file or directory: system.img\n", IMAGE},
      {"cannot find boot0.img\n", IMAGE},
      {"BCT file not found\n", BCT},
      {"failed to read the bct\n", BCT},
      {"Failed to download blob\n", DOWNLOAD},
      {"download of mb2 failed\n", DOWNLOAD},
      {"open: Permission denied\n", PERMISSION},
      {"network usb0 setup failed\n", USB0},
      {"cannot bring up usb0\n", USB0},
      // Earlier rules win over later ones.
      {"permission denied\nfailed to download\n", DOWNLOAD},
      {"failed to open device\nerror: return value 1\n", HANDSHAKE},
      {"line one\r\nno tegra device found\r\n", NOT_FOUND},
      // Chains of pieces: overlapping, repeated, and each alternative of a rule.
      {"notegradevicefound", NOT_FOUND},
      {"found device tegra no\n", NONE},
      {"device found no tegra\nno tegra device\n", NONE},
      {"a tegra no x tegra y device z found", NOT_FOUND},
      {"Timeout: waiting for the device", TIMEOUT},
      {"bcterror", BCT},
      {"cannot find boot.img\n", IMAGE},
      {"cannot find bootximg\n", NONE},  // "\." is a dot
      {"download\nfailed\n", NONE},
      {"NETWORK on USB0 FAILED", USB0},
      {"usb0 cannot\n", NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(maelo::parse_flash_error(c.tail).title, c.title) << c.tail;
}

TEST(FlashErrors, ActionsOfRules) {
  EXPECT_EQ(maelo::parse_flash_error("no device found in recovery mode"),
            (ParsedFlashError{NOT_FOUND, "Hold the recovery button while powering on. Check USB cable and port."}));
  EXPECT_EQ(maelo::parse_flash_error("bct error"),
            (ParsedFlashError{BCT, "Check that the correct device type is selected \u2014 BCT files are board-specific."}));
  EXPECT_EQ(maelo::parse_flash_error("cannot usb0"),
            (ParsedFlashError{USB0, "The device may not have booted the initrd correctly. Check the initrdlog for the "
                                    "device."}));
  // No rule means no action at all, nullopt and not an empty string; collect_device_errors() can
  // then use the fuse burn text as the whole action.
  EXPECT_EQ(maelo::parse_flash_error("nothing"), (ParsedFlashError{NONE, std::nullopt}));
}

TEST(FlashErrors, LargeLogsAreMatchedWithoutBlowingTheStack) {
  struct Case {
    // Printed on failure instead of the text, which runs to megabytes.
    std::string name;
    std::string text;
    std::string title;
  } cases[] = {
      {"2 MiB of lines, rule at the end", std::string(2 << 20, 'x') + "\npermission denied\n",
       PERMISSION},
      {"2 MiB single line with carriage returns", [] {
         // Each piece is 16 bytes and ends in a carriage return, which '.' matches, so 131,072 of
         // them form one line with many starts of the first rule's 'no'.
         std::string s;
         while (s.size() < (2u << 20)) s += "no progress 42%\r";
         return s + "Failed to download\r\n";
       }(),
       DOWNLOAD},
      // Each "no" starts a try that runs to the line's end: the plain search
      // gives up at the match limit before reaching the next line.
      {"1 MiB line of near misses, rule on the next line", [] {
         // At 16 bytes each, 65,536 copies fill the line. Each 'no' has tegra and device after it
         // but no found, so trying every start to the line's end grows with the square of the
         // count.
         std::string s;
         while (s.size() < (1u << 20)) s += "no tegra device ";
         return s + "\nno tegra device found\n";
       }(),
       NOT_FOUND},
      // Longer than the library's default step limit on one line.
      {"12 MiB line", "no " + std::string(12u << 20, 'x') + " tegra device found\n", NOT_FOUND},
      {"2 MiB of near misses", [] {
         // Here each try ends at its own line feed, but there are about 100,000 of these 21-byte
         // lines and none has found, so the whole text has to be ruled out.
         std::string s;
         while (s.size() < (2u << 20)) s += "no tegra device here\n";
         return s;
       }(),
       NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(maelo::parse_flash_error(c.text).title, c.title) << c.name;
}

TEST(FlashErrors, LongLinesAndLogsWithoutVerdict) {
  // Builds one long line for '.': each record ends in a carriage return and there is no line feed.
  // The result has at least the asked size, over by less than one record, and holds none of the
  // rules' words.
  auto progress = [](std::size_t bytes) {
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) s += "[ " + std::to_string(i % 100) + "% ] writing APP 4096/9000 bytes\r";
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string title;
  } cases[] = {
      // Pieces of every rule, each kept from its match by order, a line feed or a missing piece.
      {"near misses of every rule", progress(1u << 20) + "\nfound device tegra no\nno tegra\ndevice found\n"
                                    "error: x return value 1\nerror: return value x\nwaiting timeout device\n"
                                    "failed to get the device\nno such file or directory: boot0img\n.img cannot find\n"
                                    "not found bct\nbct failed to read\nerror bct\nfailed download\nfailed\ndownload\n"
                                    "permission\ndenied\nusb0 network failed\nusb0 cannot\n",
       NONE},
      {"trigger at the end of a 2 MiB carriage-return line", progress(2u << 20) + "cannot reach usb0\n", USB0},
      {"pieces spread over a 2 MiB line", "no" + progress(1u << 20) + "tegra" + progress(1u << 20) + "device found",
       NOT_FOUND},
      {"handshake after a megabyte of white space", "error:" + std::string(1u << 20, ' ') + "\n\r\n return value 7",
       HANDSHAKE},
      {"handshake words repeated on one long line", [] {
         // Every copy passes up to the place of the number and fails at the x; the last one,
         // followed by 5, must still be found.
         std::string s;
         while (s.size() < (1u << 20)) s += "error: return value x ";
         return s + "error: return value 5";
       }(),
       HANDSHAKE},
      {"handshake words repeated, no number", [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "error: return value x ";
         return s;
       }(),
       NONE},
      {"first piece on many lines, the rest on the last", [] {
         // Each line has download but not failed, and '.' can't cross to the next line, so just
         // the last one matches. That line also has bct, but none of the words the BCT rule, which
         // ranks higher, wants with it.
         std::string s;
         while (s.size() < (1u << 20)) s += "download ok\n";
         return s + "download of bct_br failed\n";
       }(),
       DOWNLOAD},
      {"capital letters and bytes outside ASCII", progress(1u << 16) + "\xc3\x89rror \xe2\x80\x94 PERMISSION DENIED\r\n",
       PERMISSION},
  };
  for (const auto& c : cases) EXPECT_EQ(maelo::parse_flash_error(c.text).title, c.title) << c.name;
}

// The rules' own patterns, searched plainly over the whole text, decide the
// verdict; on short texts that search is fast and exact. Random texts made of
// the rules' words, their near misses, white space and case changes must get
// the same verdict from the diagnosis.
TEST(FlashErrors, VerdictsAgreeWithThePlainPatterns) {
  // The order is the ranking: reference() returns the title of the first pattern that matches. It
  // has to agree with the order in the tested code, or texts that fit two rules would get
  // different verdicts.
  const std::array<std::pair<const char*, const std::string*>, 9> rules{{
      {"(?i)no.*tegra.*device.*found|no device found in recovery mode", &NOT_FOUND},
      {"(?i)error:\\s*return value\\s+(\\d+)", &HANDSHAKE},
      {"(?i)timeout.*waiting.*device|ERROR:.*timeout", &TIMEOUT},
      {"(?i)failed to get device|failed to open device", &HANDLE},
      {"(?i)no such file or directory.*\\.img|cannot find.*\\.img", &IMAGE},
      {"(?i)bct.*not found|failed to read.*bct|bct.*error", &BCT},
      {"(?i)failed to download|download.*failed", &DOWNLOAD},
      {"(?i)permission denied", &PERMISSION},
      {"(?i)network.*usb0.*failed|cannot.*usb0", &USB0},
  }};
  std::vector<maelo::platform::Regex> plain;
  // With newline_lf '.' stops at a line feed alone and takes a carriage return, as RulesTable
  // expects. The loop keeps the order, so plain[i] belongs to rules[i].
  for (const auto& [pattern, title] : rules)
    plain.emplace_back(pattern, maelo::platform::RegexOptions{.newline_lf = true});
  auto reference = [&](const std::string& text) {
    for (std::size_t i = 0; i < rules.size(); ++i)
      if (plain[i].search(text)) return *rules[i].second;
    return NONE;
  };
  // Words of each rule and their near misses; each text draws from one or two groups.
  const std::vector<std::vector<std::string>> groups{
      {"no", "tegra", "device", "found", "no device found in recovery mode", "recovery mode", "device found"},
      {"error:", "error", "return value", "return", "value", "7", "x", "error: return"},
      {"timeout", "waiting", "device", "error:", "error"},
      {"failed to get device", "failed to open device", "failed to", "get", "open", "device", "failed"},
      {"no such file or directory", "directory", ".img", "img", "cannot find", "cannot", "find", "x.img"},
      {"bct", "not found", "failed to read", "read", "error", "found"},
      {"failed to download", "download", "failed", "failed to"},
      {"permission denied", "permission", "denied"},
      {"network", "usb0", "usb", "failed", "cannot"},
      {"\xc3\xa9", "[ 42% ]", "ok", "x"},
  };
  // The gaps decide many verdicts: an empty one joins words, a line feed stops '.' but not '\s',
  // and a carriage return stops neither.
  const std::vector<std::string> gaps{" ", " ", "", "\n", "\r", "\r\n", "\t", "  \n ", ":", "-"};
  // The fixed seed repeats the same texts on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937 gen(20);
  std::map<std::string, int> seen;
  for (int round = 0; round < 20000; ++round) {
    // Both may be the same group. Mixing two gives texts that fit two rules, which tests their
    // ranking.
    const auto& first = groups[gen() % groups.size()];
    const auto& second = groups[gen() % groups.size()];
    std::string text;
    // Zero words give the empty text, whose verdict is the fallback.
    const int count = std::uniform_int_distribution<int>(0, 8)(gen);
    for (int i = 0; i < count; ++i) {
      const auto& group = gen() % 2 ? first : second;
      std::string word = group[gen() % group.size()];
      // About one lowercase letter in three is raised. The range check leaves the two bytes of the
      // UTF-8 letter as they are.
      for (auto& c : word)
        if (gen() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      text += word;
      text += gaps[gen() % gaps.size()];
    }
    const std::string expected = reference(text);
    ++seen[expected];
    // ASSERT stops at the first difference, and PrintToString escapes control characters, so the
    // gaps can be told apart in the message.
    ASSERT_EQ(maelo::parse_flash_error(text).title, expected) << testing::PrintToString(text);
  }
  // Every verdict came up, so every rule was checked against its pattern.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(FlashErrors, CollectDeviceErrorsWithAndWithoutFuseBurnFailure) {
  FlashResults results{
      {"1-1", {true, ""}},
      {"1-2", {false, "no device found in recovery mode"}},
      {"1-3", {false, ""}},
  };
  auto plain = maelo::collect_device_errors(results, std::nullopt);
  EXPECT_EQ(plain, (std::map<std::string, ParsedFlashError>{
                       {"1-2", {NOT_FOUND, "Hold the recovery button while powering on. Check USB cable and port."}},
                       {"1-3", {NONE, std::nullopt}}}));
  // The fuse burn text is appended to an action after a space, and becomes the action where there
  // was none.
  auto with_fuse = maelo::collect_device_errors(results, std::string("fuse tool broke"));
  EXPECT_EQ(with_fuse, (std::map<std::string, ParsedFlashError>{
                           {"1-2", {NOT_FOUND,
                                    "Hold the recovery button while powering on. Check USB cable and port. Fuse burn "
                                    "also failed: fuse tool broke"}},
                           {"1-3", {NONE, "Fuse burn also failed: fuse tool broke"}}}));
  // A flashed board gets no entry, so with no failed board the map stays empty and a fuse burn
  // failure doesn't appear in it.
  EXPECT_TRUE(maelo::collect_device_errors({{"1-1", {true, ""}}}, std::string("x")).empty());
}
