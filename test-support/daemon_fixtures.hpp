#pragma once
// What the daemon's in-process tests share: a sink that records every event a
// job tries to send, runtimes to run jobs on, the capture of log lines, and
// (from temp_dir.hpp) temporary directories and files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/caller.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_handle.hpp"
#include "temp_dir.hpp"

namespace maelo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The rights of the tests' own commands: root's, as a command from root has.
inline const Caller ROOT_CALLER{0, {0}};

struct Event {
  std::string type;
  std::string payload;
  std::chrono::steady_clock::time_point at{};
  bool operator==(const Event& o) const { return type == o.type && payload == o.payload; }
};
inline void PrintTo(const Event& e, std::ostream* os) { *os << e.type << " " << e.payload; }

// Records every event a job tries to send, in order; sends of the types set
// with fail_on (or all, after fail_sends) are recorded and then fail.
class RecordingSink : public EventSink {
 public:
  using Event = test::Event;

  boost::asio::awaitable<Result<void>> emit(std::string event_type, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event_type, std::move(payload), std::chrono::steady_clock::now()});
    cv_.notify_all();
    if (fail_all_) co_return fail(*fail_all_);
    if (auto it = failing_.find(event_type); it != failing_.end()) co_return fail(it->second);
    co_return Result<void>{};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (bounded) until at least n events arrived; returns them all.
  std::vector<Event> wait_for(std::size_t n, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, bound, [&] { return events_.size() >= n; });
    return events_;
  }
  void fail_on(const std::string& type, std::optional<std::string> message = std::nullopt) {
    std::lock_guard lock(mutex_);
    failing_[type] = message ? *message : "send failed: " + type;
  }
  void fail_sends(std::string message = "bus gone") {
    std::lock_guard lock(mutex_);
    fail_all_ = std::move(message);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, std::string> failing_;
  std::optional<std::string> fail_all_;
};

// A multi-threaded runtime, as the daemon's; run() waits (bounded) for a coroutine.
class Runtime {
 public:
  explicit Runtime(int threads = 4) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor ex() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  template <class Aw>
  auto run(Aw aw, std::chrono::seconds bound = 60s) {
    auto fut = boost::asio::co_spawn(ctx_, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();  // a hang must not pass
    }
    return fut.get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
};

// A runtime driven by the test's own thread: nothing runs between the steps
// the test takes, so a job's state can be looked at without a race.
class SteppedRuntime {
 public:
  SteppedRuntime() : guard_(boost::asio::make_work_guard(io_)) {}
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  // Runs the runtime until `done` holds or `limit` passes; returns done().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(5ms);
    }
    return true;
  }

  // Runs ThreadHandle::stop on the runtime and waits for it.
  bool stop(ThreadHandle handle, std::chrono::milliseconds limit = 10s) {
    auto stopped = std::make_shared<bool>(false);
    boost::asio::co_spawn(io_, ThreadHandle::stop(std::move(handle), STOP_TIMEOUT),
                          [stopped](std::exception_ptr) { *stopped = true; });
    return run_until([&] { return *stopped; }, limit);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

// Collects the log lines written while it lives. With a level, it first sets
// the filter to that level for every target; without, the filter stays.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  explicit LogCapture(std::optional<log::Level> level = std::nullopt) {
    if (level) log::init(log::Filter{{log::Filter::Directive{"", *level}}}, false);
    log::set_observer([this](log::Level l, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({l, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { log::set_observer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }
  bool has(std::string_view message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Lines logged after an event went out may trail it a little.
  bool wait_has(std::string_view message, std::chrono::milliseconds bound = 10s) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!has(message)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace maelo::test
