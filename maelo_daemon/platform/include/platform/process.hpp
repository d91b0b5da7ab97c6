#pragma once
// Child processes of the daemon: started directly from an argument list
// (vfork and exec), every descriptor close-on-exec, signal mask and dispositions
// reset, in a process group of its own, with SIGKILL as their parent-death
// signal (they end with the thread that started them, so with the daemon). Standard output and standard error are
// drained concurrently while the child runs; a stop kills the whole group and
// reaps the child. Each child is reaped exactly once.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash_client/result.hpp"
#include "runtime/stop_channel.hpp"

namespace maelo::platform {

enum class StreamMode {
  capture,  // collected into ProcessOutput (and passed to the line callback, if any)
  discard,  // connected to /dev/null
  inherit,  // the daemon's own stream
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH when search_path is set.
  std::vector<std::string> argv;
  bool search_path = false;
  std::optional<std::filesystem::path> working_directory;
  // Environment: the daemon's own, with these set (overriding) and these removed.
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_unset;
  // Or, when set, exactly this environment (env_set/env_unset then apply on top of it).
  std::optional<std::map<std::string, std::string>> env_replace;
  StreamMode stdout_mode = StreamMode::capture;
  StreamMode stderr_mode = StreamMode::capture;
  // Called on the child's executor with each complete line (without the newline;
  // a last line without newline is delivered at end of stream). Raw bytes.
  std::function<void(std::string_view)> on_stdout_line;
  std::function<void(std::string_view)> on_stderr_line;
  // Called on the child's executor once standard output has ended or been given up.
  std::function<void()> on_stdout_end;
  // Captured bytes beyond this are dropped from the front (the tail is kept).
  std::size_t capture_limit = 16 * 1024 * 1024;
  // Standard input: /dev/null, or the daemon's own when set.
  bool inherit_stdin = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

// "exit status: 3", or "signal: 9 (SIGKILL)" when a signal ended the child.
std::string describe(const ExitStatus& status);

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_data;  // raw bytes
  std::string stderr_data;  // raw bytes
};

// A running child. Destroying a Child that was not waited for kills its group
// and reaps it on a background thread, so no zombie is left.
class Child {
 public:
  static Result<Child> spawn(boost::asio::any_io_executor ex, ProcessOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Waits for the child to exit and both captured streams to reach their end,
  // then kills what is left of its process group and reaps the child: nothing
  // the child started in its group outlives it. A grandchild that keeps a
  // stream open after the child exited gets about a second before the group is
  // killed; the streams are given up about a second after that. Call once.
  boost::asio::awaitable<ProcessOutput> wait();
  // SIGKILL to the child's whole process group (no effect once reaped).
  void kill_group();
  // Whether every writer of the captured standard output has closed it, as the
  // pipe stands now: what was written before may not have been read yet. False
  // when standard output is not captured. Safe to call from any thread.
  bool stdout_closed() const;

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class RunEnd { exited, stopped, timed_out };
struct RunResult {
  RunEnd end = RunEnd::exited;
  ProcessOutput output;  // when stopped or timed out: what was captured up to the kill
};

// Spawns the child and waits for it together with the stop channel: when the
// stop value turns true the group is killed and reaped and `stopped` returned.
// A closed channel does not stop the child. With a `limit`, a child still
// running after it is killed the same way and `timed_out` returned.
boost::asio::awaitable<Result<RunResult>> run_until_stopped(
    boost::asio::any_io_executor ex, ProcessOptions options, StopReceiver& stop,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// Spawns, waits, returns the output (no stop).
boost::asio::awaitable<Result<ProcessOutput>> run(boost::asio::any_io_executor ex, ProcessOptions options);

// The same, synchronously, on a private event loop: for callers without a
// runtime of their own (the station's drive listing). Blocks until the child
// has been reaped and its streams have ended.
Result<ProcessOutput> run_and_capture(ProcessOptions options);

// From now on every child's process group is recorded under
// `runtime_dir`/process-groups/<this instance>/ while the child runs (the
// record goes when it is reaped), so that the next instance can end what a
// killed one left running.
Result<void> record_process_groups(const std::filesystem::path& runtime_dir);

// Ends (SIGKILL) the process groups that instances no longer running
// recorded under `runtime_dir` in this boot, and removes their records.
// Returns the groups ended.
std::vector<pid_t> end_recorded_process_groups(const std::filesystem::path& runtime_dir);

}  // namespace maelo::platform
