// The log line format and the MAELO_LOG filter.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/log.hpp"

using maelo::log::Level;

// Each row parses one filter string and probes the result with level and target pairs. A row that
// must not parse carries on with the info filter, so its probes check the fallback as well.
TEST(LogFilter, DirectivesToWhatPasses) {
  struct Probe {
    Level level;
    const char* target;
    bool passes;
  };
  struct Case {
    std::optional<std::string> value;  // nullopt: unparsable, falls back to info
    bool parses;
    std::vector<Probe> probes;
  };
  const char* W = "maelo_daemon::workers";
  // F lies below W at a "::", so a directive for W also covers F unless a longer one names F
  // itself.
  const char* F = "maelo_daemon::workers::flasher";
  // A bare level is the default for targets that no directive matches: with
  // "warn,maelo_daemon::workers=debug" the dbus target passes at warn but not at info. Without a
  // bare level, unmatched targets get nothing, and the empty string parses to a filter that blocks
  // even errors. One bad directive rejects the whole string: "info,maelo_daemon::workers=loud"
  // fails.
  const Case cases[] = {
      {"info", true, {{Level::info, W, true}, {Level::warn, W, true}, {Level::debug, W, false}}},
      {"debug", true, {{Level::debug, F, true}, {Level::trace, F, false}}},
      {"TRACE", true, {{Level::trace, F, true}}},
      {"", true, {{Level::error, W, false}, {Level::info, "maelo_daemon::daemon", false}}},
      {"warn,maelo_daemon::workers=debug", true,
       {{Level::debug, F, true}, {Level::debug, W, true}, {Level::info, "maelo_daemon::dbus", false},
        {Level::warn, "maelo_daemon::dbus", true}}},
      // the longest matching target wins, whatever the order
      {"maelo_daemon::workers::flasher=error,maelo_daemon::workers=trace", true,
       {{Level::warn, F, false}, {Level::trace, "maelo_daemon::workers::kelvo_flasher", true}}},
      // a target covers paths below it at "::" only
      {"maelo_daemon::workers=debug", true,
       {{Level::debug, "maelo_daemon::workersx", false}, {Level::error, "maelo_daemon::daemon", false}}},
      {"info,maelo_daemon::dbus=off", true, {{Level::error, "maelo_daemon::dbus", false}, {Level::info, W, true}}},
      {" debug , ", true, {{Level::debug, W, true}}},
      {"verbose", false, {{Level::info, W, true}, {Level::debug, W, false}}},
      {"info,maelo_daemon::workers=loud", false, {{Level::info, W, true}, {Level::debug, W, false}}},
      {"=debug", false, {{Level::debug, W, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    auto parsed = maelo::log::parse_filter(*c.value);
    EXPECT_EQ(parsed.has_value(), c.parses);
    // The fallback is applied here, by the caller; parse_filter itself only reports the failure.
    auto filter = parsed.value_or(maelo::log::Filter::info());
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.target);
      EXPECT_EQ(filter.allows(p.level, p.target), p.passes) << static_cast<int>(p.level);
    }
  }
}

TEST(LogLine, FormatColourAndEscaping) {
  // 2026-12-16T03:22:03.000042Z
  const long long t = 1797391323LL * 1000000LL + 42;
  struct Case {
    Level level;
    const char* message;
    bool color;
    // Microseconds since the Unix epoch, passed in so that the expected line is fixed; nullopt
    // prints as "<unknown time>".
    std::optional<long long> now;
    std::string line;
  };
  // Level names are right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR. U+00A0 lies just past the C1 range and stays as it is. The NEL and CSI literal is split
  // because a hex escape swallows the hex digits after it: "\x85b" would read as one escape.
  const Case cases[] = {
      {Level::info, "Starting flash worker", false, t,
       "2026-12-16T03:22:03.000042Z  INFO maelo_daemon::daemon: Starting flash worker\n"},
      {Level::warn, "w", false, t, "2026-12-16T03:22:03.000042Z  WARN maelo_daemon::daemon: w\n"},
      {Level::error, "e", false, t, "2026-12-16T03:22:03.000042Z ERROR maelo_daemon::daemon: e\n"},
      {Level::debug, "d", false, t, "2026-12-16T03:22:03.000042Z DEBUG maelo_daemon::daemon: d\n"},
      {Level::trace, "t", false, std::nullopt, "<unknown time> TRACE maelo_daemon::daemon: t\n"},
      // one message is one line, whatever a caller put into it
      {Level::info, "Executing command: {\n\"a\":\r1\t}\x01", false, t,
       "2026-12-16T03:22:03.000042Z  INFO maelo_daemon::daemon: Executing command: {\\n\"a\":\\r1\\t}\\u{1}\n"},
      {Level::info, "caf\xc3\xa9 \xc2\xa0", false, t,
       "2026-12-16T03:22:03.000042Z  INFO maelo_daemon::daemon: caf\xc3\xa9 \xc2\xa0\n"},
      // C1 controls (NEL, CSI) are escaped too; a lone lead byte stays as it came
      {Level::info, "a\xc2\x85" "b\xc2\x9b" "c\xc2", false, t,
       "2026-12-16T03:22:03.000042Z  INFO maelo_daemon::daemon: a\\u{85}b\\u{9b}c\xc2\n"},
      {Level::error, "e", true, t,
       "\x1b[2m2026-12-16T03:22:03.000042Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mmaelo_daemon::daemon:\x1b[0m e\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The comparison covers the whole line, including the trailing newline and the colour codes.
    EXPECT_EQ(maelo::log::format_line(c.level, "maelo_daemon::daemon", c.message, c.color, c.now), c.line);
  }
}
