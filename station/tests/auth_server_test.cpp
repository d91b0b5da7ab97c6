// The sign-in receiver, driven over real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "auth_server.hpp"
#include "log.hpp"

namespace {

using namespace std::chrono_literals;

// The state of the sign-in each receiver here serves, as the UI draws one.
constexpr std::string_view kState = "Q7hx2LkP0aZ9mN4bV6cR1sT8uW3yE5dF";

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;

  station::EmitFn sink() {
    return [this](std::string_view name, std::string payload) -> maelo::Result<void> {
      std::lock_guard l(mu);
      got.emplace_back(std::string(name), std::move(payload));
      cv.notify_all();
      return {};
    };
  }
  bool wait(std::size_t n, std::chrono::milliseconds t = 3s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return got.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    station::log::set_observer([this](station::log::Level, std::string_view target, std::string_view msg) {
      std::lock_guard l(mu);
      lines.push_back(std::string(target) + " " + std::string(msg));
    });
  }
  ~LogLines() { station::log::set_observer(nullptr); }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return lines;
  }
};

int connect_to(std::uint16_t port, const char* addr = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect6_to(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when this host has an IPv6 loopback address to bind.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A socket listening on the loopback address of `family` at `port` (::1 alone
// for IPv6, as a program after that one address would take it), or -1 with
// errno set. `share_option` is set first when not 0.
int listen_on_loopback(int family, std::uint16_t port, int share_option) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (share_option != 0) ::setsockopt(fd, SOL_SOCKET, share_option, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 4) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// What another local program gets when it tries to listen on [::1]:port the
// way one hoping to share the port would: 0 when it got it, else the errno.
int take_v6_loopback(std::uint16_t port, int share_option) {
  int fd = listen_on_loopback(AF_INET6, port, share_option);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Sockets this process holds open, from its descriptor table.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// True while the peer has neither sent anything nor closed.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Everything the peer sends until it closes (bounded wait).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 3s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "peer did not close";
  return out;
}

std::string round_trip(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

bool becomes_refused(std::uint16_t port, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A listener of another program holding `port` on the loopback address of
// `family`. Tests running beside this one may have taken the port since it was
// found free: then it is taken all the same, which is all the test needs.
struct Occupier {
  int fd = -1;
  explicit Occupier(std::uint16_t port, int family = AF_INET) {
    fd = listen_on_loopback(family, port, SO_REUSEADDR);
    if (fd < 0) {
      EXPECT_EQ(errno, EADDRINUSE) << "port " << port;
    }
  }
  ~Occupier() {
    if (fd >= 0) ::close(fd);
  }
};

// The sign-in's own redirect.
std::string callback_request(std::string_view code = "abc") {
  return fmt::format("GET /callback?code={}&state={} HTTP/1.1\r\nHost: localhost\r\n\r\n", code, kState);
}

std::uint16_t port_of(const std::string& uri) {
  const std::string prefix = "http://localhost:";
  EXPECT_EQ(uri.rfind(prefix, 0), 0u) << uri;
  EXPECT_TRUE(uri.ends_with("/callback")) << uri;
  return static_cast<std::uint16_t>(std::stoi(uri.substr(prefix.size())));
}

class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      auto p = station::find_free_port();
      ASSERT_TRUE(p);
      options.preferred_ports.push_back(*p);
    }
    options.preferred_ports.erase(options.preferred_ports.begin(), options.preferred_ports.begin() + 5);
    options.read_timeout = 500ms;
  }
  void TearDown() override { ASSERT_TRUE(station::stop_auth_server()); }

  station::AuthServerOptions options;
  Events events;
};

TEST_F(AuthServerTest, CallbackIsAnsweredEmittedAndEndsTheReceiver) {
  LogLines logs;
  char tmpl[] = "/tmp/station-log-XXXXXX";
  std::string log_dir = ::mkdtemp(tmpl);
  ASSERT_TRUE(station::log::init(log_dir));
  auto uri = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  EXPECT_EQ(port, options.preferred_ports[0]);
  // Bound to the loopback address itself, not the whole loopback network.
  EXPECT_EQ(connect_to(port, "127.0.0.2"), -1);

  std::string reply = round_trip(port, fmt::format("GET /callback?code=SECRETCODE&state={} HTTP/1.1\r\nHost: localhost\r\n\r\n", kState));
  auto page = station::auth_success_page();
  EXPECT_EQ(reply, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}",
                               page.size(), page));
  EXPECT_NE(page.find("<title>Authentication Successful</title>"), std::string_view::npos);

  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].first, "auth-callback");
  EXPECT_EQ(events.got[0].second,
            fmt::format("{{\"url\":\"http://localhost:{}/callback?code=SECRETCODE&state={}\"}}", port, kState));
  EXPECT_TRUE(becomes_refused(port));

  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("zorvik_maelo_table_lib::auth_server Emitting auth-callback event with URL: "
                                  "http://localhost:{}/callback",
                                  port));
  EXPECT_EQ(lines[1], "zorvik_maelo_table_lib::auth_server Event emitted successfully");
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("SECRETCODE"), std::string::npos) << l;
    EXPECT_EQ(l.find(kState), std::string::npos) << l;
  }
  std::ifstream file(log_dir + "/zorvik-maelo-table.log");
  std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("[zorvik_maelo_table_lib::auth_server][INFO] Event emitted successfully\n"), std::string::npos)
      << written;
  EXPECT_EQ(written.find("SECRETCODE"), std::string::npos);
  EXPECT_EQ(written.find(kState), std::string::npos);
  std::filesystem::remove_all(log_dir);
}

TEST_F(AuthServerTest, RequestsThatAreNotTheCallbackGetNoBytes) {
  auto uri = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);

  // A silent peer stays connected beside the others; it must not block them.
  int silent = connect_to(port);
  ASSERT_GE(silent, 0);

  const std::string junk[] = {
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "GET /Callback?code=1 HTTP/1.1\r\n\r\n",  // the match is case-sensitive
      "/callback\r\n",                         // no request target
      "   /callback   \n",
      "GET /elsewhere HTTP/1.1\r\nReferer: /callback\r\n\r\n",  // only the first line counts
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9),  // a TLS hello
      "",                                                      // closes without sending
  };
  for (const auto& request : junk) EXPECT_EQ(round_trip(port, request), "") << request;
  ::close(silent);
  EXPECT_EQ(events.count(), 0u);

  // Oversized request, LF-only line, invalid UTF-8 in the target, callback below another
  // path, and an em space (white space once decoded) ending the target.
  std::string big = fmt::format("GET /sso/callback?state={}&code=\xff\xfe\xe2\x80\x83HTTP/1.1\n", kState) + std::string(10000, 'a');
  EXPECT_TRUE(round_trip(port, big).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].second,
            fmt::format("{{\"url\":\"http://localhost:{}/sso/callback?state={}&code=\xEF\xBF\xBD\xEF\xBF\xBD\"}}", port, kState));
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, PortChoiceSkipsTakenPortsAndFallsBack) {
  auto& p = options.preferred_ports;
  {
    Occupier a(p[0]), b(p[1]);
    auto uri = station::start_auth_server(events.sink(), kState, options);
    ASSERT_TRUE(uri) << uri.error().message;
    EXPECT_EQ(port_of(*uri), p[2]);
    ASSERT_TRUE(station::stop_auth_server());
    EXPECT_TRUE(becomes_refused(p[2]));
  }
  {
    Occupier a(p[0]), b(p[1]), c(p[2]), d(p[3]), e(p[4]);
    auto uri = station::start_auth_server(events.sink(), kState, options);
    ASSERT_TRUE(uri) << uri.error().message;
    std::uint16_t got = port_of(*uri);
    EXPECT_EQ(std::find(p.begin(), p.end(), got), p.end());
    EXPECT_EQ(round_trip(got, callback_request()).substr(0, 15), "HTTP/1.1 200 OK");
  }
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  {
    // Free on 127.0.0.1 but taken on ::1: `localhost` could reach the other program.
    Occupier a(p[0], AF_INET6);
    auto uri = station::start_auth_server(events.sink(), kState, options);
    ASSERT_TRUE(uri) << uri.error().message;
    EXPECT_EQ(port_of(*uri), p[1]);
  }
}

TEST_F(AuthServerTest, HoldsThePortOnBothLoopbackFamilies) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  auto uri = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  for (int share : {0, SO_REUSEADDR, SO_REUSEPORT}) EXPECT_EQ(take_v6_loopback(port, share), EADDRINUSE) << share;

  // A browser that resolved `localhost` to ::1 reaches the receiver too.
  int fd = connect6_to(port);
  ASSERT_GE(fd, 0);
  std::string request = fmt::format("GET /callback?code=abc&state={} HTTP/1.1\r\n\r\n", kState);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(read_to_end(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].second, fmt::format("{{\"url\":\"http://localhost:{}/callback?code=abc&state={}\"}}", port, kState));
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, StrayCallbacksAreRefusedAndTheRealOneStillEnds) {
  auto uri = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  const char* strays[] = {
      "GET /callback HTTP/1.1\r\n\r\n",
      "GET /callback? HTTP/1.1\r\n\r\n",
      "GET /callback?state=xyz HTTP/1.1\r\n\r\n",
      "GET /callback?code=&state=xyz HTTP/1.1\r\n\r\n",
      "GET /callback?codes=1&errors=2 HTTP/1.1\r\n\r\n",
      "GET /callback?state=x#code=1 HTTP/1.1\r\n\r\n",
      "GET /callback/code=1 HTTP/1.1\r\n\r\n",
  };
  for (const char* stray : strays) {
    std::string reply = round_trip(port, stray);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << stray << reply;
    auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(reply.find(fmt::format("Content-Length: {}\r\n", reply.size() - body - 4)), std::string::npos) << reply;
  }
  EXPECT_EQ(events.count(), 0u);

  // The identity provider's refusal is an answer too: it ends the sign-in.
  std::string reply = round_trip(port, fmt::format("GET /callback?error=access_denied&state={} HTTP/1.1\r\n\r\n", kState));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].second,
            fmt::format("{{\"url\":\"http://localhost:{}/callback?error=access_denied&state={}\"}}", port, kState));
  EXPECT_TRUE(becomes_refused(port));
}

// Another local user's program: a child that takes uid and gid 65534 with no
// groups and sends each request on a connection of its own. For each it reports
// the reply's status line ("" when the connection was closed without one).
// Everything it needs is made before the fork: the child makes only system calls.
struct ForeignRun {
  bool switched = false;  // the child ran as the other user
  std::vector<std::string> statuses;
};

ForeignRun send_as_other_user(std::uint16_t port, const std::vector<std::string>& requests) {
  constexpr uid_t kOther = 65534;
  constexpr std::size_t kStatus = 64;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char> replies(requests.size() * kStatus, '\0');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const gid_t none[1] = {};
    char ok = ::setgroups(0, none) == 0 && ::setresgid(kOther, kOther, kOther) == 0 &&
                      ::setresuid(kOther, kOther, kOther) == 0 && ::geteuid() == kOther
                  ? 'y'
                  : 'n';
    if (::write(out[1], &ok, 1) != 1 || ok != 'y') ::_exit(1);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      char* status = replies.data() + i * kStatus;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string& r = requests[i];
        for (std::size_t sent = 0; sent < r.size();) {
          ssize_t n = ::send(fd, r.data() + sent, r.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        std::size_t got = 0;
        for (ssize_t n; got < kStatus - 1 && (n = ::recv(fd, status + got, kStatus - 1 - got, 0)) > 0;)
          got += static_cast<std::size_t>(n);
        status[got] = '\0';
        for (std::size_t j = 0; j < got; ++j)
          if (status[j] == '\r') status[j] = '\0';
      }
      if (fd >= 0) ::close(fd);
      if (::write(out[1], status, kStatus) != static_cast<ssize_t>(kStatus)) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ForeignRun run;
  char ok = 0;
  run.switched = pid > 0 && ::read(out[0], &ok, 1) == 1 && ok == 'y';
  char status[kStatus];
  while (run.switched && run.statuses.size() < requests.size()) {
    std::size_t got = 0;
    for (ssize_t n; got < kStatus && (n = ::read(out[0], status + got, kStatus - got)) > 0;)
      got += static_cast<std::size_t>(n);
    if (got < kStatus) break;
    run.statuses.emplace_back(status);
  }
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return run;
}

// Any local user can reach the port. What another user sends, without this
// sign-in's state, is refused and changes nothing: the sign-in's own redirect
// still completes it, each time.
TEST_F(AuthServerTest, ForgedCallbacksFromAnotherUserChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  LogLines logs;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    const std::string state = fmt::format("{}{}", kState.substr(0, 30), 10 + round);
    auto uri = station::start_auth_server(events.sink(), state, options);
    ASSERT_TRUE(uri) << uri.error().message;
    const std::uint16_t port = port_of(*uri);
    std::string other = state;
    other.back() = other.back() == '0' ? '1' : '0';
    std::string lower = state;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string forged[] = {
        "GET /callback?code=x HTTP/1.1\r\n\r\n",
        "GET /callback?code=x&state= HTTP/1.1\r\n\r\n",
        "GET /callback?code=x&state HTTP/1.1\r\n\r\n",
        fmt::format("GET /callback?code=x&state={} HTTP/1.1\r\n\r\n", other),
        fmt::format("GET /callback?error=access_denied&state={} HTTP/1.1\r\n\r\n", other),
        "GET /callback?error=access_denied HTTP/1.1\r\n\r\n",
        fmt::format("GET /callback?code=x&state={} HTTP/1.1\r\n\r\n", lower),
        fmt::format("GET /callback?code=x&state={}%00 HTTP/1.1\r\n\r\n", state),
        fmt::format("GET /callback?code=x&state={} HTTP/1.1\r\n\r\n", state.substr(0, state.size() - 1)),
        // Two states: the page reads the first, so neither may be taken for it.
        fmt::format("GET /callback?code=x&state={}&state={} HTTP/1.1\r\n\r\n", other, state),
        // A line past the request limit, cut where the state would have come.
        "GET /callback?code=x&pad=" + std::string(5000, 'p') + "&state=" + other + " HTTP/1.1\r\n\r\n",
    };
    auto run = send_as_other_user(port, std::vector<std::string>(std::begin(forged), std::end(forged)));
    ASSERT_TRUE(run.switched) << "the child could not become uid 65534";
    ASSERT_EQ(run.statuses.size(), std::size(forged));
    for (std::size_t i = 0; i < run.statuses.size(); ++i)
      EXPECT_EQ(run.statuses[i], "HTTP/1.1 400 Bad Request") << forged[i].substr(0, 120);
    EXPECT_EQ(events.count(), static_cast<std::size_t>(round)) << "a forged callback reached the page";

    // The operator's browser, with the state it was sent to the provider with.
    std::string reply = round_trip(port, fmt::format("GET /callback?code=real{}&state={} HTTP/1.1\r\n\r\n", round, state));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    ASSERT_TRUE(events.wait(static_cast<std::size_t>(round) + 1));
    EXPECT_EQ(events.got.back().second,
              fmt::format("{{\"url\":\"http://localhost:{}/callback?code=real{}&state={}\"}}", port, round, state));
    EXPECT_TRUE(becomes_refused(port));
  }
  // The forgeries are told once per receiver, and never with the state.
  auto lines = logs.all();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("does not carry this sign-in's state") != std::string::npos; }),
            5);
  for (const auto& l : lines) EXPECT_EQ(l.find(kState.substr(0, 30)), std::string::npos) << l;
}

// A request line must end within the request limit; cut there, it would be read
// without its end. One that ends just within it is the callback.
TEST_F(AuthServerTest, RequestLineLongerThanTheLimitIsRefused) {
  auto uri = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(uri) << uri.error().message;
  const std::uint16_t port = port_of(*uri);
  // The line with its end of line, `length` bytes in all.
  auto line_of = [](std::size_t length, std::string_view eol) {
    std::string head = fmt::format("GET /callback?code=abc&state={}&pad=", kState);
    const std::string tail = fmt::format(" HTTP/1.1{}", eol);
    head.append(length - head.size() - tail.size(), 'p');
    return head + tail;
  };
  for (auto [length, eol] : {std::pair<std::size_t, std::string_view>{5000, "\r\n"}, {4097, "\n"}, {4098, "\r\n"}}) {
    std::string reply = round_trip(port, line_of(length, eol) + "\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << length << reply;
    EXPECT_NE(reply.find("Request line too long."), std::string::npos) << reply;
  }
  EXPECT_EQ(events.count(), 0u);

  const std::string longest = line_of(4096, "\r\n");
  std::string reply = round_trip(port, longest + "\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  ASSERT_TRUE(events.wait(1));
  const std::string target = longest.substr(4, longest.size() - 4 - std::string_view(" HTTP/1.1\r\n").size());
  EXPECT_EQ(events.got[0].second, fmt::format("{{\"url\":\"http://localhost:{}{}\"}}", port, target));
  EXPECT_TRUE(becomes_refused(port));
}

// Without a usable state the receiver could not tell the sign-in's redirect
// from anyone's: it is not started.
TEST_F(AuthServerTest, StartWithoutAUsableStateIsRefused) {
  for (std::string_view state : {std::string_view(""), std::string_view("short"),
                                 std::string_view("has a blank in it, long enough"),
                                 std::string_view("ampersand&and=more-than-16"), std::string_view("%41%42%43%44%45%46%47%48")}) {
    auto uri = station::start_auth_server(events.sink(), state, options);
    ASSERT_FALSE(uri) << state;
    EXPECT_EQ(uri.error().message, "the sign-in's state is missing or unusable");
  }
  EXPECT_TRUE(becomes_refused(options.preferred_ports[0]));
}

TEST_F(AuthServerTest, IdleConnectionsDoNotHoldUpTheCallback) {
  // Far longer than the wait for the reply below: the idle peers are never
  // dropped for their silence before the callback comes.
  options.read_timeout = 120s;
  auto uri = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0);
    if (i % 2 == 1) ::send(idle.back(), "GET /callback?co", 16, MSG_NOSIGNAL);  // a request line cut short
  }
  for (int fd : idle) EXPECT_TRUE(still_open(fd));

  std::string reply = round_trip(port, callback_request());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(events.wait(1));
  // The receiver ended with the callback and closed them without a word.
  for (int fd : idle) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, FloodOfConnectionsAndBytesIsBounded) {
  options.read_timeout = 120s;
  options.max_connections = 8;
  std::size_t before = open_sockets();
  auto uri = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  std::size_t listeners = open_sockets() - before;

  constexpr int FLOOD = 40;
  std::vector<int> flood;
  for (int i = 0; i < FLOOD; ++i) {
    flood.push_back(connect_to(port));
    ASSERT_GE(flood.back(), 0);
  }
  // Each connection past the bound pushes out the oldest: all but the last
  // eight are closed by the receiver.
  auto pushed_out = [&] {
    return std::count_if(flood.begin(), flood.end(), [](int fd) { return !still_open(fd); });
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pushed_out() < FLOOD - 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pushed_out(), FLOOD - 8);
  for (int i = FLOOD - 8; i < FLOOD; ++i) EXPECT_TRUE(still_open(flood[static_cast<std::size_t>(i)])) << i;
  EXPECT_EQ(open_sockets() - before - listeners - FLOOD, 8u);

  // A request that never ends its line is cut off at the request limit.
  int big = connect_to(port);
  ASSERT_GE(big, 0);
  std::string endless = "GET /" + std::string(64 * 1024, 'a');
  ::send(big, endless.data(), endless.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  EXPECT_EQ(read_to_end(big), "");
  ::close(big);

  std::string reply = round_trip(port, callback_request());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(events.wait(1));
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, StopAndRestartFreeTheOldPort) {
  EXPECT_TRUE(station::stop_auth_server());  // empty slot: no error
  auto first = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(first);
  std::uint16_t p1 = port_of(*first);
  auto second = station::start_auth_server(events.sink(), kState, options);
  ASSERT_TRUE(second);
  std::uint16_t p2 = port_of(*second);
  // The old receiver may still hold its port for one poll, so the second one may move on.
  EXPECT_TRUE(p2 == p1 || p2 == options.preferred_ports[1]) << p2;
  if (p2 != p1) {
    EXPECT_TRUE(becomes_refused(p1));
  }

  ASSERT_TRUE(station::stop_auth_server());
  EXPECT_TRUE(becomes_refused(p2, 1s));
  EXPECT_TRUE(station::stop_auth_server());
  EXPECT_EQ(events.count(), 0u);
}

TEST_F(AuthServerTest, FailedEmitIsLoggedAndStillEndsTheReceiver) {
  LogLines logs;
  auto failing = [](std::string_view, std::string) -> maelo::Result<void> { return maelo::fail("window gone"); };
  auto uri = station::start_auth_server(failing, kState, options);
  ASSERT_TRUE(uri);
  std::uint16_t port = port_of(*uri);
  EXPECT_TRUE(round_trip(port, callback_request()).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(becomes_refused(port));
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "zorvik_maelo_table_lib::auth_server Failed to emit event: window gone");
}

// The system's own preferred ports (this executable holds a lock on them).
TEST(AuthServerDefaults, FirstPreferredPortWhenFree) {
  if (!station::port_is_free(18765)) GTEST_SKIP() << "port 18765 is in use on this machine";
  Events events;
  auto uri = station::start_auth_server(events.sink(), kState);
  ASSERT_TRUE(uri) << uri.error().message;
  EXPECT_EQ(*uri, "http://localhost:18765/callback");
  ASSERT_TRUE(station::stop_auth_server());
  EXPECT_TRUE(becomes_refused(18765));
}

}  // namespace
