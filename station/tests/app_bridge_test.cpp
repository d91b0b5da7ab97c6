// The bridge's pure rules: request lookup and page policy, argument errors,
// the permission gate and command dispatch.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>

#include "app/bridge.hpp"
#include "app/embedded_files.hpp"
#include "app_config.hpp"
#include "scoped_env.hpp"

namespace maelo::app {
namespace {

// Tests the bridge from two sides: free functions for lookup, page policy, the plugin gate and
// JSON quoting are called directly, as is the argument reader, while a fixture sends whole JSON
// messages through a real Bridge and blocks until each is answered. The fixture's hooks only
// record what reaches them, so exit, relaunch and open are observed without happening. Refusals
// are compared as complete strings, so a changed wording fails here. The lookup tests share this
// key set, and its mix of pages, plain files and a nested index decides their results.
const std::set<std::string> KEYS = {"/index.html", "/flash.html", "/flash-kelvo.html", "/flash.txt",
                                    "/assets/a.js", "/maelo.webp", "/logs/index.html"};

TEST(EmbeddedLookup, RequestPathsFindTheirFile) {
  // "/flash" must become "/flash.html" although "/flash.txt" also exists, while "/logs" has no
  // "/logs.html" and so takes its folder's index. Query and fragment are dropped before the match,
  // and percent escapes are decoded first: "%2D" is the hyphen in "/flash-kelvo".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/flash", "/flash.html"},
      {"/flash/", "/flash.html"},
      {"/flash-kelvo", "/flash-kelvo.html"},
      {"/flash%2Dkelvo", "/flash-kelvo.html"},
      {"/flash.txt?x=1#frag", "/flash.txt"},
      {"/logs", "/logs/index.html"},
      {"/assets/a.js", "/assets/a.js"},
      {"/nvme", "/index.html"},          // a route without its own page
      {"/missing.png", "/index.html"},   // a missing asset gets the home page
      {"/%ff%fe", "/index.html"},        // invalid UTF-8 after decoding
      {"/../index.html", "/index.html"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(resolve_key(path, KEYS), key) << path;
  // The fallback page must itself be in the set: without "/index.html" the lookup yields nothing,
  // even though another page exists.
  EXPECT_EQ(resolve_key("/", {"/flash.html"}), std::nullopt);
}

TEST(EmbeddedLookup, HtmlAnswersCarryThePolicyWithEveryHash) {
  EmbeddedTable table{"/x", KEYS, {"'sha256-G1'", "'sha256-G2'"}, {{"/flash.html", {"'sha256-P1'"}}}};
  // Echoes the key as the body, so a test can tell which file was chosen without real contents.
  auto read = [](const std::string& key) -> std::optional<std::string> { return "bytes of " + key; };

  ServedFile page = serve("/flash", table, read);
  ASSERT_TRUE(page.policy);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // Hash order matters in this exact comparison: the table's shared G1 and G2 come first, then P1,
  // which belongs to "/flash.html" alone. The two hosts come from the configuration functions, so
  // the expectation follows the configured values.
  EXPECT_EQ(*page.policy,
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'sha256-G1' 'sha256-G2' "
            "'sha256-P1'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc://localhost http://localhost:* " +
                std::string(backend_base_url()) + " https://*." + std::string(identity_domain()) +
                "; img-src 'self' data: https:; font-src 'self' data:");

  // The policy must belong to the page actually served, not to the path asked for.
  ServedFile fallback = serve("/nowhere.png", table, read);
  EXPECT_EQ(fallback.body, "bytes of /index.html");
  EXPECT_EQ(fallback.policy, page_policy(table, "/index.html"));

  const std::pair<std::string, std::string> assets[] = {
      {"/assets/a.js", "text/javascript; charset=utf-8"}, {"/maelo.webp", "image/webp"}, {"/flash.txt", "text/plain; charset=utf-8"}};
  for (const auto& [path, type] : assets) {
    ServedFile f = serve(path, table, read);
    EXPECT_EQ(f.content_type, type);
    EXPECT_FALSE(f.policy) << path;
  }

  // With no keys even "/" resolves to nothing, and that has to come back as a status.
  EmbeddedTable empty{"/x", {}, {}, {}};
  EXPECT_EQ(serve("/", empty, read).status, 500);
}

TEST(PermissionGate, GrantsExactlyTheWindowsSet) {
  // The samples below would not notice one grant too many; the total does, so it changes with
  // every grant added or removed.
  EXPECT_EQ(granted_plugin_commands().size(), 98u);
  for (auto key : {"plugin:app|version", "plugin:process|restart", "plugin:shell|open", "plugin:event|listen",
                   "plugin:event|unlisten", "plugin:window|title", "plugin:updater|check"})
    EXPECT_TRUE(plugin_command_granted(key)) << key;
  // The last two are near misses of granted names, a capital letter and a trailing space: the
  // match neither folds case nor trims.
  for (auto key : {"plugin:shell|execute", "plugin:shell|spawn", "plugin:http|fetch", "plugin:log|log",
                   "plugin:app|Version", "plugin:process|restart "})
    EXPECT_FALSE(plugin_command_granted(key)) << key;
}

class BridgeTest : public ::testing::Test {
 protected:
  // Turns the callback into a return value. The bridge must answer exactly once: with no answer
  // `get` blocks forever, and a second `set_value` throws.
  Result<std::string> call(const std::string& message) {
    std::promise<Result<std::string>> answer;
    bridge.call(message, [&](Result<std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
  AppServices services{.dev_mode = true, .emit = {}, .core = nullptr};
  boost::asio::thread_pool pool{2};
  // Starts at -1 so that an exit with code 0 differs from no exit at all.
  int exits = -1;
  int relaunches = 0;
  std::vector<std::string> opened;
  // Declared last because it is built from `services` and `pool` and its hooks write to the fields
  // above; members are destroyed in reverse order, so the bridge goes before all of them.
  Bridge bridge{services, pool,
                ShellHooks{.exit = [this](int c) { exits = c; },
                           .relaunch = [this] { ++relaunches; },
                           .open_uri = [this](const std::string& u) -> Result<void> {
                             opened.push_back(u);
                             return {};
                           }}};
};

TEST_F(BridgeTest, AnswersOrRefusesEachCall) {
  struct Case {
    std::string message;
    Result<std::string> expected;
  };
  // Successful answers are JSON texts, hence the quotes inside "\"0.3.8\"" and "null" for no
  // value. Missing `args` are accepted and unknown ones ignored. Passing the gate does not mean a
  // command works: `plugin:window|title` is granted, yet answers that this build lacks it. The
  // double space in one error is the trailing space of the name sent.
  const Case cases[] = {
      {R"({"cmd":"dev_mode"})", "true"},
      {R"({"cmd":"dev_mode","args":{"extra":[1]}})", "true"},
      {R"({"cmd":"Dev_mode","args":{}})", fail("command Dev_mode not found")},
      {R"({"cmd":"dev_mode ","args":{}})", fail("command dev_mode  not found")},
      {R"({"cmd":"daemon_presence"})", fail("state `proxy` is not available yet for command `daemon_presence`")},
      {R"({"cmd":"plugin:app|version","args":{}})", "\"0.3.8\""},
      {R"({"cmd":"plugin:shell|execute","args":{"program":"sh"}})",
       fail("Command plugin:shell|execute not allowed by ACL")},
      {R"({"cmd":"plugin:http|fetch","args":{}})", fail("Command plugin:http|fetch not allowed by ACL")},
      {R"({"cmd":"plugin:event|listen","args":{}})",
       fail("invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event")},
      {R"({"cmd":"plugin:event|unlisten","args":{"event":"x","eventId":1}})", "null"},
      {R"({"cmd":"plugin:shell|open","args":{"path":7}})",
       fail("invalid args `path` for command `plugin:shell|open`: invalid type: number, expected a string")},
      {R"({"cmd":"plugin:window|title","args":{}})", fail("plugin:window|title is not available in this build")},
      {"not json", fail("invalid bridge message: expected {\"cmd\": name, \"args\": object}")},
      {R"({"args":{}})", fail("invalid bridge message: expected {\"cmd\": name, \"args\": object}")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.message), c.expected) << c.message;
}

// The package manager's answer reaches the page as a JSON text, its refusal as the error.
TEST_F(BridgeTest, InstalledPackageVersionAsksThePackageManager) {
  const std::pair<std::string, Result<std::string>> cases[] = {
      {"installed", "\"0.3.9\""},
      {"not-installed",
       fail("zorvik-maelo-table is not installed (dpkg-query: no packages found matching zorvik-maelo-table)")},
  };
  // The fixtures' folder comes first, so a program there is found before the system's one of the
  // same name.
  test::ScopedEnv path("PATH", std::string(STATION_FIXTURES) + "/bin:/usr/bin:/bin");
  for (const auto& [mode, expected] : cases) {
    test::ScopedEnv as("FAKE_DPKG_QUERY_MODE", mode);
    EXPECT_EQ(call(R"({"cmd":"installed_package_version","args":{}})"), expected) << mode;
  }
}

TEST_F(BridgeTest, ShellOperationsReachTheirHooks) {
  EXPECT_EQ(call(R"({"cmd":"plugin:shell|open","args":{"path":"https://example.com/a?b"}})"), "null");
  // Comparing the whole list proves one call with the query intact. The fields are read as soon as
  // `call` returns, so each hook must have run before its answer is delivered.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a?b"});
  EXPECT_EQ(call(R"({"cmd":"plugin:process|restart","args":{}})"), "null");
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(call(R"({"cmd":"plugin:process|exit","args":{"code":0}})"), "null");
  EXPECT_EQ(exits, 0);
}

TEST(CallArgsTest, FirstFailureNamesCommandAndKey) {
  // Each container starts with a valid entry, "a" and "A":"1", so the errors below show that later
  // entries are checked too.
  CallArgs args("qa_agent_status", nlohmann::json::parse(R"({"ips":"10.0.0.1","list":["a",2],"h":{"A":"1","B":2}})"));
  EXPECT_EQ(args.strings("ips").error().message,
            "invalid args `ips` for command `qa_agent_status`: invalid type: string, expected a sequence of strings");
  EXPECT_EQ(args.strings("list").error().message,
            "invalid args `list` for command `qa_agent_status`: invalid type: number, expected a string inside the sequence");
  EXPECT_EQ(args.string_map("h").error().message,
            "invalid args `h` for command `qa_agent_status`: invalid type: number, expected a string value inside the map");
  EXPECT_EQ(args.string("fileName").error().message,
            "invalid args `fileName` for command `qa_agent_status`: command qa_agent_status missing required key fileName");
  EXPECT_EQ(args.missing_state("proxy").error().message,
            "state `proxy` is not available yet for command `qa_agent_status`");
  // Arguments that are not an object make a lookup fail as an ordinary error result.
  CallArgs not_object("dev_mode", nlohmann::json::array());
  EXPECT_FALSE(not_object.string("x"));
}

TEST(JsonString, EscapesAndRepairsText) {
  // Only the quote, the backslash and the newline are escaped here; "</script>" and the bytes E2
  // 80 A8, the line separator U+2028, pass through unchanged.
  EXPECT_EQ(json_string("a\"b\\c\n</script>\xE2\x80\xA8"), "\"a\\\"b\\\\c\\n</script>\xE2\x80\xA8\"");
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, and the rest of the text
  // survives.
  EXPECT_EQ(json_string("bad\xff"), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace maelo::app
