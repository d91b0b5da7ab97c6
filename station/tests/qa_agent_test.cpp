// The QA agent client against a scripted agent on the loopback interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "qa_agent.hpp"

namespace {

using namespace std::chrono_literals;

// What the agent does with one connection.
struct Act {
  std::string head_and_body;              // sent after the request was read
  std::chrono::milliseconds stall{0};     // wait before sending (or instead of it)
  std::string after_stall;                // sent after the stall
  std::size_t filler = 0;                 // bytes of body sent after the rest
};

// Builds a complete answer: Content-Length is taken from `body`, so the client knows where it
// ends, and the other Act fields keep their defaults, so nothing stalls or follows. Cases that
// need a cut-off, late or unbounded answer write their head by hand instead.
Act reply(int status, std::string_view reason, std::string_view body) {
  return {fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, reason,
                      body.size(), body)};
}

// One thread serves one connection at a time and uses up one Act for each, in script order. A
// connection made while an earlier one stalls waits in the listen backlog, so stalls also delay
// the answers after them.
class FakeAgent {
 public:
  // Port 0 lets the kernel choose a free port, so agents can run side by side; a fixed port may be
  // taken, which the caller sees through `bound()`.
  explicit FakeAgent(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back from the socket, because with port 0 the real number exists only after the bind.
    port_ = ntohs(a.sin_port);
    // Started last: `fd_` and `port_` are set before the thread exists and do not change while it
    // runs, so they need no lock.
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  // The stop flag cuts waits and stalls short, so the join need not sit through a 3 s stall. The
  // socket is closed only after the join, as the thread polls it until then.
  ~FakeAgent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  // Replaces the answers not yet used but keeps the recorded requests, so `requests()` goes on
  // growing over several scripts in one test.
  void script(std::vector<Act> acts) {
    std::lock_guard l(mu_);
    acts_.assign(acts.begin(), acts.end());
  }
  // Returns a copy made under the lock, so the caller can look through it while the thread records
  // more.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Waits in slices of 20 ms so that `stop_` is noticed quickly. True can also mean that the peer
  // hung up; the `recv` after it then returns 0 or an error and ends the read.
  bool wait_readable(int fd, std::chrono::milliseconds t) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void sleep_for(std::chrono::milliseconds t) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a client
  // that has hung up into an error instead of a SIGPIPE that would kill the test program; the rest
  // is then dropped.
  static void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void serve() {
    while (!stop_) {
      if (!wait_readable(fd_, 100ms)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // The head may come in several pieces, so reading goes on to the blank line that ends it,
      // with up to 2 s for each piece.
      while (request.find("\r\n\r\n") == std::string::npos && wait_readable(c, 2s)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Answer for a connection beyond the script, so an unexpected extra call gets a 404 at once
      // instead of hanging.
      Act act = reply(404, "Not Found", "");
      {
        std::lock_guard l(mu_);
        // Recorded before anything is sent, so a test that has its answer, or has timed out during
        // the stall, already finds the request in the list.
        requests_.push_back(request);
        if (!acts_.empty()) {
          act = acts_.front();
          acts_.pop_front();
        }
      }
      send_all(c, act.head_and_body);
      sleep_for(act.stall);
      send_all(c, act.after_stall);
      std::string chunk(64 * 1024, 'x');
      // Sends whole chunks of 64 KiB, so `filler` is rounded up: 4 MiB makes 64 chunks, and 1 byte
      // would still send one.
      for (std::size_t sent = 0; sent < act.filler && !stop_; sent += chunk.size()) send_all(c, chunk);
      ::close(c);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards `acts_` and `requests_`, which the test and the serving thread both use.
  std::mutex mu_;
  std::deque<Act> acts_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

constexpr std::string_view GOOD =
    R"({"active": true, "verdict": "pass", "elapsed_s": 42, "extra": {"x": [1, 2]},
        "checks": [{"check": "quarn-hardware", "status": "ok", "detail": "all \u00e9 fine",
                    "metrics": {"b": 1.50, "a": [1, 2e3, "s p"], "b": null}},
                   {"detail": "d", "status": "running", "check": "net"}]})";
// What GOOD must become: the unknown `extra` is dropped, each check's fields take a fixed order,
// and absent metrics turn into null. Inside metrics only the spaces between tokens go: `1.50`,
// `2e3`, the key order and the repeated `b` stay as the agent wrote them.
constexpr std::string_view GOOD_UI =
    R"({"active":true,"verdict":"pass","elapsed_s":42,"checks":[)"
    R"({"check":"quarn-hardware","status":"ok","detail":"all é fine","metrics":{"b":1.50,"a":[1,2e3,"s p"],"b":null}},)"
    R"({"check":"net","status":"running","detail":"d","metrics":null}]})";

// Gives the reader's own message for a bad body, so the table below can check that the client
// passes it on behind its prefix without fixing the wording.
std::string reader_error(std::string_view body) {
  auto r = station::read_qa_agent_status(body);
  EXPECT_FALSE(r);
  return r ? "" : r.error().message;
}

TEST(QaAgentRecords, ReadingRules) {
  struct Case {
    std::string_view body;
    std::string_view ui_or_error;
  };
  // The second case gives the records as arrays, with fields by position. Exact columns point at
  // the closing bracket: `{"active":true,"elapsed_s":1}` is 29 characters long, hence column 29,
  // while the missing `detail` is reported at column 79, where the inner check object ends.
  const Case cases[] = {
      {R"({"active":false,"verdict":"fail","elapsed_s":0})",
       R"({"active":false,"verdict":"fail","elapsed_s":0,"checks":[]})"},
      {R"([true,"pass",7,[["c","s","d",[1,{"k":"v"}]],["c2","s2","d2"]]])",
       R"({"active":true,"verdict":"pass","elapsed_s":7,"checks":[{"check":"c","status":"s","detail":"d","metrics":[1,{"k":"v"}]},{"check":"c2","status":"s2","detail":"d2","metrics":null}]})"},
      {R"({"active":true,"verdict":"pass","elapsed_s":1,"checks":[{"check":"c","status":"s","detail":"d","metrics":"text"}]})",
       R"({"active":true,"verdict":"pass","elapsed_s":1,"checks":[{"check":"c","status":"s","detail":"d","metrics":"text"}]})"},
      {R"({"active":true,"elapsed_s":1})", "missing field `verdict` at line 1 column 29"},
      {R"({"active":true,"verdict":"x","verdict":"y","elapsed_s":1})", "duplicate field `verdict` at line 1"},
      {R"({"active":true,"verdict":null,"elapsed_s":1})", "invalid type: null, expected a string at line 1"},
      {R"({"active":"yes","verdict":"v","elapsed_s":1})",
       "invalid type: string \"yes\", expected a boolean at line 1"},
      {R"({"active":true,"verdict":"v","elapsed_s":-1})", "invalid value: integer `-1`, expected u64 at line 1"},
      {R"([true,"v"])", "invalid length 2, expected struct QaAgentStatus with 4 elements at line 1 column 10"},
      {R"({"active":true,"verdict":"v","elapsed_s":1,"checks":[{"check":"c","status":"s"}]})",
       "missing field `detail` at line 1 column 79"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = station::read_qa_agent_status(c.body);
    std::string got = r ? station::to_ui_json(*r) : r.error().message;
    // Only the columns past a closing bracket are fixed; elsewhere the line is checked.
    if (c.ui_or_error.ends_with(" at line 1"))
      EXPECT_EQ(got.substr(0, got.rfind(" column ")), c.ui_or_error) << c.body;
    else
      EXPECT_EQ(got, c.ui_or_error) << c.body;
  }
  auto good = station::read_qa_agent_status(GOOD);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(station::to_ui_json(*good), GOOD_UI);
}

// The phrase comes from the code alone; a number without a known phrase still gives a text.
TEST(QaAgentRecords, ReasonPhrases) {
  EXPECT_EQ(station::status_text(404), "404 Not Found");
  EXPECT_EQ(station::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(station::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(station::status_text(299), "299 <unknown status code>");
}

class QaAgentTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against an agent that does not listen.
  void SetUp() override { ASSERT_TRUE(agent.bound()); }
  FakeAgent agent;
};

TEST_F(QaAgentTest, StatusTriesAddressesInOrderAndReportsOnlyTheLastFailure) {
  const std::string up = "127.0.0.1";
  const std::string down = "127.0.0.2";  // same port, nothing listens there
  struct Case {
    std::string name;
    std::vector<std::string> ips;
    std::vector<Act> script;
    std::string expected;  // UI JSON, or the error text
    std::size_t requests;
  };
  // Its Content-Length announces just over 2 MiB, twice the limit of 1048576 bytes.
  const std::string big_body = "{\"active\":true,\"verdict\":\"" + std::string(2 << 20, 'v') + "\",\"elapsed_s\":1}";
  Act stall_head{"", 3s};
  // The body comes 3 s late, yet the expected error is the 404 and not a time-out: the status
  // alone must decide.
  Act slow_error_body{"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n", 3s, std::string(100, 'x')};
  // Promises 100 bytes, sends one and stalls, so the time-out falls in the body, after a good
  // status.
  Act slow_good_body{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", 3s};
  // Has no Content-Length, so the limit can only be met by counting the bytes as they arrive.
  Act endless_body{"HTTP/1.1 200 OK\r\n\r\n{\"active\":true,\"verdict\":\"", 0ms, "", std::size_t(4) << 20};
  // A refused connection, a time-out, an error status or an unusable address moves on to the next
  // one, and the last failure is reported. A 2xx status ends the search even if its body is bad,
  // hence one request for two addresses. In "time-out, then 404" the second call waits in the
  // backlog until the 3 s stall ends, so the client's limit must be under 3 s but long enough to
  // cover what is left of the stall.
  const Case cases[] = {
      {"empty list", {}, {}, "no LAN IPs to try", 0},
      {"valid answer", {up}, {reply(200, "OK", GOOD)}, std::string(GOOD_UI), 1},
      {"refused, then valid", {down, up}, {reply(200, "OK", GOOD)}, std::string(GOOD_UI), 1},
      {"500, then refused", {up, down}, {reply(500, "Oops", "")}, down + ": Couldn't connect to server", 1},
      {"time-out, then 404", {up, up}, {stall_head, reply(404, "Gone Fishing", "")}, up + ": HTTP 404 Not Found", 2},
      {"error body never waited for", {up}, {slow_error_body}, up + ": HTTP 404 Not Found", 1},
      {"closed without answer", {up}, {Act{}}, up + ": Server returned nothing (no headers, no data)", 1},
      {"IPv6 without brackets", {"::1", up}, {reply(503, "x", "")}, up + ": HTTP 503 Service Unavailable", 1},
      {"IPv6 alone", {"::1"}, {}, "::1: URL using bad/illegal format or missing URL", 0},
      {"bad body stops the loop", {up, up}, {reply(200, "OK", R"({"active":true,"elapsed_s":1})")},
       "invalid qa-agent response: missing field `verdict` at line 1 column 29", 1},
      {"not JSON", {up}, {reply(200, "OK", "<html>")}, "invalid qa-agent response: " + reader_error("<html>"), 1},
      {"204 empty", {up, up}, {reply(204, "No Content", "")},
       "invalid qa-agent response: EOF while parsing a value at line 1 column 0", 1},
      {"body stalls", {up}, {slow_good_body}, "invalid qa-agent response: Timeout was reached", 1},
      {"huge body", {up}, {reply(200, "OK", big_body)},
       "invalid qa-agent response: response body exceeds 1048576 bytes", 1},
      {"endless body", {up}, {endless_body}, "invalid qa-agent response: response body exceeds 1048576 bytes", 1},
      {"invalid UTF-8 replaced", {up}, {reply(200, "OK", "{\"active\":false,\"verdict\":\"p\xff\",\"elapsed_s\":3}")},
       "{\"active\":false,\"verdict\":\"p\xEF\xBF\xBD\",\"elapsed_s\":3,\"checks\":[]}", 1},
  };
  for (const auto& c : cases) {
    // A new agent for each case: its request count starts at zero, and no stall or unused answer
    // carries over from the case before.
    FakeAgent fresh;
    ASSERT_TRUE(fresh.bound());
    fresh.script(c.script);
    auto r = station::qa_agent_status(c.ips, fresh.port());
    std::string got = r ? station::to_ui_json(*r) : r.error().message;
    EXPECT_EQ(got, c.expected) << c.name;
    auto requests = fresh.requests();
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    for (const auto& req : requests) EXPECT_TRUE(req.starts_with("GET /qa/status HTTP/1.1\r\n")) << c.name;
  }
}

TEST_F(QaAgentTest, FinishPostsNothingAndStopsAtTheFirstSuccess) {
  const std::string up = "127.0.0.1";
  // Only one answer is scripted: a second call to the same address would get the default 404 and
  // show up in the request count.
  agent.script({reply(204, "No Content", "")});
  ASSERT_TRUE(station::qa_agent_finish({up, up}, agent.port()));
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_TRUE(req.starts_with("POST /qa/finish HTTP/1.1\r\n")) << req;
  EXPECT_EQ(req.find("Content-Type"), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n")) << req;  // no body

  // The 500 moves on to the second address, whose refusal replaces it in the message.
  agent.script({reply(500, "Internal Server Error", "")});
  auto failed = station::qa_agent_finish({up, "127.0.0.2"}, agent.port());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "127.0.0.2: Couldn't connect to server");

  // At 3 MiB this is over the limit that makes a status call fail, yet finish must succeed on the
  // status alone.
  agent.script({reply(200, "OK", std::string(3 << 20, 'z'))});  // the body is never read
  EXPECT_TRUE(station::qa_agent_finish({up}, agent.port()));

  auto empty = station::qa_agent_finish({}, agent.port());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no LAN IPs to try");
}

// The agent's own port (this executable holds a lock on it).
TEST(QaAgentDefaultPort, StatusAsksPort8092) {
  // Needs the fixed port, since the call below passes none and so tests the default.
  FakeAgent agent(station::QA_AGENT_PORT);
  if (!agent.bound()) GTEST_SKIP() << "port 8092 is in use on this machine";
  agent.script({reply(200, "OK", R"({"active":true,"verdict":"pass","elapsed_s":5})")});
  auto r = station::qa_agent_status({"127.0.0.1"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->elapsed_s, 5u);
}

}  // namespace
