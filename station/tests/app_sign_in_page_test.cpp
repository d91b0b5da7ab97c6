// The page a sign-in's browser is opened on: what it holds, where and how it
// is written, and that it goes whichever way its sign-in ends.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <regex>

#include "app/bridge.hpp"
#include "app/sign_in_page.hpp"
#include "loopback_http.hpp"
#include "patience.hpp"
#include "temp_dir.hpp"

namespace maelo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string STATE = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

TEST(ForwardingPage, RefreshAndLinkCarryTheAddressEscaped) {
  struct Case {
    std::string target;
    std::string attribute;  // as it must stand in both the refresh and the link
  };
  const Case cases[] = {
      {"https://idp.example/authorize?client_id=c&state=S&code_challenge=X-_y",
       "https://idp.example/authorize?client_id=c&amp;state=S&amp;code_challenge=X-_y"},
      // Nothing ends the attribute or the refresh's address early, nor opens a tag.
      {"https://idp.example/a?x=\"><script>alert(1)</script>", "https://idp.example/a?x=%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
      {"https://idp.example/a?aud=it's&b=1", "https://idp.example/a?aud=it%27s&amp;b=1"},
      {"https://idp.example/a?x=a b\n\t", "https://idp.example/a?x=a%20b%0A%09"},
      {"https://idp.example/a?n=\xc3\xa9&p=%2F", "https://idp.example/a?n=%C3%A9&amp;p=%2F"},
  };
  for (const auto& c : cases) {
    const std::string page = forwarding_page(c.target);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + c.attribute + "\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"" + c.attribute + "\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  }
  EXPECT_EQ(file_uri("/run/user/1000/ai.zorvik.maelo/sign-in-0a.html"), "file:///run/user/1000/ai.zorvik.maelo/sign-in-0a.html");
  EXPECT_EQ(file_uri("/tmp/a b/c#d%e"), "file:///tmp/a%20b/c%23d%25e");
}

std::vector<fs::path> pages_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SignInPageFile, OnePrivatePageAtATimeUnderAFreshName) {
  maelo::test::TempDir tmp("sign-in-page");
  const fs::path folder = sign_in_page_folder(tmp.path());
  EXPECT_EQ(folder, tmp.path() / "ai.zorvik.maelo");
  // A folder an earlier build left open to others is closed first.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const mode_t old_mask = ::umask(0);
  SignInPage page(folder);
  auto first = page.write("https://idp.example/authorize?state=" + STATE);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(mode_of(folder), 0700u);
  auto written = pages_in(folder);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(*first, file_uri(written[0]));
  EXPECT_TRUE(std::regex_match(written[0].filename().string(), std::regex("sign-in-[0-9a-f]{32}\\.html")))
      << written[0];
  EXPECT_EQ(mode_of(written[0]), 0600u);
  EXPECT_EQ(maelo::test::read_file(written[0]), forwarding_page("https://idp.example/authorize?state=" + STATE));

  // The next sign-in's page replaces it, under another name.
  auto second = page.write("https://idp.example/authorize?state=other");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*second, *first);
  auto now = pages_in(folder);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], written[0]);

  page.remove();
  EXPECT_TRUE(pages_in(folder).empty());
  page.remove();  // nothing left to remove is no fault

  // A page whose folder is gone (or never was) is no fault either, and one
  // written again later finds its folder made anew.
  {
    SignInPage short_lived(tmp.path() / "other" / "ai.zorvik.maelo");
    ASSERT_TRUE(short_lived.write("https://idp.example/x"));
    EXPECT_EQ(pages_in(tmp.path() / "other" / "ai.zorvik.maelo").size(), 1u);
  }
  EXPECT_TRUE(pages_in(tmp.path() / "other" / "ai.zorvik.maelo").empty()) << "the page outlived its owner";

  EXPECT_FALSE(SignInPage("relative/folder").write("https://idp.example/x"));
}

// The folder is refused when it is reached through a link another user could
// have made: the station's own folder checks apply.
TEST(SignInPageFile, FolderThroughAnotherUsersLinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a link owned by another user";
  maelo::test::TempDir tmp("sign-in-page");
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", tmp / "run");
  ASSERT_EQ(::lchown((tmp / "run").c_str(), 65534, 65534), 0);
  SignInPage page(sign_in_page_folder(tmp / "run"));
  auto written = page.write("https://idp.example/x");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message, ::testing::HasSubstr("Refused the folder"));
  EXPECT_TRUE(pages_in(tmp / "elsewhere").empty());
}

// One request to the receiver on 127.0.0.1: the answer's status code, or 0.
int get_status(std::uint16_t port, const std::string& target) { return window_test::http(port, "GET", target).status; }

class SignInEnds : public ::testing::Test {
 public:
  Result<std::string> call(const std::string& message) {
    std::promise<Result<std::string>> answer;
    bridge.call(message, [&](Result<std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
  // Starts a sign-in's receiver and writes its page, as the window does;
  // gives the receiver's port.
  std::uint16_t start() {
    auto uri = call(R"({"cmd":"start_auth_server","args":{"state":")" + STATE + R"("}})");
    EXPECT_TRUE(uri) << uri.error().message;
    if (!uri) return 0;
    const std::string text = nlohmann::json::parse(*uri).get<std::string>();
    EXPECT_TRUE(page->write("https://idp.example/authorize?state=" + STATE));
    EXPECT_EQ(pages_in(page->folder()).size(), 1u);
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }

 protected:
  void TearDown() override { call(R"({"cmd":"stop_auth_server"})"); }

  maelo::test::TempDir tmp{"sign-in-ends"};
  std::shared_ptr<SignInPage> page = std::make_shared<SignInPage>(sign_in_page_folder(tmp.path()));
  std::mutex events_mutex;
  std::vector<std::string> events;
  AppServices services{.dev_mode = false,
                       .emit =
                           [this](std::string event, std::string) {
                             std::lock_guard lock(events_mutex);
                             events.push_back(event);
                           },
                       .core = nullptr,
                       .sign_in_page = page};
  boost::asio::thread_pool pool{2};
  Bridge bridge{services, pool, ShellHooks{.exit = [](int) {}, .relaunch = [] {}, .open_uri = {}}};
};

TEST_F(SignInEnds, EveryEndOfTheSignInRemovesItsPage) {
  struct Case {
    std::string name;
    std::function<void(SignInEnds&, std::uint16_t port)> end;
  };
  const Case cases[] = {
      {"the provider's code reaches the receiver",
       [](SignInEnds&, std::uint16_t port) { EXPECT_EQ(get_status(port, "/callback?code=abc&state=" + STATE), 200); }},
      {"the provider refuses the sign-in",
       [](SignInEnds&, std::uint16_t port) {
         EXPECT_EQ(get_status(port, "/callback?error=access_denied&state=" + STATE), 200);
       }},
      {"the operator cancels, or the wait runs out",
       [](SignInEnds& t, std::uint16_t) { EXPECT_EQ(t.call(R"({"cmd":"stop_auth_server"})"), "null"); }},
      {"a new sign-in starts",
       [](SignInEnds& t, std::uint16_t) {
         EXPECT_TRUE(t.call(R"({"cmd":"start_auth_server","args":{"state":")" + STATE + R"("}})"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = start();
    ASSERT_NE(port, 0);
    // A callback that is not this sign-in's ends nothing: the page stays.
    EXPECT_EQ(get_status(port, "/callback?code=abc&state=" + std::string(32, 'Z')), 400);
    EXPECT_EQ(pages_in(page->folder()).size(), 1u);
    c.end(*this, port);
    EXPECT_TRUE(maelo::test::wait_until([&] { return pages_in(page->folder()).empty(); }, 10s))
        << "the page outlived its sign-in";
  }
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(std::count(events.begin(), events.end(), "auth-callback"), 2);
}

}  // namespace
}  // namespace maelo::app
