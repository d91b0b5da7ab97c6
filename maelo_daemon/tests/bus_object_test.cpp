// The bus object and the command queue in process, on a private bus, with a
// command loop whose handler the test controls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon.hpp"
#include "dbus/bus_event_sink.hpp"
#include "dbus/dbus.hpp"
#include "dbus/flash_interface.hpp"
#include "dbus/introspection.hpp"
#include "private_bus.hpp"
#include "runtime/log.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using maelo::Result;

namespace {

const std::string NAME = "ai.zorvik.flashworker";
const std::string PATH = "/ai/zorvik/flashworker";
const std::string IFACE = "ai.zorvik.flashworker.FlashInterface";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string command(const std::string& id) { return R"({"command_type":"t","payload":")" + id + R"("})"; }

struct Service {
  maelo::test::PrivateBus bus{maelo::test::PrivateBusOptions{.operators_group = true}};
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> handled;  // payloads, in the loop's order
  std::vector<std::optional<maelo::Caller>> callers;  // beside them
  std::atomic<bool> hold_first{false};
  std::atomic<bool> released{false};
  std::chrono::milliseconds per_command{0};
  std::size_t waiting_bytes_limit = maelo::WAITING_BYTES_LIMIT;
  std::optional<maelo::DBus> dbus;
  std::shared_ptr<maelo::bus::Connection> client;

  Service() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  // Serves the object and runs a loop with the test's handler.
  void start(bool with_loop = true) {
    auto [tx, rx] = maelo::CommandQueue::create(ctx.get_executor());
    auto created = maelo::DBus::create(ctx.get_executor(), tx, {.waiting_bytes_limit = waiting_bytes_limit});
    ASSERT_TRUE(created) << created.error().message;
    dbus.emplace(std::move(*created));
    if (with_loop) {
      maelo::daemon::CommandHandler handler = [this](maelo::QueuedCommand c) -> asio::awaitable<Result<void>> {
        bool first;
        {
          std::lock_guard lock(mu);
          first = handled.empty();
          handled.push_back(c.command.payload);
          callers.push_back(c.caller);
        }
        if (first && hold_first)
          while (!released) co_await sleep_for(5ms);
        if (per_command.count()) co_await sleep_for(per_command);
        co_return Result<void>{};
      };
      maelo::daemon::start_command_loop(ctx.get_executor(), std::move(rx), std::move(handler));
    }  // else the receiver goes now: the queue is closed
    auto c = bus.connect();
    ASSERT_TRUE(c);
    client = *c;
  }
  ~Service() {
    client.reset();
    dbus.reset();
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
  std::size_t handled_count() {
    std::lock_guard lock(mu);
    return handled.size();
  }
  bool bus_thread_answers() {
    int rc = std::system(("timeout 5 busctl --system call " + NAME + " " + PATH +
                          " org.freedesktop.DBus.Introspectable Introspect >/dev/null 2>&1")
                             .c_str());
    return rc == 0;
  }
};

}  // namespace

// Each command carries the user and groups of the connection that sent it,
// small and large texts alike, whoever sent the one before.
TEST(BusObject, EachCommandCarriesItsCallersCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.start();
  const auto gid = s.bus.operators_gid();
  ASSERT_TRUE(gid.has_value());
  // Past the fast path's 64 KiB, within what one argument of busctl may hold.
  const std::string large = "large:" + std::string(80 * 1024, 'x');
  auto as_operator = [&](const std::string& id) {
    const std::string call = "setpriv --reuid=65534 --regid=65534 --groups=" + std::to_string(*gid) +
                             " busctl --system call " + NAME + " " + PATH + " " + IFACE + " ExecuteCommand s '" +
                             command(id) + "' >/dev/null 2>&1";
    return std::system(call.c_str()) == 0;
  };
  ASSERT_TRUE(s.client->call_method(NAME, PATH, IFACE, "ExecuteCommand", command("root"), maelo::bus::Timeout::after(5s)));
  ASSERT_TRUE(as_operator("operator"));
  ASSERT_TRUE(as_operator(large));
  ASSERT_TRUE(s.client->call_method(NAME, PATH, IFACE, "ExecuteCommand", command("root again"),
                                    maelo::bus::Timeout::after(5s)));
  for (int i = 0; i < 1000 && s.handled_count() < 4; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.handled.size(), 4u);
  const std::vector<gid_t> operator_groups = *gid < 65534 ? std::vector<gid_t>{*gid, 65534} : std::vector<gid_t>{65534, *gid};
  for (std::size_t i : {0u, 3u}) {
    ASSERT_TRUE(s.callers[i].has_value()) << s.handled[i];
    EXPECT_EQ(s.callers[i]->uid, 0u) << s.handled[i];
  }
  for (std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(s.callers[i].has_value()) << s.handled[i].substr(0, 20);
    EXPECT_EQ(*s.callers[i], (maelo::Caller{65534, operator_groups})) << s.handled[i].substr(0, 20);
  }
}

TEST(BusObject, AFullQueueHoldsOnlyTheCallThatFindsNoRoom) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.hold_first = true;
  s.start();
  ASSERT_TRUE(s.client->call_method(NAME, PATH, IFACE, "ExecuteCommand", command("first"),
                                    maelo::bus::Timeout::after(5s)));
  for (int i = 0; i < 200 && s.handled_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.handled_count(), 1u);

  std::atomic<int> answered{0};
  for (int i = 0; i < 33; ++i) {
    s.client->call_method_async(NAME, PATH, IFACE, "ExecuteCommand", command(std::to_string(i)),
                                maelo::bus::Timeout::infinite(), [&](maelo::bus::CallResult<std::string> r) {
                                  if (r && *r == "Command forwarded") ++answered;
                                });
  }
  for (int i = 0; i < 300 && answered < 32; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answered.load(), 32);
  EXPECT_TRUE(s.bus_thread_answers());
  EXPECT_EQ(answered.load(), 32);

  s.released = true;
  for (int i = 0; i < 300 && answered < 33; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered.load(), 33);
  for (int i = 0; i < 300 && s.handled_count() < 34; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.handled.size(), 34u);
  std::set<std::string> ids(s.handled.begin() + 1, s.handled.end());
  EXPECT_EQ(ids.size(), 33u);
}

// Calls that wait for room hold their texts: past the bound (64 MiB in the
// daemon, 1 MiB here to keep the bus traffic small) a call is refused at once
// and logged, instead of adding to the daemon's memory.
TEST(BusObject, CallsWaitingForRoomHoldABoundedNumberOfBytes) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.waiting_bytes_limit = 1024 * 1024;
  std::mutex log_mu;
  std::vector<std::string> warnings;
  maelo::log::init(maelo::log::Filter::info(), false);
  maelo::log::set_observer([&](maelo::log::Level l, std::string_view, std::string_view m) {
    std::lock_guard lock(log_mu);
    if (l == maelo::log::Level::warn) warnings.emplace_back(m);
  });
  s.hold_first = true;
  s.start();
  ASSERT_TRUE(s.client->call_method(NAME, PATH, IFACE, "ExecuteCommand", command("first"),
                                    maelo::bus::Timeout::after(5s)));
  for (int i = 0; i < 32; ++i)  // the queue is full from here on
    ASSERT_TRUE(s.client->call_method(NAME, PATH, IFACE, "ExecuteCommand", command(std::to_string(i)),
                                      maelo::bus::Timeout::after(5s)));

  constexpr std::size_t each = 256 * 1024;
  const std::size_t fit = s.waiting_bytes_limit / each;
  auto big = [&](std::size_t i) {
    std::string id = "big" + std::to_string(i) + ":";
    return command(id + std::string(each - command(id).size(), 'x'));
  };
  // Shared with the callbacks: a failed assertion ends the test before the calls do.
  struct Replies {
    std::mutex mu;
    std::vector<maelo::bus::CallResult<std::string>> of;
    std::atomic<std::size_t> count{0};
  };
  auto got = std::make_shared<Replies>();
  got->of.resize(fit + 1);
  auto& mu = got->mu;
  auto& replies = got->of;
  auto& answered = got->count;
  for (std::size_t i = 0; i <= fit; ++i) {
    ASSERT_EQ(big(i).size(), each);
    s.client->call_method_async(NAME, PATH, IFACE, "ExecuteCommand", big(i), maelo::bus::Timeout::infinite(),
                                [got, i](maelo::bus::CallResult<std::string> r) {
                                  std::lock_guard lock(got->mu);
                                  got->of[i] = std::move(r);
                                  ++got->count;
                                });
  }
  for (int i = 0; i < 1000 && answered == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answered.load(), 1u) << "only the call past the bound is answered while the queue is full";
    ASSERT_FALSE(replies[fit].has_value());
    EXPECT_EQ(replies[fit].error().name, "org.freedesktop.DBus.Error.LimitsExceeded");
  }
  {
    std::lock_guard lock(log_mu);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], fmt::format("Refused a command of {} bytes: calls waiting for the command queue hold {} "
                                       "bytes (limit {})",
                                       each, fit * each, s.waiting_bytes_limit));
  }

  s.released = true;
  for (int i = 0; i < 3000 && answered < fit + 1; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < fit; ++i) {
      ASSERT_TRUE(replies[i].has_value()) << i << ": " << replies[i].error().message;
      EXPECT_EQ(*replies[i], "Command forwarded") << i;
    }
  }
  // Once they are queued they hold nothing: a large call is taken again.
  auto again = s.client->call_method(NAME, PATH, IFACE, "ExecuteCommand", big(99), maelo::bus::Timeout::after(30s));
  // (The waiting calls are queued by now: the first of them was answered only once it was.)
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, "Command forwarded");
  maelo::log::set_observer(nullptr);
}

// Nothing of a text too large for the bus thread's quick path is handled
// there: its log line (written slowly here on purpose) is made on a runtime
// thread while the bus thread goes on answering. The logged text is cut past
// 64 KiB, between two characters, with the text's full length.
TEST(BusObject, ALargeCommandIsLoggedCutAndOffTheBusThread) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  const std::string head = R"({"command_type":"t","payload":")";
  std::string text = head + std::string(65535 - head.size(), 'x') + "\u20ac";  // the euro sign spans byte 65536
  text += std::string(1024 * 1024 - text.size() - 2, 'x') + R"("})";
  std::mutex mu;
  std::optional<std::string> logged;
  std::atomic<bool> in_log_line{false};
  maelo::log::init(maelo::log::Filter::info(), false);
  maelo::log::set_observer([&](maelo::log::Level, std::string_view, std::string_view m) {
    if (!m.starts_with("Executing command: ")) return;
    {
      std::lock_guard lock(mu);
      logged.emplace(m.substr(19));
    }
    in_log_line = true;
    std::this_thread::sleep_for(2s);
  });
  s.start();
  std::atomic<bool> answered{false};
  s.client->call_method_async(NAME, PATH, IFACE, "ExecuteCommand", text, maelo::bus::Timeout::after(60s),
                              [&](maelo::bus::CallResult<std::string> r) { answered = r && *r == "Command forwarded"; });
  for (int i = 0; i < 3000 && !in_log_line; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(in_log_line.load());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.client->ping(NAME, maelo::bus::Timeout::after(10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the bus thread waited for the log line";
  for (int i = 0; i < 3000 && !answered; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(answered.load());
  maelo::log::set_observer(nullptr);
  std::lock_guard lock(mu);
  ASSERT_TRUE(logged);
  EXPECT_EQ(*logged, text.substr(0, 65535) + "... (" + std::to_string(text.size()) + " bytes in all)");
}

TEST(BusObject, ConcurrentCallersLoseNothingAndKeepTheirOrder) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.per_command = 3ms;
  s.start();
  constexpr int callers = 4, each = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto conn = s.bus.connect();
      if (!conn) {
        ++failures;
        return;
      }
      for (int i = 0; i < each; ++i) {
        auto r = (*conn)->call_method(NAME, PATH, IFACE, "ExecuteCommand",
                                      command(std::to_string(c) + ":" + std::to_string(i)),
                                      maelo::bus::Timeout::after(30s));
        if (!r || *r != "Command forwarded") ++failures;
      }
    });
  }
  EXPECT_TRUE(s.bus_thread_answers());
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 500 && s.handled_count() < callers * each; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.handled.size(), static_cast<std::size_t>(callers * each));
  std::map<int, int> next;
  for (const auto& p : s.handled) {
    int c = std::stoi(p.substr(0, p.find(':')));
    int i = std::stoi(p.substr(p.find(':') + 1));
    EXPECT_EQ(i, next[c]) << p;
    next[c] = i + 1;
  }
}

// One caller that does not wait for its answers, with more calls in flight
// than the queue holds, so that most of them wait for room: they reach the
// loop in the order they were sent (a stop overtaken by the next start would
// leave a job running and refuse the start after it).
TEST(BusObject, CallsWaitingForRoomKeepTheirOrder) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.per_command = 1ms;
  s.start();
  constexpr int calls = 600, window = 100;
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0, failed = 0;
  };
  auto flight = std::make_shared<Flight>();  // shared with answers a failed test may leave in flight
  for (int i = 0; i < calls; ++i) {
    {
      std::unique_lock lock(flight->mu);
      flight->cv.wait(lock, [&] { return flight->in_flight < window; });
      ++flight->in_flight;
    }
    s.client->call_method_async(NAME, PATH, IFACE, "ExecuteCommand", command(std::to_string(i)),
                                maelo::bus::Timeout::after(60s), [flight](maelo::bus::CallResult<std::string> r) {
                                  std::lock_guard lock(flight->mu);
                                  --flight->in_flight;
                                  if (!r || *r != "Command forwarded") ++flight->failed;
                                  flight->cv.notify_all();
                                });
  }
  {
    std::unique_lock lock(flight->mu);
    ASSERT_TRUE(flight->cv.wait_for(lock, 60s, [&] { return flight->in_flight == 0; }));
    EXPECT_EQ(flight->failed, 0);
  }
  for (int i = 0; i < 1000 && s.handled_count() < calls; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.handled.size(), static_cast<std::size_t>(calls));
  int overtaken = 0;
  for (int i = 0; i < calls; ++i) overtaken += s.handled[static_cast<std::size_t>(i)] != std::to_string(i);
  EXPECT_EQ(overtaken, 0) << "commands out of the order they were sent in";
}

TEST(BusObject, CallWithoutReplyStillRuns) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.start();
  std::string cmd = "timeout 5 dbus-send --system --type=method_call --dest=" + NAME + " " + PATH + " " + IFACE +
                    ".ExecuteCommand string:'" + command("quiet") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 200 && s.handled_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.handled, std::vector<std::string>{"quiet"});
}

// An event larger than the bus carries would make the bus drop the daemon:
// it is refused unsent, and the connection goes on serving.
TEST(BusObject, AnEventAboveTheLimitIsNeverSent) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.start();
  maelo::test::EventRecorder events(s.bus);
  ASSERT_EQ(events.start_error(), "");
  maelo::DbusHandle handle(std::make_shared<maelo::BusEventSink>(s.dbus->connection()));
  auto emit = [&](std::string payload) {
    return asio::co_spawn(s.ctx, handle.emit_event("error_event", std::move(payload)), asio::use_future).get();
  };
  const std::string too_big(maelo::MAX_EVENT_BYTES, 'x');  // the event around it adds the rest
  auto refused = emit(too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("Failed to send signal: the event has {} bytes, more than the {} an event may have",
                        maelo::to_json(maelo::DaemonEvent{"error_event", too_big}).size(), maelo::MAX_EVENT_BYTES));
  EXPECT_TRUE(emit("{}"));
  auto seen = events.wait_for_count(1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event_json, R"({"event_type":"error_event","payload":"{}"})");
}

TEST(BusObject, ClosedQueueAndMissingObject) {
  Service s;
  ASSERT_TRUE(s.bus.ok());
  s.start(/*with_loop=*/false);
  auto r = s.client->call_method(NAME, PATH, IFACE, "ExecuteCommand", command("x"), maelo::bus::Timeout::after(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(r.error().message, "Failed to send command: channel closed");

  // An event sink on a connection that serves no object.
  maelo::DbusHandle handle(std::make_shared<maelo::BusEventSink>(s.client));
  auto sent = asio::co_spawn(s.ctx, handle.emit_event("daemon_ready", "{}"), asio::use_future).get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Interface not found");
}

TEST(BusObject, IntrospectionLinesAtTheGivenIndent) {
  EXPECT_EQ(maelo::flash_interface_introspection(0),
            "<interface name=\"ai.zorvik.flashworker.FlashInterface\">\n"
            "  <method name=\"ExecuteCommand\">\n"
            "    <arg name=\"command\" type=\"s\" direction=\"in\"/>\n"
            "    <arg type=\"s\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <signal name=\"Event\">\n"
            "    <arg name=\"event_json\" type=\"s\"/>\n"
            "  </signal>\n"
            "</interface>\n");
  auto at4 = maelo::flash_interface_introspection(4);
  EXPECT_TRUE(at4.starts_with("    <interface"));
  EXPECT_NE(at4.find("\n      <method"), std::string::npos);
}
