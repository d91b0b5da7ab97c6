// The sign-in receiver, driven over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
  auto uri = station::start_auth_server(events.sink(), options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  EXPECT_EQ(port, options.preferred_ports[0]);
  // Bound to the loopback address itself, not the whole loopback network.
  EXPECT_EQ(connect_to(port, "127.0.0.2"), -1);

  std::string reply = round_trip(port, "GET /callback?code=SECRETCODE&state=xyz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto page = station::auth_success_page();
  EXPECT_EQ(reply, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}",
                               page.size(), page));
  EXPECT_NE(page.find("<title>Authentication Successful</title>"), std::string_view::npos);

  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].first, "auth-callback");
  EXPECT_EQ(events.got[0].second,
            fmt::format("{{\"url\":\"http://localhost:{}/callback?code=SECRETCODE&state=xyz\"}}", port));
  EXPECT_TRUE(becomes_refused(port));

  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("zorvik_maelo_table_lib::auth_server Emitting auth-callback event with URL: "
                                  "http://localhost:{}/callback",
                                  port));
  EXPECT_EQ(lines[1], "zorvik_maelo_table_lib::auth_server Event emitted successfully");
  for (const auto& l : lines) EXPECT_EQ(l.find("SECRETCODE"), std::string::npos) << l;
  std::ifstream file(log_dir + "/zorvik-maelo-table.log");
  std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("[zorvik_maelo_table_lib::auth_server][INFO] Event emitted successfully\n"), std::string::npos)
      << written;
  EXPECT_EQ(written.find("SECRETCODE"), std::string::npos);
  std::filesystem::remove_all(log_dir);
}

TEST_F(AuthServerTest, RequestsThatAreNotTheCallbackGetNoBytes) {
  auto uri = station::start_auth_server(events.sink(), options);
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
  std::string big = "GET /sso/callback?code=\xff\xfe\xe2\x80\x83HTTP/1.1\n" + std::string(10000, 'a');
  EXPECT_TRUE(round_trip(port, big).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].second,
            fmt::format("{{\"url\":\"http://localhost:{}/sso/callback?code=\xEF\xBF\xBD\xEF\xBF\xBD\"}}", port));
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, PortChoiceSkipsTakenPortsAndFallsBack) {
  auto& p = options.preferred_ports;
  {
    Occupier a(p[0]), b(p[1]);
    auto uri = station::start_auth_server(events.sink(), options);
    ASSERT_TRUE(uri) << uri.error().message;
    EXPECT_EQ(port_of(*uri), p[2]);
    ASSERT_TRUE(station::stop_auth_server());
    EXPECT_TRUE(becomes_refused(p[2]));
  }
  {
    Occupier a(p[0]), b(p[1]), c(p[2]), d(p[3]), e(p[4]);
    auto uri = station::start_auth_server(events.sink(), options);
    ASSERT_TRUE(uri) << uri.error().message;
    std::uint16_t got = port_of(*uri);
    EXPECT_EQ(std::find(p.begin(), p.end(), got), p.end());
    EXPECT_EQ(round_trip(got, "GET /callback?code=1 HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  }
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  {
    // Free on 127.0.0.1 but taken on ::1: `localhost` could reach the other program.
    Occupier a(p[0], AF_INET6);
    auto uri = station::start_auth_server(events.sink(), options);
    ASSERT_TRUE(uri) << uri.error().message;
    EXPECT_EQ(port_of(*uri), p[1]);
  }
}

TEST_F(AuthServerTest, HoldsThePortOnBothLoopbackFamilies) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  auto uri = station::start_auth_server(events.sink(), options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  for (int share : {0, SO_REUSEADDR, SO_REUSEPORT}) EXPECT_EQ(take_v6_loopback(port, share), EADDRINUSE) << share;

  // A browser that resolved `localhost` to ::1 reaches the receiver too.
  int fd = connect6_to(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /callback?code=abc&state=xyz HTTP/1.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(read_to_end(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].second, fmt::format("{{\"url\":\"http://localhost:{}/callback?code=abc&state=xyz\"}}", port));
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, StrayCallbacksAreRefusedAndTheRealOneStillEnds) {
  auto uri = station::start_auth_server(events.sink(), options);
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
  std::string reply = round_trip(port, "GET /callback?error=access_denied&state=xyz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(events.wait(1));
  EXPECT_EQ(events.got[0].second,
            fmt::format("{{\"url\":\"http://localhost:{}/callback?error=access_denied&state=xyz\"}}", port));
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, IdleConnectionsDoNotHoldUpTheCallback) {
  // Far longer than the wait for the reply below: the idle peers are never
  // dropped for their silence before the callback comes.
  options.read_timeout = 120s;
  auto uri = station::start_auth_server(events.sink(), options);
  ASSERT_TRUE(uri) << uri.error().message;
  std::uint16_t port = port_of(*uri);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0);
    if (i % 2 == 1) ::send(idle.back(), "GET /callback?co", 16, MSG_NOSIGNAL);  // a request line cut short
  }
  for (int fd : idle) EXPECT_TRUE(still_open(fd));

  std::string reply = round_trip(port, "GET /callback?code=abc HTTP/1.1\r\n\r\n");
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
  auto uri = station::start_auth_server(events.sink(), options);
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

  std::string reply = round_trip(port, "GET /callback?code=abc HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(events.wait(1));
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(becomes_refused(port));
}

TEST_F(AuthServerTest, StopAndRestartFreeTheOldPort) {
  EXPECT_TRUE(station::stop_auth_server());  // empty slot: no error
  auto first = station::start_auth_server(events.sink(), options);
  ASSERT_TRUE(first);
  std::uint16_t p1 = port_of(*first);
  auto second = station::start_auth_server(events.sink(), options);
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
  auto uri = station::start_auth_server(failing, options);
  ASSERT_TRUE(uri);
  std::uint16_t port = port_of(*uri);
  EXPECT_TRUE(round_trip(port, "GET /callback?code=abc HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(becomes_refused(port));
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "zorvik_maelo_table_lib::auth_server Failed to emit event: window gone");
}

// The system's own preferred ports (this executable holds a lock on them).
TEST(AuthServerDefaults, FirstPreferredPortWhenFree) {
  if (!station::port_is_free(18765)) GTEST_SKIP() << "port 18765 is in use on this machine";
  Events events;
  auto uri = station::start_auth_server(events.sink());
  ASSERT_TRUE(uri) << uri.error().message;
  EXPECT_EQ(*uri, "http://localhost:18765/callback");
  ASSERT_TRUE(station::stop_auth_server());
  EXPECT_TRUE(becomes_refused(18765));
}

}  // namespace
