// The sd-bus layer against a private dbus-daemon: calls, errors, timeouts,
// names, signals and a lost bus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "flash_client/bus.hpp"
#include "private_bus.hpp"

using namespace std::chrono_literals;
using maelo::bus::Connection;
using maelo::bus::IncomingCall;
using maelo::bus::NameReply;
using maelo::bus::Timeout;

namespace {

const std::string NAME = "ai.zorvik.flashworker";  // the one name the shipped policy lets us own
const std::string PATH = "/test/object";
const std::string IFACE = "test.Iface";

// A serving and a calling connection on one private bus. Members are destroyed in reverse order,
// so the object registration goes before the connections, and these before the bus they talk to.
struct Pair {
  maelo::test::PrivateBus bus;
  std::shared_ptr<Connection> server, client;
  maelo::bus::Registration object;
  std::vector<std::thread> later;

  // The shipped policy admits method calls only to the daemon's name, so the
  // serving side owns it unless a test is about the name itself.
  explicit Pair(bool own_name = true) {
    // The early returns leave the connections null, which ok() reports; tests must assert ok()
    // before they use either one.
    if (!bus.ok()) return;
    server = connect();
    client = connect();
    if (!server || !client) return;
    if (own_name) server->request_name(NAME, maelo::bus::NAME_DO_NOT_QUEUE);
    // The handler keeps a pointer to this Pair, so a Pair has to stay where it was built and must
    // not be moved.
    auto reg = server->add_object(PATH, [this](const IncomingCall& call) {
      const auto& m = call.message();
      if (m.interface() != IFACE) return false;
      auto arg = m.read_string();
      // A call without a readable string still gets an answer, with a marker text in place of the
      // argument.
      if (m.member() == "Echo") call.reply_string(arg ? *arg : "<no string>");
      else if (m.member() == "Fail") call.reply_error("test.Error.Bad", "bad " + arg.value_or(""));
      else if (m.member() == "Slow") {
        // Answered later from another thread, as the daemon does.
        later.emplace_back([call] {
          std::this_thread::sleep_for(1200ms);
          call.reply_string("late");
        });
      } else if (m.member() == "Never") {
        // kept unanswered
      } else {
        call.reply_error("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method '" + m.member() + "'");
      }
      // Also reached for "Never": the handler returns true although no reply was sent, so the
      // caller is left to its own timeout.
      return true;
    });
    object = std::move(*reg);
  }
  // A test may shorten the library's default timeout, which the connection's
  // own greeting also obeys: on a busy machine that greeting is tried again.
  std::shared_ptr<Connection> connect() {
    // The deadline is checked after a failed attempt, so at least one attempt is made however slow
    // the machine is.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto c = bus.connect();
      if (c) return *c;
      if (std::chrono::steady_clock::now() > deadline) {
        // The ASSERT macros need a function returning void, so the failure is recorded here and
        // null is returned for ok() to catch.
        ADD_FAILURE() << "no connection to the private bus: " << c.error().message;
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  bool ok() const { return bus.ok() && server && client; }
  ~Pair() {
    // A std::thread destroyed while joinable terminates the program, so a late reply is waited for
    // here, before any member goes away.
    for (auto& t : later) t.join();
  }
  // The unique name is what the bus stamps on messages as their sender, even when the receiver
  // matched on the well-known name.
  std::string server_name() const { return server->unique_name(); }
};

}  // namespace

TEST(Bus, MethodCallsAndReplies) {
  Pair p;
  ASSERT_TRUE(p.ok()) << p.bus.start_error();
  // An empty err_name marks a row that must succeed; otherwise both the error name and its message
  // are compared.
  struct Case {
    std::string member, arg;
    std::string value;     // expected result, or
    std::string err_name;  // expected error name
    std::string err_message;
  };
  // In the third row, E2 82 starts a three-byte sequence that "B" cuts short, so it becomes one
  // mark, while C0 and 80 can neither start nor continue anything and get one each. The literal is
  // split before "B" because a hex escape would otherwise swallow it as another digit.
  const Case cases[] = {
      {"Echo", "hello", "hello", "", ""},
      {"Echo", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd", "", ""},  // outside bytes are mended, not refused
      // one U+FFFD per maximal ill-formed subsequence
      {"Echo", "A\xe2\x82" "B \xc0\x80", "A\xef\xbf\xbd" "B \xef\xbf\xbd\xef\xbf\xbd", "", ""},
      {"Fail", "x", "", "test.Error.Bad", "bad x"},
      {"Other", "x", "", "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method 'Other'"},
  };
  for (const auto& c : cases) {
    // Names the row's member in any failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.member);
    auto r = p.client->call_method(NAME, PATH, IFACE, c.member, c.arg, Timeout::after(5s));
    if (c.err_name.empty()) {
      ASSERT_TRUE(r) << r.error().name << ": " << r.error().message;
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (maelo::bus::MethodError{c.err_name, c.err_message}));
    }
  }
  // The bus itself answers for a name that nobody owns, so the handler in Pair plays no part here.
  auto none = p.client->call_method("no.such.Name", PATH, IFACE, "Echo", "x", Timeout::after(5s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST(Bus, TimeoutsAndNoLimit) {
  // The library's default timeout is made short here, so "no limit" is seen to be more than the default.
  ::setenv("SYSTEMD_BUS_TIMEOUT", "0.3", 1);
  Pair p;
  ::unsetenv("SYSTEMD_BUS_TIMEOUT");
  ASSERT_TRUE(p.ok());
  auto t0 = std::chrono::steady_clock::now();
  // "Never" gets no reply, so this can end only through the timeout; the 2 s bound below leaves
  // ample room for a busy machine.
  auto short_wait = p.client->call_method(NAME, PATH, IFACE, "Never", "", Timeout::after(200ms));
  ASSERT_FALSE(short_wait);
  EXPECT_EQ(short_wait.error().name, "org.freedesktop.DBus.Error.NoReply");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // "Slow" answers after 1.2 s, four times the 0.3 s default. Had infinite been passed on as the
  // default, this call would have failed.
  auto unlimited = p.client->call_method(NAME, PATH, IFACE, "Slow", "", Timeout::infinite());
  ASSERT_TRUE(unlimited) << unlimited.error().name << ": " << unlimited.error().message;
  EXPECT_EQ(*unlimited, "late");
}

TEST(Bus, NameRequestsAndOwner) {
  // The name must start out free, so that the lookup fails and the first request below is the one
  // that gains it.
  Pair p(false);
  ASSERT_TRUE(p.ok());
  auto none = p.client->get_name_owner(NAME);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner");

  using namespace maelo::bus;
  EXPECT_EQ(p.server->request_name(NAME, NAME_DO_NOT_QUEUE), NameReply::primary_owner);
  // Asking again for a name already held is not an error, but the reply differs from that of the
  // first request.
  EXPECT_EQ(p.server->request_name(NAME, NAME_DO_NOT_QUEUE), NameReply::already_owner);
  EXPECT_EQ(p.client->get_name_owner(NAME), p.server_name());
  // Held without allowing replacement: a replacing request is refused.
  EXPECT_EQ(p.client->request_name(NAME, NAME_ALLOW_REPLACEMENT | NAME_REPLACE_EXISTING | NAME_DO_NOT_QUEUE),
            NameReply::exists);
  auto third = p.bus.connect();
  ASSERT_TRUE(third);
  // Held with allowance: the same request takes it over.
  Pair q(false);
  ASSERT_TRUE(q.bus.ok());
  // This Pair has its own bus, so the name is free here even though p's server still holds it on
  // the other one.
  EXPECT_EQ(q.server->request_name(NAME, NAME_ALLOW_REPLACEMENT | NAME_DO_NOT_QUEUE), NameReply::primary_owner);
  EXPECT_EQ(q.client->request_name(NAME, NAME_ALLOW_REPLACEMENT | NAME_REPLACE_EXISTING | NAME_DO_NOT_QUEUE),
            NameReply::primary_owner);
  // A primary_owner reply alone would not show that the bus moved the name, so the owner is looked
  // up as well.
  EXPECT_EQ(q.client->get_name_owner(NAME), q.client->unique_name());
  EXPECT_TRUE(p.server->serves_object(PATH));
  // Dropping the registration is what withdraws the object; the connection stays open and can
  // still be asked about the path.
  p.object.reset();
  EXPECT_FALSE(p.server->serves_object(PATH));
}

TEST(Bus, SignalsReachMatchingSubscribersOnly) {
  Pair p;
  ASSERT_TRUE(p.ok());
  // Declared before the subscriptions, whose callbacks refer to them, so that they are destroyed
  // after the subscriptions. The callbacks run on another thread, hence the mutex.
  std::mutex mu;
  std::vector<std::string> by_name, by_other;
  auto owned = p.client->add_signal_match({.sender = NAME, .path = PATH, .interface = IFACE, .member = "Event"},
                                          [&](const maelo::bus::Message& m) {
                                            std::lock_guard lock(mu);
                                            by_name.push_back(m.sender() + " " + m.read_string().value_or("?"));
                                          });
  ASSERT_TRUE(owned);
  // Fields left out of the match do not restrict it, so this subscription selects by member alone.
  auto other = p.client->add_signal_match({.member = "Other"}, [&](const maelo::bus::Message& m) {
    std::lock_guard lock(mu);
    by_other.push_back(m.read_string().value_or("?"));
  });
  ASSERT_TRUE(other);
  ASSERT_TRUE(p.server->emit_signal(PATH, IFACE, "Event", "one"));
  ASSERT_TRUE(p.server->emit_signal(PATH, IFACE, "Event", "two"));
  ASSERT_TRUE(p.server->emit_signal(PATH, IFACE, "Other", "three"));
  // From a connection that does not own the name: not for the first subscriber.
  auto stranger = p.bus.connect();
  ASSERT_TRUE(stranger);
  // Same path, interface and member as the server's signals, so the sender is all that sets it
  // apart.
  ASSERT_TRUE((*stranger)->emit_signal(PATH, IFACE, "Event", "spoof"));
  // Sent after the stranger's signal to show that the first subscription still delivers.
  ASSERT_TRUE(p.server->emit_signal(PATH, IFACE, "Event", "four"));
  // Waits up to about 2 s for the expected signals, releasing the lock between looks so that the
  // callbacks can add to the lists.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (by_name.size() >= 3 && !by_other.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The loop ends once enough has arrived; this extra time lets an unwanted signal turn up and
  // break the exact comparison below.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  const auto s = p.server_name();
  EXPECT_EQ(by_name, (std::vector<std::string>{s + " one", s + " two", s + " four"}));
  EXPECT_EQ(by_other, std::vector<std::string>{"three"});
}

TEST(Bus, LostBusFailsWaitingCallsAndTellsTheOwner) {
  Pair p;
  ASSERT_TRUE(p.ok());
  std::atomic<bool> lost{false};
  p.client->on_disconnect([&] { lost = true; });
  std::promise<maelo::bus::CallResult<std::string>> pending;
  auto fut = pending.get_future();
  // With no time limit and no answer, only the loss of the bus can complete this call.
  p.client->call_method_async(NAME, PATH, IFACE, "Never", "", Timeout::infinite(),
                              [&](maelo::bus::CallResult<std::string> r) { pending.set_value(std::move(r)); });
  // Gives the call time to go out, so that it is waiting when the bus dies.
  std::this_thread::sleep_for(200ms);
  p.bus.kill_bus();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // The disconnect callback may run after the pending call has failed, so it gets its own wait of
  // up to about 2 s.
  for (int i = 0; i < 200 && !lost; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(lost.load());
  EXPECT_FALSE(p.client->is_open());
  // Later use fails at once instead of hanging.
  auto after = p.client->call_method(NAME, PATH, IFACE, "Echo", "x", Timeout::infinite());
  EXPECT_FALSE(after);
  EXPECT_FALSE(p.client->emit_signal(PATH, IFACE, "Event", "x"));
}

TEST(Bus, ClosingWithACallInFlightFailsIt) {
  Pair p;
  ASSERT_TRUE(p.ok());
  std::promise<maelo::bus::CallResult<std::string>> pending;
  auto fut = pending.get_future();
  p.client->call_method_async(NAME, PATH, IFACE, "Never", "", Timeout::infinite(),
                              [&](maelo::bus::CallResult<std::string> r) { pending.set_value(std::move(r)); });
  std::this_thread::sleep_for(100ms);
  // Drops the test's reference to the client while the bus and server keep running, so the failure
  // comes from closing and not from a lost bus.
  p.client.reset();
  // The callback must still run during closing; otherwise the promise would stay unset and this
  // wait would time out.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name, "org.freedesktop.DBus.Error.Disconnected");
}

TEST(Bus, OpenFailsWithoutABus) {
  auto r = Connection::open_address("unix:path=/nonexistent/maelo-test.sock");
  ASSERT_FALSE(r);
  // The error has to carry some text; its wording is left open because it depends on the system.
  EXPECT_FALSE(r.error().message.empty());
}
