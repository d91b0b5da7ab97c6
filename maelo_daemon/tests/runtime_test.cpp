// Stop channel, stop protocol and the worker shape's log lines, with real
// tasks on a multi-threaded runtime.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon_fixtures.hpp"
#include "runtime/log.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/thread_handle.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using maelo::Result;

namespace {

using maelo::test::Runtime;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The worker shape's lines at the daemon's default level.
struct LogCapture : maelo::test::LogCapture {
  LogCapture() : maelo::test::LogCapture(maelo::log::Level::info) {}
};

}  // namespace

TEST(StopChannel, LevelTriggeredValueCloseAndReceivers) {
  Runtime rt;
  {  // a stop set before anyone waits is seen at the wait
    auto [tx, rx] = maelo::make_stop_channel(rt.ex());
    EXPECT_TRUE(tx.send(true));
    EXPECT_TRUE(rt.run(rx.stop_requested()));
    EXPECT_TRUE(rx.value());
  }
  {  // closing is told apart from true
    auto [tx, rx] = maelo::make_stop_channel(rt.ex());
    tx.close();
    EXPECT_FALSE(rt.run(rx.changed()));
    EXPECT_FALSE(rx.value());
    EXPECT_TRUE(rx.closed());
  }
  {  // without a receiver nothing is stored
    auto [tx, rx] = maelo::make_stop_channel(rt.ex());
    EXPECT_TRUE(tx.send(false));  // a receiver exists
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(true));
  }
  {  // every receiver is told of a change, a waiting one included
    auto [tx, rx] = maelo::make_stop_channel(rt.ex());
    maelo::StopReceiver copy(rx);
    auto waiting = asio::co_spawn(rt.ex(), copy.changed(), asio::use_future);
    std::this_thread::sleep_for(50ms);
    tx.send(false);
    EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(rt.run(rx.changed()));
  }
}

namespace {
enum class Job { cooperative, ignores_stop, finished, no_receiver };

maelo::ThreadHandle spawn_job(asio::any_io_executor ex, Job kind, std::shared_ptr<std::atomic<bool>> ended) {
  maelo::WorkerNames names{"maelo_daemon::workers::test", "Test job"};
  switch (kind) {
    case Job::cooperative:
      return maelo::spawn_worker(ex, names, [ended](maelo::StopReceiver stop) -> asio::awaitable<Result<void>> {
        co_await stop.stop_requested();
        ended->store(true);
        co_return Result<void>{};
      });
    case Job::ignores_stop:
      return maelo::spawn_worker(ex, names, [ended](maelo::StopReceiver) -> asio::awaitable<Result<void>> {
        co_await sleep_for(1500ms);
        ended->store(true);
        co_return Result<void>{};
      });
    case Job::finished:
      return maelo::spawn_worker(ex, names, [ended](maelo::StopReceiver) -> asio::awaitable<Result<void>> {
        ended->store(true);
        co_return Result<void>{};
      });
    case Job::no_receiver:
      return maelo::spawn_unstoppable(ex, [ended]() -> asio::awaitable<void> {
        co_await sleep_for(300ms);
        ended->store(true);
      });
  }
  std::abort();
}
}  // namespace

TEST(ThreadHandleStop, WaitsAtMostTheTimeoutAndDetachesLateJobs) {
  struct Case {
    const char* name;
    Job job;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds min_wait, max_wait;
    bool warns;
    bool ended_at_return;
  };
  const Case cases[] = {
      {"cooperative", Job::cooperative, 2000ms, 0ms, 700ms, false, true},
      {"ignores the stop", Job::ignores_stop, 500ms, 450ms, 1200ms, true, false},
      {"already finished", Job::finished, 2000ms, 0ms, 500ms, false, true},
      {"keeps no receiver", Job::no_receiver, 2000ms, 150ms, 1000ms, false, true},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn_job(rt.ex(), c.job, ended);
    if (c.job == Job::finished) std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    rt.run(maelo::ThreadHandle::stop(std::move(handle), c.timeout));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, c.min_wait);
    EXPECT_LE(waited, c.max_wait);
    EXPECT_EQ(ended->load(), c.ended_at_return);
    auto msgs = logs.messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Task didn't stop gracefully"), c.warns ? 1 : 0);
    if (!c.ended_at_return) {
      // Detached, not aborted: the job runs to its own end.
      for (int i = 0; i < 300 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(ended->load());
    }
  }
}

TEST(ThreadHandleStop, TimeoutsAreTwoAndFiveSeconds) {
  EXPECT_EQ(maelo::STOP_TIMEOUT, 2s);
  EXPECT_EQ(maelo::NVME_STOP_TIMEOUT, 5s);
  // One real full-length wait of the default stop.
  Runtime rt;
  LogCapture logs;
  auto handle = maelo::spawn_worker(rt.ex(), {"maelo_daemon::workers::test", "Stubborn"},
                                    [](maelo::StopReceiver) -> asio::awaitable<Result<void>> {
                                      co_await sleep_for(3000ms);
                                      co_return Result<void>{};
                                    });
  auto t0 = std::chrono::steady_clock::now();
  rt.run(maelo::ThreadHandle::stop(std::move(handle), maelo::STOP_TIMEOUT));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LE(waited, 2600ms);
}

TEST(WorkerShape, LogsStartErrorAndEndLines) {
  struct Case {
    const char* name;
    bool fails;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ok", false, {"Flasher starting...", "Flasher stopped"}},
      {"error", true, {"Flasher starting...", "Flasher error: board not found", "Flasher stopped"}},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto hook_ran = std::make_shared<std::atomic<bool>>(false);
    bool fails = c.fails;
    auto handle = maelo::spawn_worker(
        rt.ex(), {"maelo_daemon::workers::flasher", "Flasher"},
        [fails](maelo::StopReceiver) -> asio::awaitable<Result<void>> {
          if (fails) co_return maelo::fail("board not found");
          co_return Result<void>{};
        },
        [hook_ran](const maelo::Error& e) -> asio::awaitable<void> {
          hook_ran->store(e.message == "board not found");
          co_return;
        });
    for (int i = 0; i < 200 && !handle.finished(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(handle.finished());
    EXPECT_EQ(logs.messages(), c.lines);
    EXPECT_EQ(hook_ran->load(), c.fails);
    for (auto& l : logs.lines()) EXPECT_EQ(l.target, "maelo_daemon::workers::flasher");
  }
  {
    LogCapture logs;  // the NVMe scan's shape logs nothing
    auto handle = maelo::spawn_unstoppable(rt.ex(), []() -> asio::awaitable<void> { co_return; });
    for (int i = 0; i < 200 && !handle.finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(handle.finished());
    EXPECT_TRUE(logs.messages().empty());
  }
}

TEST(WorkerShape, ThrowingBodyCountsAsCompleted) {
  Runtime rt;
  LogCapture logs;
  auto handle = maelo::spawn_worker(rt.ex(), {"maelo_daemon::workers::test", "Thrower"},
                                    [](maelo::StopReceiver) -> asio::awaitable<Result<void>> {
                                      throw std::runtime_error("boom");
                                      co_return Result<void>{};
                                    });
  for (int i = 0; i < 200 && !handle.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(handle.finished());
  // The exception is logged, not dropped with the task.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Thrower starting...", "Thrower task ended by an exception: boom"}));
  auto t0 = std::chrono::steady_clock::now();
  rt.run(maelo::ThreadHandle::stop(std::move(handle), 2s));
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 500ms);

  auto scan = maelo::spawn_unstoppable(rt.ex(), []() -> asio::awaitable<void> {
    throw std::runtime_error("bang");
    co_return;
  });
  for (int i = 0; i < 200 && !scan.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(scan.finished());
  EXPECT_EQ(logs.messages().back(), "Worker task ended by an exception: bang");
}
