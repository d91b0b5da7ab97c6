// Child runner against real /bin/sh children.
#include "daemon_fixtures.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maelo::platform::Child;
using maelo::platform::ProcessOptions;
using maelo::platform::ProcessOutput;

namespace {

// Runs one coroutine on a two-thread runtime (as the daemon's is multi-threaded), bounded in time.
template <class F>
auto run_sync(F make) {
  // The callable is a parameter and so outlives the coroutine's run. That matters because a
  // coroutine made from a lambda reads its captures from the lambda object and not from its own
  // frame.
  asio::io_context ctx;
  // Keeps both run() calls from returning while the coroutine only waits for something outside the
  // context.
  auto work = asio::make_work_guard(ctx);
  auto fut = asio::co_spawn(ctx, make(ctx.get_executor()), asio::use_future);
  std::thread t1([&] { ctx.run(); }), t2([&] { ctx.run(); });
  auto ready = fut.wait_for(60s);
  work.reset();
  // After a timeout the pending work would keep run() going and the joins below would hang, so the
  // context is stopped. In the normal case, dropping the guard is enough to let the threads
  // finish.
  if (ready != std::future_status::ready) ctx.stop();
  t1.join();
  t2.join();
  EXPECT_EQ(ready, std::future_status::ready) << "coroutine did not finish";
  // Also rethrows an exception that left the coroutine, so it fails the test.
  return fut.get();
}

// For runs that must at least start. On an error it records the failure and returns an empty
// output, so the caller's checks still run and fail with their own messages.
ProcessOutput run_ok(ProcessOptions opts) {
  auto r = run_sync([&](asio::any_io_executor ex) { return maelo::platform::run(ex, opts); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ProcessOutput{};
}

// The script is a single argument to -c, so quoting and expansion are done by the shell alone.
ProcessOptions sh(std::string script) { return ProcessOptions{.argv = {"/bin/sh", "-c", std::move(script)}}; }

using maelo::test::TempDir;

// True once the process is gone or a zombie waiting for its (new) parent.
bool wait_dead(pid_t pid, std::chrono::milliseconds bound = 5s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A missing file means the process has been reaped. Reading can fail too if it goes between
    // the open and the read, which means the same.
    if (!stat || !std::getline(stat, line)) return true;
    // The name in parentheses may hold blanks or parentheses itself, so the search is for the last
    // one. In "812 (sleep) Z 1" it is at index 10, and the state letter at 12.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Polls for up to 250 * 20 ms = 5 s and returns 0 if no pid turns up, so callers must check for
// that.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    // The shell creates the file before echo writes to it, so an empty file is normal for a moment
    // and is simply tried again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

}  // namespace

TEST(Process, ExitStatusAndItsText) {
  struct Case {
    std::string script;
    // A process ends in one of two ways, so each case has just one of these set and expects the
    // other to be empty.
    std::optional<int> code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, {}, "exit status: 0"},
      {"exit 3", 3, {}, "exit status: 3"},
      {"kill -TERM $$", {}, SIGTERM, "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", {}, SIGKILL, "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto out = run_ok(sh(c.script));
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_EQ(maelo::platform::describe(out.status), c.text) << c.script;
    // Success means exit code 0 alone. Death by a signal is no success, although it leaves no
    // code.
    EXPECT_EQ(out.status.success(), c.text == "exit status: 0");
  }
}

TEST(Process, BothStreamsDrainedAtOnce) {
  // 1 MiB to stderr before anything on stdout: a runner reading one stream at a time deadlocks here.
  auto out = run_ok(sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 2097152 /dev/zero | tr '\\0' o"));
  EXPECT_TRUE(out.status.success());
  // Both amounts are far beyond what a pipe holds, so the child can finish only if the runner
  // keeps reading both streams.
  EXPECT_EQ(out.stderr_data.size(), 1048576u);
  EXPECT_EQ(out.stdout_data.size(), 2097152u);
  // Each stream was filled with its own letter, so one foreign byte would show that the two had
  // been mixed.
  EXPECT_EQ(out.stdout_data.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out.stderr_data.find_first_not_of('e'), std::string::npos);
}

TEST(Process, LinesCallbacksAndCaptureLimit) {
  std::vector<std::string> out_lines, err_lines;
  auto opts = sh("printf 'a\\nb\\r\\n\\nlast'; printf 'x\\ny' >&2");
  opts.on_stdout_line = [&](std::string_view l) { out_lines.emplace_back(l); };
  opts.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  // The limit applies to the captured data, not to the number of lines: stdout is 10 bytes long
  // and keeps its last 4, "last", while the callbacks still see the earlier lines. The 3 bytes of
  // stderr fit whole.
  opts.capture_limit = 4;
  auto out = run_ok(opts);
  // Only the newline is taken off, so the carriage return stays. An empty line is reported, and so
  // is the last one although it has no newline.
  EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "b\r", "", "last"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(out.stdout_data, "last");  // the tail is kept
  EXPECT_EQ(out.stderr_data, "x\ny");
}

TEST(Process, LineWithoutEndStaysBounded) {
  // A child that never writes a newline: its pending line is held to the capture limit, keeping the tail.
  std::vector<std::string> lines;
  auto opts = sh("head -c 2000000 /dev/zero | tr '\\0' a; printf 'END'");
  opts.on_stdout_line = [&](std::string_view l) { lines.emplace_back(l); };
  opts.capture_limit = 1000;
  auto out = run_ok(opts);
  ASSERT_EQ(lines.size(), 1u);
  // 1000 + 250 + 65536 = 66786 bytes. The pending line may run somewhat over the limit between
  // cuts, but it stays far below the 2000003 bytes sent.
  EXPECT_LE(lines[0].size(), 1000u + 1000u / 4 + 65536u);
  EXPECT_TRUE(lines[0].ends_with("aaaEND"));
  // The captured data, unlike the pending line, is cut to the exact limit.
  EXPECT_EQ(out.stdout_data.size(), 1000u);
}

TEST(Process, EnvironmentWorkingDirectoryAndPathLookup) {
  TempDir dir;
  fs::create_directory(dir.path() / "bin");
  {
    // The inner block closes the stream before the script is run. Until then its text may still be
    // buffered, and Linux refuses to execute a file that is open for writing.
    std::ofstream tool(dir.path() / "bin" / "faketool");
    tool << "#!/bin/sh\necho \"tool:$*\"\n";
  }
  fs::permissions(dir.path() / "bin" / "faketool", fs::perms::owner_all);
  ::setenv("PROCESS_TEST_INHERITED", "yes", 1);

  // The form ${NAME-word} gives the word only if the variable is unset, so the output tells an
  // unset variable from an empty one. With env_replace nothing is inherited. The lookup case finds
  // the tool only through the PATH given to the child, and "$(x)" must arrive unchanged, since no
  // shell handles the arguments.
  struct Case {
    std::string name;
    ProcessOptions opts;
    std::string expected;
  } cases[] = {
      {"set, unset and inherit",
       ProcessOptions{.argv = {"/bin/sh", "-c", "echo \"$FOO|${PROCESS_TEST_INHERITED-none}|${HOME-unset}\""},
                      .env_set = {{"FOO", "bar baz"}},
                      .env_unset = {"HOME"}},
       "bar baz|yes|unset\n"},
      {"replaced environment",
       ProcessOptions{.argv = {"/bin/sh", "-c", "echo \"${PROCESS_TEST_INHERITED-none}|$ONLY\""},
                      .env_replace = std::map<std::string, std::string>{{"ONLY", "1"}}},
       "none|1\n"},
      {"working directory",
       ProcessOptions{.argv = {"/bin/pwd"}, .working_directory = dir.path()}, dir.path().string() + "\n"},
      {"lookup on the child's PATH",
       ProcessOptions{.argv = {"faketool", "a b", "$(x)"},
                      .search_path = true,
                      .env_set = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}}},
       "tool:a b $(x)\n"},
  };
  for (auto& c : cases) {
    auto out = run_ok(c.opts);
    EXPECT_EQ(out.stdout_data, c.expected) << c.name;
    EXPECT_TRUE(out.status.success()) << c.name << ": " << out.stderr_data;
  }
  ::unsetenv("PROCESS_TEST_INHERITED");
}

// A program that cannot be started is an error of the call, not a child that ended with a code
// such as 127. A missing working directory gives the same text as a missing program, and an empty
// command line is refused with its own message.
TEST(Process, SpawnFailuresAreErrors) {
  struct Case {
    ProcessOptions opts;
    std::string message;
  } cases[] = {
      {ProcessOptions{.argv = {"/nonexistent/tool"}}, "No such file or directory (os error 2)"},
      {ProcessOptions{.argv = {"no-such-tool-here"}, .search_path = true, .env_set = {{"PATH", "/nonexistent"}}},
       "No such file or directory (os error 2)"},
      {ProcessOptions{.argv = {"/bin/true"}, .working_directory = "/nonexistent/dir"},
       "No such file or directory (os error 2)"},
      {ProcessOptions{.argv = {}}, "empty command line"},
  };
  for (auto& c : cases) {
    auto r = run_sync([&](asio::any_io_executor ex) { return maelo::platform::run(ex, c.opts); });
    // Must be an ASSERT, because reading the error of a successful result is not allowed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Process, OwnGroupAndCleanSignalState) {
  // A daemon commonly ignores SIGPIPE and blocks signals in its threads; children must not inherit that.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Run on this very thread further down, so the child is spawned under the blocked and ignored
  // signals set above.
  asio::io_context ctx;
  std::optional<ProcessOutput> out;
  pid_t pid = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Field 5 of the shell's stat line is its process group. The status lines are those of
        // grep, which inherits its signal state from the shell, so they show what the shell was
        // given.
        auto child = Child::spawn(ctx.get_executor(),
                                  ProcessOptions{.argv = {"/bin/sh", "-c",
                                                          "cut -d' ' -f5 /proc/$$/stat; grep -E '^Sig(Blk|Ign)' "
                                                          "/proc/self/status"}});
        // An EXPECT followed by co_return, because ASSERT uses a plain return and that does not
        // compile in a coroutine.
        EXPECT_TRUE(child.has_value());
        if (!child) co_return;
        pid = child->pid();
        out = co_await child->wait();
      },
      asio::detached);
  ctx.run_for(30s);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Empty if the spawn failed or the 30 s ran out. The signal settings are restored before this,
  // so a failure here does not pass them on to later tests.
  ASSERT_TRUE(out);
  std::istringstream lines(out->stdout_data);
  std::string pgid, blocked, ignored;
  std::getline(lines, pgid);
  // Each line is a label and a value. Reading twice into the same string lets the value overwrite
  // the label.
  lines >> blocked >> blocked >> ignored >> ignored;
  // The child leads its own group, which is what lets the whole group be signalled through the
  // child's pid.
  EXPECT_EQ(pgid, std::to_string(pid));
  // Signals 1..64 the C library lets a program set; its own two internal ones (32, 33) are not ours.
  const std::uint64_t ours = ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32));
  // Signal n is bit n - 1 of the hexadecimal mask. An inherited block of SIGUSR1 (10) would show
  // as 200, and an ignored SIGPIPE (13) as 1000 in the other mask.
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & ours, 0u) << out->stdout_data;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ours, 0u) << out->stdout_data;
}

TEST(Process, StopKillsTheWholeGroupAndReaps) {
  TempDir dir;
  auto pidfile = dir.path() / "grandchild";
  // On the system executor, because the channel is used from a thread outside the context that
  // run_sync creates.
  auto [tx, rx] = maelo::make_stop_channel(asio::system_executor());
  pid_t grandchild = 0;
  std::thread stopper([&] {
    // Waits until the grandchild has been started, so the stop meets a group of two processes and
    // not just the shell.
    grandchild = read_pid(pidfile);
    tx.send(true);
  });
  auto r = run_sync([&](asio::any_io_executor ex) -> asio::awaitable<maelo::Result<maelo::platform::RunResult>> {
    maelo::StopReceiver stop(rx);
    // The final wait keeps the shell alive, so the run can end only by the stop.
    auto opts = sh("echo started; sleep 300 & echo $! > " + pidfile.string() + "; wait");
    co_return co_await maelo::platform::run_until_stopped(ex, std::move(opts), stop);
  });
  // Joined before the pid is read below: the other thread writes it, and the join orders the two.
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->end, maelo::platform::RunEnd::stopped);
  EXPECT_EQ(r->output.status.signal, SIGKILL);
  // What the child wrote before it was killed is still returned.
  EXPECT_EQ(r->output.stdout_data, "started\n");
  ASSERT_GT(grandchild, 0);
  // The grandchild is no child of this process, so waitpid cannot be used and /proc has to tell.
  EXPECT_TRUE(wait_dead(grandchild));
}

TEST(Process, ClosedStopChannelDoesNotStopTheChild) {
  auto [tx, rx] = maelo::make_stop_channel(asio::system_executor());
  // Closed without a value ever being sent. The end of the channel must not be read as a request
  // to stop.
  tx.close();
  auto r = run_sync([&](asio::any_io_executor ex) -> asio::awaitable<maelo::Result<maelo::platform::RunResult>> {
    maelo::StopReceiver stop(rx);
    // The short sleep leaves the watch time to notice the closed channel while the child still
    // runs.
    auto opts = sh("sleep 0.2; echo done");
    co_return co_await maelo::platform::run_until_stopped(ex, std::move(opts), stop);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->end, maelo::platform::RunEnd::exited);
  EXPECT_EQ(r->output.stdout_data, "done\n");
}

TEST(Process, TimeLimitKillsTheGroupUnlessTheChildEndsFirst) {
  struct Case {
    const char* name;
    std::string script;
    bool close_channel;
    std::chrono::milliseconds limit;
    maelo::platform::RunEnd end;
  };
  TempDir dir;
  auto pidfile = dir.path() / "grandchild";
  const std::string hang = "echo started; sleep 300 & echo $! > " + pidfile.string() + "; wait";
  // The second row makes sure that a closed channel ends only the watch for a stop and leaves the
  // time limit in force.
  const Case cases[] = {
      {"past the limit", hang, false, 300ms, maelo::platform::RunEnd::timed_out},
      {"past the limit, channel closed", hang, true, 300ms, maelo::platform::RunEnd::timed_out},
      {"within the limit", "echo started", false, 60s, maelo::platform::RunEnd::exited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file. Without this, a pid left from the case before would be read as
    // this one's grandchild.
    std::filesystem::remove(pidfile);
    auto [tx, rx] = maelo::make_stop_channel(asio::system_executor());
    if (c.close_channel) tx.close();
    const auto started = std::chrono::steady_clock::now();
    auto r = run_sync([&](asio::any_io_executor ex) -> asio::awaitable<maelo::Result<maelo::platform::RunResult>> {
      maelo::StopReceiver stop(rx);
      co_return co_await maelo::platform::run_until_stopped(ex, sh(c.script), stop, c.limit);
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->end, c.end);
    if (c.end == maelo::platform::RunEnd::timed_out) {
      // The clock was started before the spawn, so a shorter time would mean that the limit struck
      // too early.
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.limit);
      EXPECT_EQ(r->output.status.signal, SIGKILL);
      // On a slow machine the limit may come before the shell started its
      // sleep; when it did start it, that went with the group.
      if (const pid_t grandchild = read_pid(pidfile); grandchild > 0) {
        EXPECT_TRUE(wait_dead(grandchild));
      }
    } else {
      EXPECT_TRUE(r->output.status.success());
      EXPECT_EQ(r->output.stdout_data, "started\n");
    }
  }
}

TEST(Process, NothingOfTheGroupOutlivesTheChild) {
  struct Case {
    std::string name;
    std::string background;
  } cases[] = {
      {"grandchild holding the streams", "sleep 300 &"},
      {"grandchild detached from the streams", "sleep 300 >/dev/null 2>&1 </dev/null &"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto pidfile = dir.path() / "grandchild";
    auto start = std::chrono::steady_clock::now();
    auto out = run_ok(sh(c.background + " echo $! > " + pidfile.string() + "; echo done"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;  // bounded, not the grandchild's 300 s
    // The status is that of the shell, which ended by itself. Killing the rest of the group
    // afterwards must not change it.
    EXPECT_TRUE(out.status.success()) << c.name;
    EXPECT_EQ(out.stdout_data, "done\n") << c.name;
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0) << c.name;
    EXPECT_TRUE(wait_dead(grandchild)) << c.name;
  }
}

TEST(Process, NoZombieLeftBehind) {
  // Waited: reaped by wait(). Dropped unwaited: killed and reaped in the background.
  pid_t waited_pid = 0, dropped_pid = 0;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto a = Child::spawn(ctx.get_executor(), sh("exit 0"));
        waited_pid = a->pid();
        co_await a->wait();
        // Never waited for: the coroutine ends right after and destroys the Child while its
        // process still sleeps.
        auto b = Child::spawn(ctx.get_executor(), sh("sleep 300"));
        dropped_pid = b->pid();
      },
      asio::detached);
  ctx.run_for(30s);
  ASSERT_GT(waited_pid, 0);
  ASSERT_GT(dropped_pid, 0);
  errno = 0;
  // No such child is left to wait for, which proves that wait() had already reaped it.
  EXPECT_EQ(::waitpid(waited_pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    // A zombie keeps its /proc entry, so this is stricter than wait_dead: the entry goes only when
    // the process is reaped.
    gone = !fs::exists("/proc/" + std::to_string(dropped_pid));
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

namespace {

unsigned long long start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // What follows the last parenthesis begins with field 3, so the name cannot shift the count.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // Reads fields 3 to 22, twenty in all, and keeps the last, the start time. For a pid that is
  // gone the string stays empty and stoull throws.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

// The kernel makes a new id at each boot, so it tells whether recorded pids can still mean the
// same processes.
std::string this_boot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

// A process group of its own, outside any Child: `sleep` under a shell.
pid_t start_group() {
  pid_t pid = ::fork();
  // The child must not return into the test. Either execl replaces it or _exit ends it, without
  // the exit handlers of this process.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", "sleep 300 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Parent and child both set the group, so it exists whichever of them runs first, and the caller
  // can signal it at once.
  return pid;
}

}  // namespace

// What a killed instance recorded is ended by the next one; the records of a
// living instance, of another boot, and a group id now worn by another
// process (its leader started at another time) are left alone.
TEST(Process, RecordedGroupsOfAGoneInstanceAreEnded) {
  TempDir dir;
  const fs::path groups = dir.path() / "process-groups";
  struct Case {
    std::string name;
    std::string instance;  // "<pid>-<start time>"
    std::string boot;
    // Whether the recorded start time is the leader's real one. If not, it is written one higher,
    // as if the id had since passed to another process.
    bool same_start;
    bool ended;
  };
  const std::string gone = "4194305-1";  // above any pid
  const std::string self = std::to_string(::getpid()) + "-" + std::to_string(start_time(::getpid()));
  // The added digits only give the gone instances directories of their own, 4194305-1, -10 and
  // -11, with the same dead pid in front. The last row uses this process, which is plainly alive.
  std::vector<Case> cases{{"a gone instance's group", gone, this_boot(), true, true},
                          {"a reused group id", gone + "0", this_boot(), false, false},
                          {"another boot", gone + "1", "0000", true, false},
                          {"a living instance", self, this_boot(), true, false}};
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    pid_t pid = start_group();
    pids.push_back(pid);
    // One directory per instance holds the boot id and one file per group, named after the group
    // id and containing its leader's start time.
    fs::create_directories(groups / c.instance);
    std::ofstream(groups / c.instance / "boot_id") << c.boot << "\n";
    std::ofstream(groups / c.instance / std::to_string(pid)) << start_time(pid) + (c.same_start ? 0 : 1) << "\n";
  }
  auto ended = maelo::platform::end_recorded_process_groups(dir.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    int status = 0;
    // A group that should be ended is waited for. For the others WNOHANG returns 0 while the
    // process still runs, which is the result wanted here.
    pid_t reaped = ::waitpid(pids[i], &status, c.ended ? 0 : WNOHANG);
    if (c.ended) {
      EXPECT_TRUE(reaped == pids[i] && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
      EXPECT_EQ(std::count(ended.begin(), ended.end(), pids[i]), 1) << c.name;
    } else {
      EXPECT_EQ(reaped, 0) << c.name << ": ended";
      ::kill(-pids[i], SIGKILL);
      ::waitpid(pids[i], nullptr, 0);
    }
    // The records of gone instances are removed even where the group itself was spared. Only the
    // living instance keeps its directory.
    EXPECT_EQ(fs::exists(groups / c.instance), c.instance == self) << c.name;
  }
  EXPECT_EQ(ended.size(), 1u);

  // Recording: a child's group is there while it runs and gone once it is reaped.
  fs::remove_all(groups / self);
  ASSERT_TRUE(maelo::platform::record_process_groups(dir.path()));
  // Collects the names present while the child runs, then the child's pid, then the names left
  // after it was reaped.
  auto seen = run_sync([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto child = Child::spawn(ex, sh("sleep 0.2"));
    std::vector<std::string> out;
    if (!child) co_return out;
    for (auto& e : fs::directory_iterator(groups / self)) out.push_back(e.path().filename().string());
    // Directory order is not defined. Sorted, the group's digits come before "boot_id", which the
    // indexes below rely on.
    std::sort(out.begin(), out.end());
    out.push_back(std::to_string(child->pid()));
    (void)co_await child->wait();
    for (auto& e : fs::directory_iterator(groups / self)) out.push_back(e.path().filename().string());
    co_return out;
  });
  // Two names, the pid and one name left. A failed spawn returns an empty list and is caught here
  // too.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], seen[2]);  // the child's own group
  EXPECT_EQ(seen[1], "boot_id");
  EXPECT_EQ(seen[3], "boot_id");
}

// The child's end and the watch of the stop channel and the limit meet on
// several threads; a cancellation lost between two steps of the watch showed
// as a run told "timed out" at its limit though the child had long exited.
// Often enough to meet that, with the channel closed (the watch's two steps).
TEST(Process, AChildEndingWithinItsLimitIsToldAsExited) {
  for (int i = 0; i < 40; ++i) {
    auto [tx, rx] = maelo::make_stop_channel(asio::system_executor());
    tx.close();
    auto r = run_sync([&](asio::any_io_executor ex) -> asio::awaitable<maelo::Result<maelo::platform::RunResult>> {
      maelo::StopReceiver stop(rx);
      // The child needs about 50 ms and the limit is 20 s, so even a slow machine gives no honest
      // reason for a timeout.
      co_return co_await maelo::platform::run_until_stopped(ex, sh("sleep 0.05; echo done"), stop, 20s);
    });
    ASSERT_TRUE(r.has_value());
    // Stops at the first wrong end, since each further one would cost another 20 s.
    ASSERT_EQ(r->end, maelo::platform::RunEnd::exited) << "run " << i;
    EXPECT_EQ(r->output.stdout_data, "done\n");
  }
}

// The end of standard output as the pipe stands, before anything reads it.
TEST(Process, StdoutClosedFollowsThePipesWriters) {
  struct Case {
    const char* name;
    std::string script;  // writes the marker once its standard output is as it stays
    bool closed;
  };
  TempDir dir;
  const auto marker = dir.path() / "ready";
  // In the first row the shell closes its output before it writes the marker, and its sleep
  // inherits that. In the last the shell exits, but the sleep still holds the pipe open, so the
  // end of the child is not the end of its output.
  const std::vector<Case> table = {
      {"closed and running", "exec 1>&-; echo $$ > " + marker.string() + "; sleep 60", true},
      {"open and running", "echo $$ > " + marker.string() + "; sleep 60", false},
      {"exited, a child holds it", "sleep 60 & echo $! > " + marker.string(), false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    // Never run, so nothing reads the pipe and the answer must come from the pipe itself. Declared
    // before the child, it is also destroyed after it.
    asio::io_context ctx;
    auto child = Child::spawn(ctx.get_executor(), sh(c.script));
    ASSERT_TRUE(child.has_value());
    // Returns once the script has reached its lasting state; asking earlier could catch the first
    // row with its output still open.
    ASSERT_GT(read_pid(marker), 0);
    // Polls for up to 20 s because the change may come a little after the marker or the kill, then
    // asks once more for the final answer.
    auto comes_to = [&](bool closed) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (child->stdout_closed() != closed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      return child->stdout_closed() == closed;
    };
    EXPECT_TRUE(comes_to(c.closed));
    // Once the group is gone nothing writes to it any more.
    child->kill_group();
    EXPECT_TRUE(comes_to(true));
  }
}
