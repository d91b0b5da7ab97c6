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
#include <map>
#include <thread>

#include "daemon.hpp"
#include "dbus/bus_event_sink.hpp"
#include "dbus/dbus.hpp"
#include "dbus/introspection.hpp"
#include "private_bus.hpp"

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
  maelo::test::PrivateBus bus;
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> handled;  // payloads, in the loop's order
  std::atomic<bool> hold_first{false};
  std::atomic<bool> released{false};
  std::chrono::milliseconds per_command{0};
  std::optional<maelo::DBus> dbus;
  std::shared_ptr<maelo::bus::Connection> client;

  Service() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  // Serves the object and runs a loop with the test's handler.
  void start(bool with_loop = true) {
    auto [tx, rx] = maelo::CommandQueue::create(ctx.get_executor());
    auto created = maelo::DBus::create(ctx.get_executor(), tx);
    ASSERT_TRUE(created) << created.error().message;
    dbus.emplace(std::move(*created));
    if (with_loop) {
      maelo::daemon::CommandHandler handler = [this](maelo::DaemonCommand c) -> asio::awaitable<Result<void>> {
        bool first;
        {
          std::lock_guard lock(mu);
          first = handled.empty();
          handled.push_back(c.payload);
        }
        if (first && hold_first)
          while (!released) co_await sleep_for(5ms);
        if (per_command.count()) co_await sleep_for(per_command);
        co_return Result<void>{};
      };
      asio::co_spawn(ctx, maelo::daemon::run_command_loop(std::move(rx), std::move(handler)), asio::detached);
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
