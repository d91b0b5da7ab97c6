#pragma once
// One running job: its completion and the sending end of its stop channel.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "flash_client/result.hpp"
#include "runtime/wakeup.hpp"
#include "runtime/stop_channel.hpp"

namespace maelo {

// Completion of a job's task, shared by the task and its handle.
class JoinState {
 public:
  explicit JoinState(boost::asio::any_io_executor ex) : wakeup_(std::make_shared<Wakeup>(ex)) {}
  void mark_done() {
    done_.store(true);
    wakeup_->notify();
  }
  bool done() const { return done_.load(); }
  // Waits until done or the timeout passes; returns done().
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::atomic<bool> done_{false};
  std::shared_ptr<Wakeup> wakeup_;
};

inline constexpr std::chrono::seconds STOP_TIMEOUT{2};
inline constexpr std::chrono::seconds NVME_STOP_TIMEOUT{5};

class ThreadHandle {
 public:
  ThreadHandle(std::shared_ptr<JoinState> join, StopSender shutdown)
      : join_(std::move(join)), shutdown_(std::move(shutdown)) {}
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&&) noexcept = default;

  bool finished() const { return join_->done(); }

  // Sets the stop value (when a receiver exists), waits at most `timeout` for the
  // task, logs "Task didn't stop gracefully" if it did not end (it then runs on,
  // detached), and closes the stop channel. Uses up the handle.
  static boost::asio::awaitable<void> stop(ThreadHandle handle, std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<JoinState> join_;
  StopSender shutdown_;
};

// The log lines of one kind of job; an empty name logs nothing (the NVMe scan).
struct WorkerNames {
  std::string_view target;       // "maelo_daemon::workers::flasher"
  std::string_view log_name;     // "Flasher" -> "Flasher starting...", "Flasher error: ...", "Flasher stopped"
};

using JobBody = std::function<boost::asio::awaitable<Result<void>>(StopReceiver stop)>;
// Called with the body's error message after the error line is logged (for the worker's "error_event").
using JobErrorHook = std::function<boost::asio::awaitable<void>(const Error&)>;

// The worker shape: creates the stop channel, starts the body as a task on a
// strand of its own on `ex` (see runtime/task.hpp) and returns at once. The task logs its start line, runs the body, logs the
// error line (and runs `on_error`) if the body failed, then logs its end line.
// Everything the body uses must be owned by the body (captured by value):
// a detached job outlives its slot.
ThreadHandle spawn_worker(boost::asio::any_io_executor ex, WorkerNames names, JobBody body,
                          JobErrorHook on_error = {});

// As spawn_worker, but the receiving end is dropped as soon as the task starts:
// the job cannot be stopped (the NVMe scan). No log lines.
ThreadHandle spawn_unstoppable(boost::asio::any_io_executor ex, std::function<boost::asio::awaitable<void>()> body);

}  // namespace maelo
