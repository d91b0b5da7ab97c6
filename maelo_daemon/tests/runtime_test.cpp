// Stop channel, stop protocol and the worker shape's log lines, with real
// tasks on a multi-threaded runtime.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "daemon_fixtures.hpp"
#include "patience.hpp"
#include "runtime/blocking.hpp"
#include "runtime/caller_threads.hpp"
#include "runtime/command_queue.hpp"
#include "runtime/log.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_handle.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using maelo::Result;
using namespace boost::asio::experimental::awaitable_operators;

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

// Busy for a while at a time, yielding in between, and counts the moments at
// which another branch was busy too.
asio::awaitable<void> busy_branch(std::atomic<int>* inside, std::atomic<int>* overlaps) {
  for (int i = 0; i < 100; ++i) {
    if (inside->fetch_add(1) != 0) ++*overlaps;
    for (auto until = std::chrono::steady_clock::now() + 50us; std::chrono::steady_clock::now() < until;) {
    }
    inside->fetch_sub(1);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

asio::awaitable<void> two_branches(std::atomic<int>* inside, std::atomic<int>* overlaps) {
  auto a = busy_branch(inside, overlaps);
  auto b = busy_branch(inside, overlaps);
  co_await (std::move(a) && std::move(b));
}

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

// A task's branches (`||`, `&&`) never run on two runtime threads at once, so
// the cancellation the first finished branch sends another can neither be
// lost nor land while that branch sets up a wait: jobs, the NVMe scan and the
// command loop each run on a strand of their own.
TEST(WorkerShape, ATasksBranchesNeverRunAtOnce) {
  Runtime rt;
  struct Case {
    const char* name;
    std::function<void(std::atomic<int>*, std::atomic<int>*, std::atomic<bool>*)> start;
  } cases[] = {
      {"job",
       [&](std::atomic<int>* in, std::atomic<int>* ov, std::atomic<bool>* done) {
         auto h = maelo::spawn_worker(rt.ex(), {"maelo_daemon::workers::test", ""},
                                      [in, ov, done](maelo::StopReceiver) -> asio::awaitable<Result<void>> {
                                        co_await two_branches(in, ov);
                                        done->store(true);
                                        co_return Result<void>{};
                                      });
       }},
      {"unstoppable job",
       [&](std::atomic<int>* in, std::atomic<int>* ov, std::atomic<bool>* done) {
         auto h = maelo::spawn_unstoppable(rt.ex(), [in, ov, done]() -> asio::awaitable<void> {
           co_await two_branches(in, ov);
           done->store(true);
         });
       }},
      {"command loop",
       [&](std::atomic<int>* in, std::atomic<int>* ov, std::atomic<bool>* done) {
         auto [tx, rx] = maelo::CommandQueue::create(rt.ex());
         maelo::daemon::CommandHandler handler = [in, ov, done](maelo::QueuedCommand) -> asio::awaitable<Result<void>> {
           co_await two_branches(in, ov);
           done->store(true);
           co_return Result<void>{};
         };
         ASSERT_TRUE(tx.try_send({maelo::DaemonCommand{"t", "{}"}, std::nullopt}));
         maelo::daemon::start_command_loop(rt.ex(), std::move(rx), std::move(handler));
       }},
  };
  for (auto& c : cases) {
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<bool> done{false};
    c.start(&inside, &overlaps, &done);
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done.load()) << c.name;
    EXPECT_EQ(overlaps.load(), 0) << c.name;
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

// Captured output bound for an event keeps its last part, starting on a
// character, after a line that says how much went.
TEST(EventText, KeepsTheTailWithAMark) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "[... 1 bytes cut ...]\nbcd"},
      {"a\u20acb", 2, "[... 4 bytes cut ...]\nb"},  // the euro sign is not split
      {"a\u20acb", 4, "[... 1 bytes cut ...]\n\u20acb"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maelo::event_text_tail(c.text, c.limit), c.kept) << c.text;
  EXPECT_EQ(maelo::event_text_tail(std::string(maelo::EVENT_TEXT_LIMIT, 'e')).size(), maelo::EVENT_TEXT_LIMIT);
}

// has_room() promises the next try_send a place: never while the queue is
// full (a waiting sender's command fills the place a receive frees) or once
// it is closed; again as soon as a command is taken.
TEST(CommandQueueRoom, OnlyWhenTheNextTrySendIsSureToQueue) {
  Runtime rt;
  auto [tx, rx] = maelo::CommandQueue::create(rt.ex(), 2);
  const maelo::QueuedCommand cmd{{"nvme_farm_stop", "{}"}, std::nullopt};
  EXPECT_TRUE(tx.has_room());
  ASSERT_TRUE(tx.try_send(cmd));
  EXPECT_TRUE(tx.has_room());
  ASSERT_TRUE(tx.try_send(cmd));
  EXPECT_FALSE(tx.has_room()) << "full";

  auto waiting = asio::co_spawn(rt.context(), tx.send(cmd), asio::use_future);
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(rt.run(rx.receive()).has_value());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(tx.has_room()) << "full again with the waiting sender's command";
  EXPECT_TRUE(rt.run(rx.receive()).has_value());
  EXPECT_TRUE(tx.has_room());
  EXPECT_TRUE(tx.try_send(cmd));

  {
    auto [tx2, rx2] = maelo::CommandQueue::create(rt.ex(), 2);
    auto pending = asio::co_spawn(rt.context(), tx2.send(cmd), asio::use_future);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tx2.has_room());
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.has_room()) << "closed";
    EXPECT_FALSE(tx2.try_send(cmd));
  }
}

// Blocking work runs on the blocking pool, never on a runtime thread, and the
// task goes on on its own strand. A runtime that ends right after its task
// (as every test's does) must not race a pool thread still holding the
// task's executor: the sanitizer build sees any late touch of the freed
// strand service.
TEST(RunBlocking, WorksOnThePoolAndResumesOnTheTasksStrand) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    auto strand = maelo::task_strand(io.get_executor());
    std::thread::id runtime_thread, work_thread;
    bool on_strand_after = false;
    int value = 0;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          runtime_thread = std::this_thread::get_id();
          value = co_await maelo::run_blocking([&] {
            work_thread = std::this_thread::get_id();
            return 42;
          });
          on_strand_after = strand.target<asio::strand<asio::any_io_executor>>()->running_in_this_thread();
          co_await maelo::run_blocking([&] { work_thread = std::this_thread::get_id(); });
        },
        asio::detached);
    io.run();
    ASSERT_EQ(value, 42) << "round " << round;
    ASSERT_NE(work_thread, runtime_thread) << "round " << round;
    ASSERT_TRUE(on_strand_after) << "round " << round;
  }
}

namespace {

// Work on a caller's file that waits until the test lets it go, as a call on
// a file system that does not answer waits.
struct HeldWork {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

}  // namespace

// A caller's places: each wait for that caller's work ends with its result,
// the stop or the watch's reason, and the place stays taken until the work
// itself has returned; a caller out of places is refused, another is not.
TEST(CallerThreads, APlaceStaysTakenUntilItsWorkReturnsAndIsTheCallersAlone) {
  constexpr uid_t STALLED = 61234;
  constexpr uid_t OTHER = 61235;
  struct Case {
    const char* label;
    bool stop;             // the stop value turns true while the work waits
    const char* gives_up;  // the watch's reason, or none
    const char* outcome;
  } cases[] = {
      {"stopped", true, nullptr, "stopped"},
      {"given up", false, "no byte came", "given up: no byte came"},
  };
  Runtime rt;
  auto held = std::make_shared<HeldWork>();
  std::vector<std::shared_ptr<maelo::StopSender>> senders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t i = 0; i < maelo::CALLER_PLACES / 2; ++i) {
      auto place = maelo::CallerPlace::take(STALLED);
      ASSERT_TRUE(place) << place.error().message;
      const std::string outcome = rt.run([&]() -> asio::awaitable<std::string> {
        auto [tx, rx] = maelo::make_stop_channel(co_await asio::this_coro::executor);
        auto work = [held] {
          std::unique_lock lock(held->mutex);
          ++held->started;
          held->cv.notify_all();
          held->cv.wait(lock, [&] { return held->released; });
          return 42;
        };
        std::function<std::optional<std::string>()> give_up;
        if (c.gives_up) {
          give_up = [held, why = std::string(c.gives_up)]() -> std::optional<std::string> {
            std::lock_guard lock(held->mutex);
            if (held->started == 0) return std::nullopt;
            return why;
          };
        }
        auto sender = std::make_shared<maelo::StopSender>(std::move(tx));
        senders.push_back(sender);
        if (c.stop) {
          // Once the work runs.
          std::thread([held, sender] {
            std::unique_lock lock(held->mutex);
            held->cv.wait(lock, [&] { return held->started > 0; });
            sender->send(true);
          }).detach();
        }
        auto got = co_await maelo::run_for_caller(*place, rx, std::move(work), give_up);
        if (got) co_return "returned " + std::to_string(*got);
        co_return got.error().stopped ? std::string("stopped") : "given up: " + got.error().why;
      }());
      EXPECT_EQ(outcome, c.outcome);
      std::lock_guard lock(held->mutex);
      held->started = 0;
    }
  }
  // Every wait has ended; the work has not returned, and holds its places.
  EXPECT_EQ(maelo::CallerPlace::taken(STALLED), maelo::CALLER_PLACES);
  auto refused = maelo::CallerPlace::take(STALLED);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "4 files this user named are still being opened or read without an answer; try again once they have "
            "answered");
  // Another caller's work runs and returns as if the first were not there.
  {
    auto place = maelo::CallerPlace::take(OTHER);
    ASSERT_TRUE(place);
    const std::string outcome = rt.run([&]() -> asio::awaitable<std::string> {
      auto [tx, rx] = maelo::make_stop_channel(co_await asio::this_coro::executor);
      auto work = [] { return 7; };
      auto got = co_await maelo::run_for_caller(*place, rx, std::move(work));
      co_return got ? "returned " + std::to_string(*got) : std::string("abandoned");
    }());
    EXPECT_EQ(outcome, "returned 7");
  }
  EXPECT_EQ(maelo::CallerPlace::taken(OTHER), 0u);
  // Once the work returns, its places come back.
  held->release();
  EXPECT_TRUE(maelo::test::wait_until([&] { return maelo::CallerPlace::taken(STALLED) == 0; }, 10s));
  EXPECT_TRUE(maelo::CallerPlace::take(STALLED));
}
