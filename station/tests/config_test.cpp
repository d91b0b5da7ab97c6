// The configuration file: defaults, reader errors, the exact file form, atomic saves.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "config.hpp"
#include "paths.hpp"

namespace {

namespace fs = std::filesystem;

// Tests compare this text byte for byte, so indentation, key order and the missing final line
// break are all part of the expected form. A new field or another default value has to be added
// here too.
constexpr std::string_view DEFAULT_FILE = R"({
  "bays": {
    "bays": [
      {
        "bay": 1,
        "usbid": "1-1"
      },
      {
        "bay": 2,
        "usbid": "1-2"
      },
      {
        "bay": 3,
        "usbid": "1-3"
      }
    ]
  },
  "sticker": {
    "hardware_version": "24w01",
    "hardware_number": "Q2401/FO",
    "input_voltage": "48",
    "current_draw": "1.33",
    "printer_usb_location": "/dev/usb/lp0",
    "ip": "10.0.0.55",
    "port": "9100"
  },
  "nvme_preflashed": false
})";

// A complete sticker object with all seven fields, spliced into the test documents so that a
// reported error comes from the part under test and not from a missing sticker field.
constexpr std::string_view STICKER =
    R"({"hardware_version":"v","hardware_number":"n","input_voltage":"i","current_draw":"c",)"
    R"("printer_usb_location":"p","ip":"a","port":"9"})";

// A file that cannot be opened reads as an empty string, because nothing is inserted from its
// buffer. The tests that watch for torn files rely on this: an absent or empty file equals none of
// the expected texts and so counts as torn.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes in place and makes no parent folders, so the directory must exist beforehand. The stream
// closes on return, which means the text is in the file before the next call reads it.
void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives each test a fresh root under /tmp and station paths inside it, so tests neither share
// files nor touch a real configuration.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal. The path in root keeps its own copy after the array is gone.
    char tmpl[] = "/tmp/station-config-XXXXXX";
    root = ::mkdtemp(tmpl);
    paths = station::StationPaths::under(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  station::StationPaths paths;
};

TEST_F(ConfigTest, MissingFileWritesTheDefaults) {
  ::umask(022);
  auto c = station::Config::load(paths);
  ASSERT_TRUE(c) << c.error().message;
  // The expected value comes from defaults(), while the text below is spelled out by hand;
  // together they pin both the values and their written form.
  EXPECT_EQ(*c, station::Config::defaults());
  std::string file = slurp(paths.config_file());
  EXPECT_EQ(file, DEFAULT_FILE);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 27);  // 28 lines, no final line break
  EXPECT_EQ(station::to_pretty_json(*c), DEFAULT_FILE);
  // With the umask of 022 set above, 0644 is the expected result: others may read the file but not
  // change it.
  EXPECT_EQ(fs::status(paths.config_file()).permissions(), fs::perms(0644));
  // The distance between the iterators is the number of directory entries. One means that the
  // first save left nothing beside the configuration file.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.config), fs::directory_iterator()), 1);
  // Present now: read, not rewritten.
  put(paths.config_file(), std::string("{\"bays\":[[]],\"sticker\":") + std::string(STICKER) + ",\"x\":1}");
  // The file just written differs from the defaults on purpose. It gives the bays object as an
  // array holding one empty list, has an unknown key "x" and lacks nvme_preflashed. Loading it
  // must yield no bays, ignore "x" and take false for the flag; three bays would mean the defaults
  // had been used again.
  auto again = station::Config::load(paths);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->bays.bays.empty());
  EXPECT_FALSE(again->nvme_preflashed);
}

// Each case feeds one malformed document straight to read_config, without a file, and checks the
// message including its position.
TEST_F(ConfigTest, ReaderErrors) {
  // A std::string copy is needed because the cases below build their documents with +, which does
  // not join a std::string and a string_view.
  const std::string s(STICKER);
  struct Case {
    std::string text;
    std::string error;  // a full text, or a prefix ending in " at line N" when the column is the reader's own
  };
  // Lines and columns count from 1, and a missing field is reported at the brace that closes its
  // object. In {"bays":{"bays":[]}} that is character 20; in the sticker case it is the inner
  // brace at 54. Of several missing fields the first in order is named. Keys are case-sensitive,
  // so "Bays" is just an unknown key and bays is still missing.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2"},
      {"{\"bays\":{\"bays\":[]},\"sticker\":" + s + ",\"nvme_preflashed\":null}",
       "invalid type: null, expected a boolean at line 1"},
      {"{\"bays\":{\"bays\":[]},\"sticker\":" + s + "} {}", "trailing characters at line 1"},
      {"{\"sticker\":" + s + "}", "missing field `bays` at line 1"},
      {"{\"bays\":{\"bays\":[]}}", "missing field `sticker` at line 1 column 20"},
      {"{\"bays\":{\"bays\":[]},\"sticker\":{\"hardware_version\":\"v\"}}",
       "missing field `hardware_number` at line 1 column 54"},
      {"{\"bays\":{\"bays\":[]},\"bays\":{\"bays\":[]}}", "duplicate field `bays` at line 1"},
      {"[{\"bays\":[]}]", "invalid length 1, expected struct Config with 3 elements at line 1 column 13"},
      {"{\"bays\":{\"bays\":[{\"bay\":-1,\"usbid\":\"1-1\"}]},\"sticker\":" + s + "}",
       "invalid value: integer `-1`, expected u32 at line 1"},
      {"{\"bays\":[{\"bay\":1,\"usbid\":\"1-1\"}],\"sticker\":" + s + "}",
       "invalid type: map, expected a sequence at line 1"},
      {"{\"Bays\":{\"bays\":[]},\"sticker\":" + s + "}", "missing field `bays` at line 1"},
      {"[]", "invalid length 0, expected struct Config with 3 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct Config at line 1"},
  };
  for (const auto& c : cases) {
    auto r = station::read_config(c.text);
    // Stops the test here, since the next line reads error(), which only a failed result has.
    ASSERT_FALSE(r) << c.text;
    const std::string& got = r.error().message;
    // A case that spells out a column is compared in full. The others match only up to the line
    // number, so their column may be any value.
    if (c.error.find(" column ") != std::string::npos)
      EXPECT_EQ(got, c.error) << c.text;
    else
      EXPECT_TRUE(got.starts_with(c.error + " column ")) << c.text << "\n  got: " << got;
  }
  // The array forms that do read.
  auto two = station::read_config("[[[]]," + s + "]");
  // Two elements are enough, because only the third, nvme_preflashed, may be left out. The inner
  // [[]] is the bays object written as an array whose one field is an empty list.
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_FALSE(two->nvme_preflashed);
  // Read from the outside in, the brackets are the configuration, the bays object, the list and
  // one bay with number 7 and usbid "9-9". The space in front and the line break and tab behind
  // check that surrounding whitespace is accepted while other trailing text is not.
  auto three = station::read_config(" [[[[7,\"9-9\"]]]," + s + ",true]\r\n\t");
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_TRUE(three->nvme_preflashed);
  EXPECT_EQ(three->bays.bays, (std::vector<maelo::Bay>{{7, "9-9"}}));
}

// Only a missing file may lead to defaults. A file that exists but cannot be read must give an
// error, otherwise the operator's settings would be silently replaced.
TEST_F(ConfigTest, LoadFailuresNeverFallBackToDefaults) {
  // put() makes no folders, and no load or save has run yet that could have made this one.
  fs::create_directories(paths.config);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  // The byte 0xff occurs nowhere in valid UTF-8. Its error names the encoding and gives no line or
  // column, unlike the parser's errors.
  const Case cases[] = {
      {"not UTF-8", [&] { put(paths.config_file(), "{\"x\":\"\xff\"}"); }, "stream did not contain valid UTF-8"},
      {"a directory", [&] { fs::create_directory(paths.config_file()); }, "Is a directory"},
      {"empty", [&] { put(paths.config_file(), ""); }, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // remove_all copes with whatever the previous case left, a file or a directory, and a missing
    // path is no error, so the first round passes too.
    fs::remove_all(paths.config_file());
    c.prepare();
    auto r = station::Config::load(paths);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The last case leaves an empty file, and it must still be empty: load has not written defaults
  // over it. The directory test comes first so that slurp is not called on a directory.
  EXPECT_TRUE(fs::is_directory(paths.config_file()) || slurp(paths.config_file()).empty());
}

TEST_F(ConfigTest, SaveFormAndRoundTrip) {
  station::Config c = station::Config::defaults();
  // An empty list has to be written as [] on one line, not opened and closed on two.
  c.bays.bays.clear();
  c.sticker.hardware_version = "24°w \"01\"\n\t\\/\x01";
  c.nvme_preflashed = true;
  ASSERT_TRUE(c.save(paths));
  std::string file = slurp(paths.config_file());
  EXPECT_TRUE(file.starts_with("{\n  \"bays\": {\n    \"bays\": []\n  },\n")) << file;
  // In the raw string the backslashes are literal, so this is exactly what must stand in the file,
  // including the comma after the value.
  EXPECT_NE(file.find(R"("hardware_version": "24°w \"01\"\n\t\\/\u0001",)"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("  \"nvme_preflashed\": true\n}")) << file;
  auto back = station::Config::load(paths);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing whole configurations shows that escaping and unescaping cancel out and that the
  // empty list and the flag survive as well.
  EXPECT_EQ(*back, c);
}

// A plain file takes the place of the configuration directory. This makes saving fail even for
// root, which a directory without write permission would not.
TEST_F(ConfigTest, SaveFailuresAreStructural) {
  put(root / "config", "a file where the directory should be");
  auto r = station::Config::defaults().save(paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory");
  auto l = station::Config::load(paths);  // the defaults cannot be written either
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "Not a directory");
}

// The names in the configuration directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator also returns names that begin with a dot, so a hidden temporary file would show
  // up in the comparisons.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The iteration order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// The directory listing is checked after a successful save, after a failed write and after a
// failed rename.
TEST_F(ConfigTest, SaveLeavesNoTemporaryOnAnyOutcome) {
  fs::create_directories(paths.config);
  // A leftover of an interrupted save is only stale data; it neither blocks nor joins the next save.
  put(paths.config / "config.json.tmp", "half a file");
  ASSERT_TRUE(station::Config::defaults().save(paths));
  EXPECT_EQ(slurp(paths.config_file()), DEFAULT_FILE);
  // Both names are still there, so the save neither used up nor removed the stale file, and it
  // added no third name.
  EXPECT_EQ(names_in(paths.config), (std::vector<std::string>{"config.json", "config.json.tmp"}));
  // Removed so that the cases below can expect config.json as the only name.
  fs::remove(paths.config / "config.json.tmp");

  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string error;
    // The names expected in the configuration directory after the failed save.
    std::vector<std::string> left;
  };
  // Kept so that the limit can be put back after each case.
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. When it is
  // ignored, write fails with EFBIG instead, and that is the "File too large" expected below.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  const Case cases[] = {
      {"the write fails",
       [&] {
         // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
         // one again without privileges. The default file is longer than 100 bytes, so the save is
         // bound to hit the limit.
         rlimit small = old_limit;
         small.rlim_cur = 100;  // a full disk after 100 bytes
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       "File too large", {"config.json"}},
      {"the rename fails",
       [&] {
         // A file cannot be renamed over a directory. The subfolder keeps the directory from being
         // empty, so a plain rmdir could not clear the way either. The config.json expected
         // afterwards is this directory.
         fs::remove(paths.config_file());
         fs::create_directories(paths.config_file() / "inside");
       },
       "Is a directory", {"config.json"}},
  };
  for (const auto& c : cases) {
    c.prepare();
    // The limit is restored directly after the save and before the checks, so that it cannot cut
    // off test output going to a file, and an ASSERT that leaves early does not leave it in force.
    auto r = station::Config::defaults().save(paths);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_EQ(names_in(paths.config), c.left) << c.what;
  }
  ::signal(SIGXFSZ, old_handler);
}

// Two station processes, each with a configuration it loaded itself, saving the
// same file over and over: every save succeeds and only whole files are seen.
TEST_F(ConfigTest, ConcurrentSaversInTwoProcesses) {
  // Puts a file in place before the fork, so that both children load an existing configuration and
  // the parent has whole content to read from the start.
  ASSERT_TRUE(station::Config::defaults().save(paths));
  // A failed check inside a forked child would not reach the parent's test result, so the children
  // send their failures as text through this pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The full file text each child will write, indexed by k and worked out in the parent before the
  // fork.
  std::vector<std::string> texts;
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    station::Config mine = station::Config::defaults();
    mine.sticker.hardware_version = "saver " + std::to_string(k);
    // 64 << 10 is 65536 equal letters, 'a' for one child and 'b' for the other. The size makes
    // each write take longer, and a mixed or cut file matches neither text.
    mine.sticker.hardware_number = std::string(64 << 10, static_cast<char>('a' + k));
    texts.push_back(station::to_pretty_json(mine));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit on every path. Returning from the test body would run
    // TearDown and delete the directory the other processes still use.
    if (pid == 0) {
      ::close(report[0]);
      // The line goes out in a single write. POSIX keeps pipe writes of up to PIPE_BUF bytes
      // whole, so short lines from the two children do not mix.
      auto fail = [&](const std::string& m) {
        const std::string line = "saver " + std::to_string(k) + ": " + m + "\n";
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(1);
      };
      // This may read the defaults or what the other child has already saved. Both differ from
      // this child's configuration only in the sticker, so replacing the sticker makes every save
      // equal to texts[k].
      auto loaded = station::Config::load(paths);
      if (!loaded) fail("load: " + loaded.error().message);
      loaded->sticker = mine.sticker;
      // Saving ends after 1.5 seconds or 5000 rounds, whichever comes first, so a fast disk does
      // not prolong the test and a slow one does not either.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < until; ++i)
        if (auto saved = loaded->save(paths); !saved) fail("save " + std::to_string(i) + ": " + saved.error().message);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(report[1]);
  int torn = 0;
  // Each round reads the file once and then asks, without blocking, whether a child has ended, so
  // the reads overlap with the saves.
  for (int alive = 2; alive > 0;) {
    const std::string text = slurp(paths.config_file());
    // Only three contents are legitimate: the defaults from before the fork and the full text of
    // either child.
    if (text != DEFAULT_FILE && text != texts[0] && text != texts[1]) ++torn;
    for (pid_t& pid : children) {
      int status = 0;
      // A child already collected is marked with -1. The test for pid > 0 matters because waitpid
      // takes -1 to mean any child.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        // Ending by a signal makes WIFEXITED false, so a crash counts as a failure just as a
        // nonzero exit code does.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        pid = -1;
        --alive;
      }
    }
  }
  std::string errors;
  char buf[512];
  // read returns 0 only when no write end is open any more. That is why the parent closed its own
  // copy; the children's copies went away when they exited.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) errors.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(torn, 0);
  const std::string last = slurp(paths.config_file());
  // Either child may have saved last, but the defaults are no longer accepted, because both were
  // to save over them.
  EXPECT_TRUE(last == texts[0] || last == texts[1]);
  EXPECT_EQ(names_in(paths.config), std::vector<std::string>{"config.json"});
}

// Readers never see a torn file while another process saves, and a process
// killed in the middle of a save leaves the old or the new file whole.
TEST_F(ConfigTest, SavesAreAtomic) {
  station::Config a = station::Config::defaults();
  station::Config b = a;
  // 256 << 10 is 262144 bytes, against a few hundred for a. The long write widens the time in
  // which a kill or a read can fall into the middle of a save.
  b.sticker.hardware_number = std::string(256 << 10, 'B');
  const std::string text_a = station::to_pretty_json(a), text_b = station::to_pretty_json(b);
  ASSERT_TRUE(a.save(paths));
  // The fixed seed gives the same waiting times in every run; where in a save the kill lands still
  // varies.
  std::mt19937 rng(7);
  int torn = 0, seen_b = 0;
  for (int round = 0; round < 4; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Even rounds save b and odd rounds a, starting with b. Results are dropped because the
      // parent judges by the file, and the loop has no exit: the child ends only by the SIGKILL
      // below.
      for (int i = 0;; ++i) (void)(i % 2 ? a : b).save(paths);
    }
    // Look for a random while, and at least until the other content showed up
    // once (bounded, for a loaded machine).
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 300)(rng));
    auto give_up = start + std::chrono::seconds(10);
    int seen_b_before = seen_b;
    // Goes on until the random time is over and b has been seen in this round, or until ten
    // seconds have passed. With a time of 150 ms and b first seen at 400 ms, it stops right after
    // 400 ms.
    for (auto now = start; now < until || (seen_b == seen_b_before && now < give_up);
         now = std::chrono::steady_clock::now()) {
      std::string text = slurp(paths.config_file());
      if (text == text_b) ++seen_b;
      else if (text != text_a) ++torn;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been collected by now, so no writer is left and the file is in its final
    // state. A killed save may leave a temporary file, which is why the directory is not listed
    // here.
    auto loaded = station::Config::load(paths);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen_b, 0);  // the saves did run while we looked
}

// Checks how HOME and the two XDG variables lead to the configuration and log folders. An XDG
// value counts only if it is an absolute path: a relative or empty one falls back to the folder
// below HOME, and with nothing set there is no result.
TEST(StationPaths, FromEnvironment) {
  struct Case {
    const char* home;
    const char* xdg_config;
    const char* xdg_data;
    std::string config, log;  // "" when the lookup fails
  };
  const Case cases[] = {
      {"/home/op", nullptr, nullptr, "/home/op/.config/ai.zorvik.maelo", "/home/op/.local/share/ai.zorvik.maelo/logs"},
      {"/home/op", "/etc/xdg-op", "/srv/data", "/etc/xdg-op/ai.zorvik.maelo", "/srv/data/ai.zorvik.maelo/logs"},
      {"/home/op", "relative/dir", "", "/home/op/.config/ai.zorvik.maelo", "/home/op/.local/share/ai.zorvik.maelo/logs"},
      {nullptr, nullptr, nullptr, "", ""},
  };
  // A null value removes the variable, which is a different case from setting it to an empty
  // string; the third row uses both kinds of fallback.
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  };
  // Copied into a string because the loop changes HOME, after which the pointer from getenv may no
  // longer be valid.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("XDG_CONFIG_HOME", c.xdg_config);
    set("XDG_DATA_HOME", c.xdg_data);
    auto p = station::StationPaths::from_environment();
    if (c.config.empty()) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config, c.config);
    EXPECT_EQ(p->config_file(), fs::path(c.config) / "config.json");
    EXPECT_EQ(p->log, c.log);
    // The table has no column for the data folder, so the webview path is checked against the data
    // path of the same result.
    EXPECT_EQ(p->webview(), p->data / "webview");
  }
  set("HOME", home.c_str());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

// lstat looks at a link itself, not its target. The mask keeps the permission bits with setuid,
// setgid and sticky. A missing path gives 0, which fails a comparison with 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The station's directories hold the sign-in tokens: whatever the umask, and whatever
// an earlier build left, no other user may enter them.
TEST_F(ConfigTest, StationDirectoriesArePrivate) {
  // Under umask 022 an ordinary mkdir with 0777 gives 0755, so a result of 0700 shows that the
  // function narrows the mode itself.
  const mode_t old_umask = ::umask(022);
  ::chmod(root.c_str(), 0755);
  struct Case {
    const char* what;
    // The cases call chmod explicitly because the umask would take the group's write bit away from
    // 0770 at creation.
    std::function<void(const fs::path&)> arrange;
    mode_t want;
  } cases[] = {
      {"missing, with a missing parent", [](const fs::path&) {}, 0700},
      {"ours and open to all", [](const fs::path& d) { fs::create_directories(d); ::chmod(d.c_str(), 0755); }, 0700},
      {"ours and group-writable", [](const fs::path& d) { fs::create_directories(d); ::chmod(d.c_str(), 0770); }, 0700},
      {"ours and already private", [](const fs::path& d) { fs::create_directories(d); ::chmod(d.c_str(), 0700); }, 0700},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own parent. The first arranges nothing, so there both the parent and the
    // folder are missing.
    const fs::path parent = root / ("case" + std::to_string(n++));
    const fs::path dir = parent / "ai.zorvik.maelo";
    c.arrange(dir);
    auto made = station::make_private_dir(dir);
    ASSERT_TRUE(made) << c.what << ": " << made.error().message;
    EXPECT_EQ(mode_of(dir), c.want) << c.what;
  }
  EXPECT_EQ(mode_of(root / "case0"), 0700u) << "a parent it had to make is private too";
  EXPECT_EQ(mode_of(root), 0755u) << "an existing parent keeps its mode";

  // Saving the configuration makes its directory the same way.
  station::StationPaths fresh = station::StationPaths::under(root / "fresh");
  // Neither "fresh" nor its configuration folder exists yet, so the save has to make both.
  ASSERT_TRUE(station::Config::defaults().save(fresh));
  EXPECT_EQ(mode_of(fresh.config), 0700u);

  // A plain file is not turned into a directory, and a path leading through it fails as well.
  put(root / "plain", "x");
  EXPECT_FALSE(station::make_private_dir(root / "plain"));
  EXPECT_FALSE(station::make_private_dir(root / "plain" / "below"));

  ::umask(old_umask);
}

// Where another user could put a folder of their own in place of the station's,
// the station would keep its tokens, configuration and images in it for them to
// read and swap. Each such folder is refused with a text that names it, and
// nothing is made in it, written to it or changed of it.
TEST_F(ConfigTest, FoldersOfAnotherUserAreRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  constexpr uid_t kOther = 65534;
  ::chmod(root.c_str(), 0755);
  // The mode is set explicitly after creation, since the umask would reduce 0777. The assertions
  // return only from this lambda, not from the test.
  auto theirs = [](const fs::path& d, mode_t mode) {
    fs::create_directories(d);
    ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
  };
  // lchown changes the owner of the link itself. chown would follow the link and give away its
  // target, which is a different case.
  auto their_link = [](const fs::path& link, const fs::path& to) {
    fs::create_directory_symlink(to, link);
    ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  };
  struct Case {
    const char* what;
    // Lays out the case below `base` and returns the station folder to ask for.
    std::function<fs::path(const fs::path& base)> arrange;
    std::string refusal;  // after the folder's quoted name; {base} stands for the case's folder
  } cases[] = {
      {"the folder is theirs, open to all",
       [&](const fs::path& b) { theirs(b / "ai.zorvik.maelo", 0777); return b / "ai.zorvik.maelo"; },
       ": it belongs to another user (uid 65534)"},
      {"the folder is theirs, closed",
       [&](const fs::path& b) { theirs(b / "ai.zorvik.maelo", 0755); return b / "ai.zorvik.maelo"; },
       ": it belongs to another user (uid 65534)"},
      {"the folder's name is their link to a folder of ours",
       [&](const fs::path& b) {
         // The target belongs to us, so only the link's owner can be the reason for the refusal.
         fs::create_directories(b / "ours");
         their_link(b / "ai.zorvik.maelo", b / "ours");
         return b / "ai.zorvik.maelo";
       },
       ": it is reached through \"{base}/ai.zorvik.maelo\", a link of another user (uid 65534)"},
      {"a parent is their link",
       [&](const fs::path& b) {
         fs::create_directories(b / "real/.cache");
         their_link(b / "home", b / "real");
         return b / "home/.cache/ai.zorvik.maelo";
       },
       ": it is reached through \"{base}/home\", a link of another user (uid 65534)"},
      {"our link leads to their link",
       [&](const fs::path& b) {
         // Two links in a row, the first one ours with a relative target. The refusal has to name
         // the second, so the owner of each link on the way counts and not just that of the first.
         fs::create_directories(b / "real");
         their_link(b / "theirs", b / "real");
         fs::create_directory_symlink("theirs", b / "cache");
         return b / "cache/ai.zorvik.maelo";
       },
       ": it is reached through \"{base}/theirs\", a link of another user (uid 65534)"},
      {"the folder would be made in theirs",
       [&](const fs::path& b) { theirs(b / "share", 0777); return b / "share/ai.zorvik.maelo"; },
       ": it lies in \"{base}/share\", a folder of another user (uid 65534)"},
      {"a parent every user may change",
       [&](const fs::path& b) {
         // Mode 0777 without the sticky bit lets any user rename or replace entries of others. The
         // same mode with the bit is accepted further down.
         fs::create_directories(b / "open");
         ::chmod((b / "open").c_str(), 0777);
         return b / "open/ai.zorvik.maelo";
       },
       ": it lies in \"{base}/open\", which every user may change"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root / ("case" + std::to_string(n++));
    fs::create_directories(base);
    const fs::path dir = c.arrange(base);
    // Records the path, type, mode and owner of everything below base, links as themselves. The
    // mode includes the type bits: a folder with 0755 appears as 40755. Equal lists before and
    // after show that nothing was added, removed, given away or changed in mode.
    auto listing = [&] {
      std::vector<std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(base)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        all.push_back(fmt::format("{} {:o} {}", e.path().string(), st.st_mode, st.st_uid));
      }
      std::sort(all.begin(), all.end());
      return all;
    };
    const auto before = listing();
    // The refusal must not depend on the way of opening. Even where the folder does not exist, the
    // ways that create nothing report the foreign parent instead of a missing folder.
    for (auto how :
         {station::DirCreation::create, station::DirCreation::existing_only, station::DirCreation::look_only}) {
      auto opened = station::open_station_dir(dir, how);
      ASSERT_FALSE(opened);
      std::string refusal = c.refusal;
      // Each refusal contains the six characters {base} at most once, so one replacement is
      // enough.
      if (auto at = refusal.find("{base}"); at != std::string::npos) refusal.replace(at, 6, base.string());
      EXPECT_EQ(opened.error().message, "Refused the folder \"" + dir.string() + "\"" + refusal);
    }
    EXPECT_FALSE(station::make_private_dir(dir));
    EXPECT_FALSE(station::make_private_dir(dir / "logs")) << "nor is a folder below it made";
    EXPECT_EQ(listing(), before) << "nothing was made or changed";
  }

  // What stays allowed: links of the operator's and root's own, and a parent
  // every user may write to whose sticky bit keeps them to their own names.
  const fs::path base = root / "allowed";
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "ours");
  fs::create_directories(base / "tmp");
  ::chmod((base / "tmp").c_str(), 01777);
  fs::create_directory_symlink(base / "real", base / "roots");
  // Sets root as the link's owner explicitly. The path used through it, "roots/x/y", also has two
  // missing levels to make.
  ASSERT_EQ(::lchown((base / "roots").c_str(), 0, 0), 0);
  for (const fs::path& dir : {base / "ours/ai.zorvik.maelo", base / "tmp/ai.zorvik.maelo", base / "roots/x/y"}) {
    auto opened = station::open_station_dir(dir, station::DirCreation::create);
    ASSERT_TRUE(opened) << dir << ": " << opened.error().message;
    struct stat st {};
    // Looks at the open descriptor itself, while the mode check below goes by path; both must
    // describe a private directory.
    ASSERT_EQ(::fstat(opened->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // A missing folder is no refusal when nothing is to be made: there is nothing to use.
  auto missing = station::open_station_dir(base / "none/ai.zorvik.maelo", station::DirCreation::existing_only);
  // Two levels are checked: the call succeeds, yet the handle it returns is empty. Callers
  // therefore have to test the handle as well as the result.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(base / "none"));
}

}  // namespace
