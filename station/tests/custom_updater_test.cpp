/*
 * Runs download_and_install_update against a local HTTP and HTTPS server and a fake daemon on a
 * private message bus. The query of each URL tells the server how to behave, for example how many
 * bytes to send or when to stall. Progress reports go through recorder() into events_, log lines
 * through the observer into log_, and the final command into the daemon's list of calls; the tests
 * compare these with the file left on disk. Server, bus and daemon are shared by the whole suite,
 * so SetUp clears the daemon, while the server's request list keeps growing and tests tell their
 * requests apart by path and query.
 */
#include "custom_updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "flash_client/bus.hpp"
#include "flash_client/proxy.hpp"
#include "flash_client/records.hpp"
#include "log.hpp"
#include "private_bus.hpp"
#include "test_server.hpp"

namespace {

using namespace station::custom_updater;
using download_test::pattern;
using download_test::read_file;
using download_test::TempDir;
using download_test::TestServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns the daemon's name on the private bus and records every ExecuteCommand.
class FakeDaemon {
 public:
  // Throws nothing when a step fails: ready_ stays false and the fixture's SetUp reports it. The
  // object is registered before the name is requested, so a call sent to the name finds the
  // handler in place.
  explicit FakeDaemon(const maelo::test::PrivateBus& bus) {
    auto conn = bus.connect();
    if (!conn) return;
    conn_ = *conn;
    auto obj = conn_->add_object(maelo::kDaemonObjectPath, [this](const maelo::bus::IncomingCall& call) {
      if (call.message().member() != "ExecuteCommand") return false;
      auto arg = call.message().read_string();
      std::lock_guard hold(mu_);
      // An argument that cannot be read is recorded as a marker instead of being dropped, so the
      // number of calls stays right and the comparison shows the problem.
      calls_.push_back(arg ? *arg : "<unreadable>");
      // The call has been recorded by this point, so a refused command counts as a call too. The
      // Failures test relies on that.
      if (refuse_) call.reply_error("org.freedesktop.DBus.Error.Failed", "queue is full");
      else call.reply_string("Command forwarded");
      return true;
    });
    if (obj) object_ = std::move(*obj);
    // Without queueing, a name that is already taken is reported at once. Any reply but
    // primary_owner means that calls would go to someone else, so the fake is not ready.
    auto name = conn_->request_name(maelo::kDaemonBusName, maelo::bus::NAME_DO_NOT_QUEUE);
    ready_ = obj && name && *name == maelo::bus::NameReply::primary_owner;
  }
  bool ready() const { return ready_; }
  void refuse(bool on) {
    std::lock_guard hold(mu_);
    refuse_ = on;
  }
  // Returns a copy made under the lock, so that a test can look through it while the handler may
  // still add calls.
  std::vector<std::string> calls() const {
    std::lock_guard hold(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard hold(mu_);
    calls_.clear();
  }

 private:
  std::shared_ptr<maelo::bus::Connection> conn_;
  // Declared after conn_ and therefore destroyed before it, while the connection is still held.
  maelo::bus::Registration object_;
  // Guards calls_ and refuse_, which the bus handler and the test both use. It is mutable so that
  // the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  bool refuse_ = false;
  bool ready_ = false;
};

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

class UpdateDownload : public ::testing::Test {
 protected:
  // Runs once for the suite. If the bus did not start, daemon_ stays null and SetUp fails each
  // test with the reason.
  static void SetUpTestSuite() {
    server_ = new TestServer();
    bus_ = new maelo::test::PrivateBus();
    if (bus_->ok()) daemon_ = new FakeDaemon(*bus_);
  }
  // The daemon goes first because it holds a connection to the bus. Deleting a null daemon_ does
  // nothing.
  static void TearDownTestSuite() {
    delete daemon_;
    delete bus_;
    delete server_;
  }
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use the server,
  // the bus and the daemon without checking them again.
  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
    ASSERT_TRUE(bus_->ok()) << bus_->start_error();
    ASSERT_TRUE(daemon_ && daemon_->ready());
    auto conn = bus_->connect();
    ASSERT_TRUE(conn);
    proxy_ = std::make_unique<maelo::FlashInterfaceProxy>(*conn);
    // The daemon outlives single tests, so the calls and the refusal of the previous one have to
    // be wiped here.
    daemon_->clear();
    daemon_->refuse(false);
    // Keeps packages out of the shared default folder and lets the tests check for an empty
    // directory.
    options_.target_dir = target_.path();
    options_.ca_file = server_->ca_file();
    // The lower level lets debug lines reach the observer too, since some tests compare the
    // complete log.
    station::log::set_level(station::log::Level::debug);
    station::log::set_observer([this](station::log::Level, std::string_view target, std::string_view m) {
      std::lock_guard hold(mu_);
      // Every line of the update, the relay's failure line included, names its module.
      EXPECT_EQ(target, "zorvik_maelo_table_lib::custom_updater") << m;
      log_.emplace_back(m);
    });
  }
  void TearDown() override {
    // The observer captured this fixture, so it has to be removed before the fixture is destroyed.
    station::log::set_observer(nullptr);
    station::log::set_level(station::log::Level::info);
  }

  const maelo::FlashInterfaceProxy& daemon_link() const { return *proxy_; }
  // Stands in for the sender of events to the user interface. It parses each payload, so a test
  // can look at the fields rather than the text, and reports success every time.
  station::EmitFn recorder() {
    return [this](std::string_view name, std::string payload) -> maelo::Result<void> {
      std::lock_guard hold(mu_);
      EXPECT_EQ(name, "update-progress");
      events_.push_back(nlohmann::json::parse(payload));
      return {};
    };
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard hold(mu_);
    return events_;
  }
  std::vector<std::string> logs() {
    std::lock_guard hold(mu_);
    return log_;
  }
  // The package is named after the running program, which here is the test binary, so the expected
  // name is read from the system and not written out.
  static std::string exe_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }
  fs::path target() const { return target_.path() / (exe_name() + "-update.deb"); }
  // The payload is JSON text placed as a string inside the outer JSON command. It carries the bare
  // file name, not the path.
  static std::string command_for(const std::string& file_name) {
    return maelo::to_json(maelo::DaemonCommand{
        "update_app_start", maelo::to_json(maelo::StartAppUpdatePayload{file_name})});
  }
  // Headers the server saw on the request whose path starts with `path`, newest first.
  std::optional<nlohmann::json> headers_of(const std::string& path) const {
    auto reqs = server_->requests();
    // The server keeps requests from earlier tests, so the search starts at the end to find the
    // latest match.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      auto j = nlohmann::json::parse(*it);
      if (j["path"].get<std::string>().starts_with(path)) return j["headers"];
    }
    return std::nullopt;
  }
  // Returns nullopt for a header that was not sent and "" for one sent without a value; the tests
  // need that difference. Names are compared with exact case.
  static std::optional<std::string> header(const nlohmann::json& headers, const std::string& name) {
    for (const auto& h : headers)
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return std::nullopt;
  }

  static TestServer* server_;
  static maelo::test::PrivateBus* bus_;
  static FakeDaemon* daemon_;
  std::unique_ptr<maelo::FlashInterfaceProxy> proxy_;
  TempDir target_;
  UpdateOptions options_;
  // Guards events_ and log_, which the callbacks fill.
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> log_;
};
TestServer* UpdateDownload::server_ = nullptr;
maelo::test::PrivateBus* UpdateDownload::bus_ = nullptr;
FakeDaemon* UpdateDownload::daemon_ = nullptr;

// The full successful path: headers out, package to disk, one command to the daemon, rising
// progress and the exact log. The token in the header and the sig value in the query are there to
// prove that neither reaches the log.
TEST_F(UpdateDownload, PackageIsWrittenAndHandedToTheDaemon) {
  constexpr std::size_t kSize = 200000;
  const std::map<std::string, std::string> headers = {{"Authorization", "Bearer tok-123"},
                                                      {"X-Empty", ""}};
  auto r = download_and_install_update(recorder(), server_->https("/gen?size=200000&chunk=16384&sig=qsecret"),
                                       headers, daemon_link(), options_);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(read_file(target()), pattern(kSize));
  struct stat st {};
  ASSERT_EQ(::lstat(target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 0022 covers the write bits of group and others.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "the daemon refuses a package others may write";
  EXPECT_EQ(daemon_->calls(), std::vector<std::string>{command_for(exe_name() + "-update.deb")});

  auto ev = events();
  // The receiving side may split the body differently from the server's 16384-byte pieces, so only
  // a lower bound on the number of reports is checked.
  ASSERT_GE(ev.size(), 2u) << "one report per chunk";
  std::uint64_t last = 0;
  for (const auto& e : ev) {
    // last starts at 0, so each report has to be above the one before and the first cannot be an
    // empty one.
    EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last);
    last = e["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(e["total"], kSize);
    // Exactly two fields, so that a new one cannot slip into the event unnoticed.
    EXPECT_EQ(e.size(), 2u);
  }
  EXPECT_EQ(last, kSize);

  auto seen = headers_of("/gen");
  ASSERT_TRUE(seen);
  EXPECT_EQ(header(*seen, "Authorization"), "Bearer tok-123");
  // A header with an empty value must still be sent.
  EXPECT_EQ(header(*seen, "X-Empty"), "");

  // The complete log in order. The first line shows the address without its query, although the
  // request was made with it.
  const std::vector<std::string> want = {
      "[Updater] Starting download from: " + server_->https("/gen"),
      fmt::format("[Updater] Total size: {} bytes", kSize),
      fmt::format("[Updater] Current executable: \"{}\"", fs::read_symlink("/proc/self/exe").string()),
      fmt::format("[Updater] Downloading to: \"{}\"", target().string()),
      fmt::format("[Updater] Download complete: {} bytes", kSize),
      "Command executed successfully: Command forwarded",
  };
  EXPECT_EQ(logs(), want);
  for (const auto& l : logs()) {
    EXPECT_EQ(l.find("tok-123"), std::string::npos) << l;
    EXPECT_EQ(l.find("qsecret"), std::string::npos) << l;
  }
}

TEST_F(UpdateDownload, BodiesWithoutLengthOrContent) {
  {
    // With cl=0 the server announces no length. The download still succeeds, and each report gives
    // 0 as the total because the size is unknown.
    auto r = download_and_install_update(recorder(), server_->http("/gen?size=50000&cl=0&chunk=10000"), {},
                                         daemon_link(), options_);
    ASSERT_TRUE(r) << r.error().message;
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    for (const auto& e : ev) EXPECT_EQ(e["total"], 0);
    EXPECT_EQ(ev.back()["downloaded"], 50000);
  }
  // Only the events are reset between the two parts. The daemon's calls keep adding up, which is
  // why two are expected further down.
  events_.clear();
  {
    // The temporary stream closes at the end of this statement. The old content has to be gone
    // afterwards even though the new package has no bytes to write over it.
    std::ofstream(target()) << "left over from an earlier run";
    auto r = download_and_install_update(recorder(), server_->http("/gen?size=0"), {}, daemon_link(), options_);
    ASSERT_TRUE(r) << r.error().message;
    // Reports are tied to received data, so an empty body produces none.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(read_file(target()), "");
    EXPECT_EQ(daemon_->calls().size(), 2u);
    EXPECT_EQ(logs().back(), "Command executed successfully: Command forwarded");
    EXPECT_NE(std::find(log_.begin(), log_.end(), "[Updater] Download complete: 0 bytes"), log_.end());
  }
}

// Goes through the failures in the order of the download: the request, the status, the body, the
// file and the daemon. Each case states the message, what stays in the target folder and whether
// the server was reached.
TEST_F(UpdateDownload, Failures) {
  // What is left afterwards: no file at all, the first 30000 bytes of a body that broke off, or
  // the whole package of 1000 bytes.
  enum Left { nothing, partial, complete };
  // A different authority's certificate from the same folder. Trusting only this one makes the TLS
  // handshake fail, so no request is sent.
  const std::string other_ca = (fs::path(server_->ca_file()).parent_path() / "other-ca.pem").string();
  struct Case {
    const char* what;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string error;  // exact, or a prefix when it ends in ": "
    Left left;
    bool sent = true;   // the request reached the server
    std::string ca_file = {};
    // Replaces the path of the running program. "/" has no file name, and since that case still
    // expects a request, the name is needed only once the server has been asked.
    std::optional<fs::path> executable = std::nullopt;
    bool refuse = false;
  } cases[] = {
      {"404", server_->http("/status?code=404"), {}, "Download failed with status: 404 Not Found", nothing},
      {"401 over TLS", server_->https("/status?code=401"), {},
       "Download failed with status: 401 Unauthorized", nothing},
      {"no server", "http://127.0.0.1:1/p.deb", {}, "Request failed: ", nothing, false},
      {"bad header name", server_->http("/gen?size=10&hn"), {{"Bad Name", "x"}}, "Request failed: ", nothing, false},
      {"header value with a line break", server_->http("/gen?size=10&hv"),
       {{"Authorization", "Bearer x\r\nX-Injected: 1"}}, "Request failed: ", nothing, false},
      {"eleven redirects", server_->http("/redirect/10/gen?size=10"), {}, "Request failed: ", nothing},
      {"redirect to file", server_->http("/to?loc=file:///etc/hostname"), {}, "Request failed: ", nothing},
      {"unknown authority", server_->https("/gen?size=10"), {}, "Request failed: ", nothing, false, other_ca},
      {"cut short", server_->http("/gen?size=100000&abort_at=30000"), {}, "Stream error: ", partial},
      {"no file name", server_->http("/gen?size=10"), {}, "Failed to get current exe name", nothing, true, {}, "/"},
      {"daemon refuses", server_->http("/gen?size=1000"), {},
       "org.freedesktop.DBus.Error.Failed: queue is full", complete, true, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    events_.clear();
    daemon_->clear();
    daemon_->refuse(c.refuse);
    // Works on a copy, so that one case's authority or program path does not carry over to the
    // next.
    UpdateOptions opts = options_;
    if (!c.ca_file.empty()) opts.ca_file = c.ca_file;
    opts.executable = c.executable;
    // The request list is never emptied, so only its growth tells whether this case reached the
    // server.
    const std::size_t requests_before = server_->requests().size();

    auto r = download_and_install_update(recorder(), c.url, c.headers, daemon_link(), opts);
    ASSERT_FALSE(r) << c.what;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
      // The prefix alone is not enough; some detail must follow it.
      EXPECT_GT(r.error().message.size(), c.error.size()) << c.what;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    EXPECT_EQ(server_->requests().size() > requests_before, c.sent) << c.what;
    // "nothing" asks for an empty folder, not just an empty file: these failures come before the
    // package is created.
    switch (c.left) {
      case nothing: EXPECT_TRUE(fs::is_empty(target_.path())) << c.what; break;
      case partial: EXPECT_EQ(read_file(target()), pattern(30000)) << c.what; break;
      case complete: EXPECT_EQ(read_file(target()), pattern(1000)) << c.what; break;
    }
    // When the daemon refuses, the command has still arrived once. In the other cases it must not
    // be sent, since there is no complete package to install.
    EXPECT_EQ(daemon_->calls().size(), c.refuse ? 1u : 0u) << c.what;
    // Removing a file that is not there is no error, so this serves all cases and gives the next
    // one an empty folder.
    fs::remove(target());
  }
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Command execution failed: org.freedesktop.DBus.Error.Failed: queue is full"),
            log_.end());
}

// A server that goes silent is given up after the idle limit (60 s unless
// shortened), and the package it began leaves no file behind; a pause shorter
// than the limit is waited out.
TEST_F(UpdateDownload, SilentServerIsGivenUpAndLeavesNoFile) {
  // Checks the usual limit by its value, as waiting it out would take a minute.
  EXPECT_EQ(UpdateOptions{}.idle_timeout_s, 60);
  options_.idle_timeout_s = 2;
  const struct {
    const char* what;
    std::string url;
    std::string error;
  } cases[] = {
      {"silent in the body", server_->http("/gen?size=100000&stall_at=30000&stall_s=10"),
       "Stream error: no data received for 2 seconds"},
      {"silent before the answer", server_->http("/gen?size=10&stall_head=10"),
       "Request failed: no data received for 2 seconds"},
  };
  for (const auto& c : cases) {
    auto r = download_and_install_update(recorder(), c.url, {}, daemon_link(), options_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    // The body that goes silent has already delivered 30000 bytes, yet no file may remain. A
    // connection that breaks off, as in Failures, does leave its part.
    EXPECT_TRUE(fs::is_empty(target_.path())) << c.what;
    EXPECT_TRUE(daemon_->calls().empty()) << c.what;
  }
  // Half a second is below the limit of 2 seconds, so the download resumes and delivers all 100000
  // bytes.
  auto paused = download_and_install_update(recorder(), server_->http("/gen?size=100000&stall_at=30000&stall_s=0.5"),
                                            {}, daemon_link(), options_);
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ(read_file(target()), pattern(100000));
  // The daemon was not cleared in this test, so a single call also confirms that the cases above
  // sent none.
  EXPECT_EQ(daemon_->calls(), std::vector<std::string>{command_for(exe_name() + "-update.deb")});
}

TEST_F(UpdateDownload, DiskFullKeepsWhatWasWritten) {
  // The limit object lives only inside this lambda, so it is gone again before the checks below
  // run.
  auto r = [&] {
    download_test::FileSizeLimit full(100000);
    return download_and_install_update(recorder(), server_->http("/gen?size=300000"), {}, daemon_link(), options_);
  }();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Write error: ")) << r.error().message;
  // The limit is 100000 of 300000 bytes. What was written up to it stays on disk, but no command
  // may go out for it.
  EXPECT_EQ(fs::file_size(target()), 100000u);
  EXPECT_TRUE(daemon_->calls().empty());
}

// A missing target folder is an error; the update does not make it.
TEST_F(UpdateDownload, TargetDirectoryMissing) {
  options_.target_dir = target_.path() / "missing";
  auto r = download_and_install_update(recorder(), server_->http("/gen?size=10"), {}, daemon_link(), options_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to create temp file: ")) << r.error().message;
  EXPECT_TRUE(daemon_->calls().empty());
}

// Opening the target name for writing would follow a symbolic link, or write into the file shared
// by a hard link, and destroy the victim. The old name must be replaced by a new file instead.
TEST_F(UpdateDownload, PlantedLinksAreReplacedNotFollowed) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  for (bool hard : {false, true}) {
    // Written anew for each round, so the second kind of link is tested on intact content as well.
    std::ofstream(victim) << "keep me";
    if (hard) fs::create_hard_link(victim, target());
    else fs::create_symlink(victim, target());
    auto r = download_and_install_update(recorder(), server_->http("/gen?size=1000"), {}, daemon_link(), options_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(victim), "keep me") << (hard ? "hard link" : "symlink");
    EXPECT_FALSE(fs::is_symlink(target()));
    // A count of 1 shows that the package is a file of its own. After the hard link round, 2 would
    // mean that it still shares the victim's data.
    EXPECT_EQ(fs::hard_link_count(target()), 1u);
    EXPECT_EQ(read_file(target()), pattern(1000));
    fs::remove(target());
  }
}

TEST_F(UpdateDownload, AuthorizationStaysWithItsHost) {
  const std::map<std::string, std::string> headers = {{"Authorization", "Bearer tok-456"}};
  // Same host: kept through the redirect.
  auto same = download_and_install_update(recorder(), server_->http("/redirect/1/gen?size=10&same=1"),
                                          headers, daemon_link(), options_);
  ASSERT_TRUE(same) << same.error().message;
  // The marker same=1 picks out this request among those of earlier tests, and the search for
  // "/gen" skips the redirecting request itself.
  auto seen = headers_of("/gen?size=10&same=1");
  ASSERT_TRUE(seen);
  EXPECT_EQ(header(*seen, "Authorization"), "Bearer tok-456");
  // Another host name: dropped.
  const std::string elsewhere = server_->http("/gen?size=10&cross=1", "localhost");
  auto cross = download_and_install_update(recorder(), server_->http("/to?loc=" + percent_encode(elsewhere)),
                                           headers, daemon_link(), options_);
  ASSERT_TRUE(cross) << cross.error().message;
  seen = headers_of("/gen?size=10&cross=1");
  ASSERT_TRUE(seen);
  // nullopt means that the header was not sent at all, not that it was sent empty.
  EXPECT_EQ(header(*seen, "Authorization"), std::nullopt);
}

// A redirect may move up to https or stay there, but going from https to plain http has to end the
// download before the second request is made.
TEST_F(UpdateDownload, RedirectsNeverLeaveTls) {
  struct Case {
    const char* what;
    std::string from;
    std::string to;  // the redirect's target
    bool followed;
  } cases[] = {
      {"https to http", "https", server_->http("/gen?size=1000&down=1"), false},
      {"https to https", "https", server_->https("/gen?size=1000&up=1"), true},
      {"http to https", "http", server_->https("/gen?size=1000&up=2"), true},
  };
  for (const auto& c : cases) {
    daemon_->clear();
    // The target is encoded so that its own & and = remain part of the loc value.
    const std::string first = "/to?loc=" + percent_encode(c.to);
    const std::string url = c.from == "https" ? server_->https(first) : server_->http(first);
    auto r = download_and_install_update(recorder(), url, {}, daemon_link(), options_);
    // Cuts off scheme and host, since the server records only the path with its query. The down
    // and up markers make each target distinct.
    const std::string target_path = c.to.substr(c.to.find("/gen"));
    auto reached = headers_of(target_path);
    if (c.followed) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_TRUE(reached) << c.what;
      EXPECT_EQ(read_file(target()), pattern(1000)) << c.what;
      EXPECT_EQ(daemon_->calls(), std::vector<std::string>{command_for(exe_name() + "-update.deb")}) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      // The message names the refused link without its query, so a signature in a link would not
      // end up in an error text.
      EXPECT_EQ(r.error().message, "Request failed: redirect from https to a link that is not https refused: " +
                                       server_->http("/gen"))
          << c.what;
      EXPECT_FALSE(reached) << c.what << ": the plain-text link was asked for";
      EXPECT_TRUE(fs::is_empty(target_.path())) << c.what;
      EXPECT_TRUE(daemon_->calls().empty()) << c.what;
    }
    fs::remove(target());
  }
}

// "/var/tmp" is shared: another user can take the package's usual name first.
TEST_F(UpdateDownload, UsualNameTakenByAnotherUser) {
  // Only root can give a file to another user, so without root there is nothing to test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another uid";
  constexpr uid_t kOther = 65534;
  // A folder anyone may write to, with the sticky bit, as shared temporary folders have it.
  ASSERT_EQ(::chmod(target_.path().c_str(), 01777), 0);
  for (bool link : {false, true}) {
    daemon_->clear();
    if (link) fs::create_symlink("/etc/hostname", target());
    else std::ofstream(target()) << "theirs";
    // lchown hands over the link itself; chown would change the owner of /etc/hostname.
    ASSERT_EQ(::lchown(target().c_str(), kOther, kOther), 0);

    // The update must succeed under another name: it neither fails because the usual one is taken
    // nor removes the other user's entry, though root could.
    auto r = download_and_install_update(recorder(), server_->http("/gen?size=3000"), {}, daemon_link(), options_);
    ASSERT_TRUE(r) << r.error().message;

    struct stat st {};
    ASSERT_EQ(::lstat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther) << "their file is left alone";
    if (link) EXPECT_EQ(fs::read_symlink(target()), "/etc/hostname");
    else EXPECT_EQ(read_file(target()), "theirs");

    // Collects every entry except the occupied name. There must be exactly one, so no temporary
    // file is left beside the package.
    std::vector<fs::path> own;
    for (const auto& e : fs::directory_iterator(target_.path()))
      if (e.path() != target()) own.push_back(e.path());
    ASSERT_EQ(own.size(), 1u);
    const std::string name = own[0].filename().string();
    // The other name has 16 lowercase hex digits between the program name and the suffix, such as
    // -0123456789abcdef-update.deb.
    EXPECT_TRUE(std::regex_match(name, std::regex(exe_name() + "-[0-9a-f]{16}-update\\.deb"))) << name;
    ASSERT_EQ(::lstat(own[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(own[0]), pattern(3000));
    // The command has to carry the name really used. With the usual name the daemon would be
    // pointed at the other user's file.
    EXPECT_EQ(daemon_->calls(), std::vector<std::string>{command_for(name)});
    fs::remove(own[0]);
    // Frees the name so that the second round can create its link there.
    fs::remove(target());
  }
}

}  // namespace
