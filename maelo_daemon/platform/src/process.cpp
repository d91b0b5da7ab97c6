#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>

#include "flash_client/files.hpp"
#include "flash_client/text.hpp"

extern char** environ;

namespace maelo::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// After the child has exited, its streams get this long to reach their end on
// their own. A grandchild still holding them open after that is killed with
// the child's group; one that left the group only gets the second bound, then
// the streams are abandoned. This keeps wait() bounded whatever the child left behind.
constexpr std::chrono::milliseconds STREAM_GRACE{1000};
constexpr std::chrono::milliseconds STREAM_GRACE_AFTER_KILL{1000};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(text::os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<std::map<std::string, std::string>> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  if (options.env_replace) {
    env = *options.env_replace;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : options.env_set) env[k] = v;
  for (const auto& k : options.env_unset) env.erase(k);
  for (const auto& [k, v] : env) {
    if (!valid_env_name(k) || v.find('\0') != std::string::npos)
      return fail(fmt::format("invalid environment variable: {}", k));
  }
  return env;
}

// Looks the program up on the PATH the child will get, not the daemon's own:
// a caller that gives the child its own PATH means that PATH.
Result<std::string> resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
  int last_error = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    start = end + 1;
  }
  return fail(text::os_error(last_error));
}

// Keeps the last `limit` bytes and hands complete lines to the callback.
struct StreamSink {
  std::string data;
  std::string partial_line;
  std::size_t limit = 0;
  std::function<void(std::string_view)> on_line;
  std::function<void()> on_end;

  void append(std::string_view chunk) {
    data.append(chunk);
    // Trimming in batches keeps a long chatty child from costing a copy per read.
    if (data.size() > limit + limit / 4 + 65536) data.erase(0, data.size() - limit);
    if (!on_line) return;
    std::size_t pos = 0;
    for (;;) {
      auto nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) break;
      if (partial_line.empty()) {
        on_line(chunk.substr(pos, nl - pos));
      } else {
        partial_line.append(chunk.substr(pos, nl - pos));
        on_line(partial_line);
        partial_line.clear();
      }
      pos = nl + 1;
    }
    partial_line.append(chunk.substr(pos));
    // A child that never ends its line must not grow this without bound: keep its tail, as for captures.
    if (partial_line.size() > limit + limit / 4 + 65536) partial_line.erase(0, partial_line.size() - limit);
  }
  void finish() {
    if (data.size() > limit) data.erase(0, data.size() - limit);
    if (on_line && !partial_line.empty()) on_line(partial_line);
    partial_line.clear();
    if (on_end) on_end();
  }
};

// What the new child does between vfork and exec: descriptors, directory,
// process group, parent-death signal, signal state. Only async-signal-safe
// calls run there; everything is prepared before it starts.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool stdin_null = true;
  int stdout_fd = -1;  // put on 1; -1: keep the daemon's
  int stderr_fd = -1;  // put on 2; -1: keep the daemon's
  bool stdout_null = false;
  bool stderr_null = false;
  const char* working_directory = nullptr;
  pid_t parent = -1;
  int error_fd = -1;  // the errno of a failed step goes here
};

[[noreturn]] void fail_in_child(int error_fd, int error) {
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Puts `fd` on `target` without close-on-exec.
void place(const ChildSetup& c, int fd, int target) {
  if (fd == target) {
    if (::fcntl(fd, F_SETFD, 0) != 0) fail_in_child(c.error_fd, errno);
  } else if (::dup2(fd, target) < 0) {
    fail_in_child(c.error_fd, errno);
  }
}

void place_null(const ChildSetup& c, int target, int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) fail_in_child(c.error_fd, errno);
  place(c, fd, target);
}

[[noreturn]] void start_child(const ChildSetup& c) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // the reserved ones refuse: fine
  if (::setpgid(0, 0) != 0) fail_in_child(c.error_fd, errno);
  // A daemon killed outside a service manager takes its direct children with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(c.error_fd, errno);
  if (::getppid() != c.parent) ::_exit(127);  // it is gone already
  if (c.stdin_null) place_null(c, 0, O_RDONLY);
  if (c.stdout_fd >= 0) place(c, c.stdout_fd, 1);
  else if (c.stdout_null) place_null(c, 1, O_WRONLY);
  if (c.stderr_fd >= 0) place(c, c.stderr_fd, 2);
  else if (c.stderr_null) place_null(c, 2, O_WRONLY);
  if (c.working_directory && ::chdir(c.working_directory) != 0) fail_in_child(c.error_fd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.program, c.argv, c.envp);
  fail_in_child(c.error_fd, errno);
}

// Starts the child with vfork and exec: until its exec the child borrows the
// daemon's memory (it only reads the prepared setup and makes system calls),
// so a start costs the same whatever the daemon's size. Returns the pid, or
// the errno of the step that failed (the failed child is reaped).
Result<pid_t> fork_exec(ChildSetup setup) {
  auto error_pipe = make_pipe();
  if (!error_pipe) return std::unexpected(error_pipe.error());
  setup.error_fd = error_pipe->write.get();
  setup.parent = ::getpid();
  // No handler of the daemon may run in the child before its signals are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) start_child(setup);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  error_pipe->write.reset();
  if (pid < 0) return fail(text::os_error(fork_error));
  // The pipe ends at the exec (close-on-exec) or carries the failed step's errno.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe->read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(text::os_error(child_error));
  }
  return pid;
}

// ---------------------------------------------------------------- process group records

std::mutex g_records_mutex;
std::optional<std::filesystem::path> g_records_dir;

// The file's text, or nothing when it cannot be read.
std::string read_small_file(const std::filesystem::path& path) { return read_whole_file(path.string()).value_or(""); }

std::string read_trimmed(const std::filesystem::path& path) { return std::string(text::trim(read_small_file(path))); }

std::string boot_id() { return read_trimmed("/proc/sys/kernel/random/boot_id"); }

struct ProcStat {
  pid_t pgrp = -1;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  ProcStat out;
  // Fields after the name: state (3), ppid (4), pgrp (5), ..., starttime (22).
  for (int i = 3; i <= 22 && in >> field; ++i) {
    if (i == 5) out.pgrp = static_cast<pid_t>(std::stol(field));
    if (i == 22) out.start = std::stoull(field);
  }
  if (out.pgrp < 0 || out.start == 0) return std::nullopt;
  return out;
}

// This process's record directory: one per running instance, named by its
// pid and start time, so a second instance can tell a living one.
std::string instance_name(pid_t pid, unsigned long long start) { return fmt::format("{}-{}", pid, start); }

void record_group(pid_t pgid, std::optional<std::filesystem::path>& record) {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(g_records_mutex);
    dir = g_records_dir;
  }
  if (!dir) return;
  auto stat = proc_stat(pgid);
  if (!stat) return;  // it ended already
  auto path = *dir / std::to_string(pgid);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = fmt::format("{}\n", stat->start);
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
  record = std::move(path);
}

void drop_record(const std::optional<std::filesystem::path>& record) {
  if (record) ::unlink(record->c_str());
}

// Is the group `pgid`, whose leader started at `start`, still made of the
// processes that were recorded? Its leader with that start time, or, the
// leader gone, members that started no earlier (a group id is not handed out
// again while members remain).
bool group_still_there(pid_t pgid, unsigned long long start) {
  if (auto leader = proc_stat(pgid)) return leader->pgrp == pgid && leader->start == start;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto member = proc_stat(static_cast<pid_t>(std::stol(name)));
    if (member && member->pgrp == pgid && member->start >= start) return true;
  }
  return false;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) {
    const char* name = ::sigabbrev_np(*status.signal);
    if (name) return fmt::format("signal: {} (SIG{})", *status.signal, name);
    return fmt::format("signal: {}", *status.signal);
  }
  return "unknown status";
}

struct Child::Impl {
  asio::strand<asio::any_io_executor> strand;
  pid_t pid = -1;
  std::atomic<bool> exited{false};  // seen as exited (a zombie still holds the pid and group id)
  std::atomic<bool> reaped{false};
  bool waited = false;
  std::optional<asio::posix::stream_descriptor> pidfd;
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  // A second read end of the stdout pipe, only polled; kept as long as the
  // child object, so a caller on another thread never polls a closed one.
  UniqueFd out_watch;
  StreamSink out_sink;
  StreamSink err_sink;

  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  std::mutex reap_mutex;  // a kill from another thread never races the reap
  std::optional<std::filesystem::path> record;  // the child's process group record, if kept

  void kill_group() {
    // The group id stays reserved while the child is unreaped, so this never
    // reaches an unrelated group.
    std::lock_guard lock(reap_mutex);
    if (!reaped.load() && pid > 0) ::kill(-pid, SIGKILL);
  }

  asio::awaitable<void> drain(asio::posix::stream_descriptor* sd, StreamSink* sink) {
    if (!sd) co_return;
    std::array<char, 65536> buf;
    for (;;) {
      auto [ec, n] = co_await sd->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) sink->append(std::string_view(buf.data(), n));
      if (ec) break;
    }
    sink->finish();
  }

  asio::awaitable<void> drain_both() {
    // Named locals: g++ 12 can destroy temporaries inside a co_await operand twice.
    auto* out_sd = out ? &*out : nullptr;
    auto* err_sd = err ? &*err : nullptr;
    auto drain_out = drain(out_sd, &out_sink);
    auto drain_err = drain(err_sd, &err_sink);
    co_await (std::move(drain_out) && std::move(drain_err));
  }

  // Waits until the child has exited, leaving it unreaped.
  asio::awaitable<void> wait_exited() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) {
        exited = true;
        co_return;
      }
      auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
    }
  }

  asio::awaitable<void> exit_then_bound_streams() {
    co_await wait_exited();
    if (!exited) co_return;
    asio::steady_timer timer(strand, STREAM_GRACE);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the streams ended in time
    kill_group();
    timer.expires_after(STREAM_GRACE_AFTER_KILL);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Returning cancels the drains: the streams are given up.
  }

  // Called once the child is known to have exited: does not block.
  ExitStatus reap() {
    std::lock_guard lock(reap_mutex);
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (r != 0 && errno == EINTR);
    reaped = true;
    drop_record(record);
    return status_from(info);
  }

  asio::awaitable<ProcessOutput> wait_body() {
    auto streams = drain_both();
    auto bound = exit_then_bound_streams();
    co_await (std::move(streams) || std::move(bound));
    // The streams may have ended before the child did.
    while (!exited) co_await wait_exited();
    // Members of the group still running once the child is gone are not
    // left behind: nothing of this child outlives it.
    kill_group();
    ProcessOutput output;
    output.status = reap();
    out.reset();
    err.reset();
    pidfd.reset();
    output.stdout_data = std::move(out_sink.data);
    output.stderr_data = std::move(err_sink.data);
    co_return output;
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_ || impl_->reaped.load() || impl_->pid <= 0) return;
  impl_->kill_group();
  pid_t pid = impl_->pid;
  // Descriptors are closed here; reaping a killed child is quick but blocking.
  impl_->out.reset();
  impl_->err.reset();
  impl_->pidfd.reset();
  std::thread([pid, record = std::move(impl_->record)] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    drop_record(record);
  }).detach();
}

pid_t Child::pid() const { return impl_ ? impl_->pid : -1; }

void Child::kill_group() {
  if (impl_) impl_->kill_group();
}

bool Child::stdout_closed() const {
  if (!impl_ || impl_->out_watch.get() < 0) return false;
  pollfd p{impl_->out_watch.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 1 && (p.revents & POLLHUP);
}

asio::awaitable<ProcessOutput> Child::wait() {
  if (!impl_ || impl_->waited) co_return ProcessOutput{ExitStatus{}, {}, {}};
  impl_->waited = true;
  // Everything of one child runs on its own strand: the line callbacks of the
  // two streams never run at the same time, even on a multi-threaded runtime.
  auto body = impl_->wait_body();
  co_return co_await asio::co_spawn(impl_->strand, std::move(body), asio::use_awaitable);
}

Result<Child> Child::spawn(asio::any_io_executor ex, ProcessOptions options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("empty command line");
  for (const auto& a : options.argv)
    if (a.find('\0') != std::string::npos) return fail("argument holds a NUL byte");

  auto env_map = build_environment(options);
  if (!env_map) return std::unexpected(env_map.error());
  std::string program = options.argv[0];
  if (options.search_path) {
    auto resolved = resolve_program(program, *env_map);
    if (!resolved) return std::unexpected(resolved.error());
    program = *resolved;
  }

  std::vector<std::string> env_strings;
  env_strings.reserve(env_map->size());
  for (const auto& [k, v] : *env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::optional<Pipe> out_pipe, err_pipe;
  if (options.stdout_mode == StreamMode::capture) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out_pipe = std::move(*p);
  }
  if (options.stderr_mode == StreamMode::capture) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err_pipe = std::move(*p);
  }

  ChildSetup setup;
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.stdin_null = !options.inherit_stdin;
  if (out_pipe) setup.stdout_fd = out_pipe->write.get();
  if (err_pipe) setup.stderr_fd = err_pipe->write.get();
  setup.stdout_null = options.stdout_mode == StreamMode::discard;
  setup.stderr_null = options.stderr_mode == StreamMode::discard;
  if (options.working_directory) setup.working_directory = options.working_directory->c_str();
  auto spawned = fork_exec(setup);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  auto impl = std::make_unique<Impl>(ex);
  impl->pid = pid;
  Child child(std::move(impl));
  auto& im = *child.impl_;
  record_group(pid, im.record);

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    return fail(text::os_error(e));  // ~Child kills and reaps it
  }
  im.pidfd.emplace(im.strand, pidfd);

  im.out_sink.limit = options.capture_limit;
  im.out_sink.on_line = std::move(options.on_stdout_line);
  im.out_sink.on_end = std::move(options.on_stdout_end);
  im.err_sink.limit = options.capture_limit;
  im.err_sink.on_line = std::move(options.on_stderr_line);
  if (out_pipe) {
    out_pipe->write.reset();
    // Without a second descriptor there is only the reader's word for the end.
    im.out_watch = UniqueFd(::fcntl(out_pipe->read.get(), F_DUPFD_CLOEXEC, 0));
    im.out.emplace(im.strand, out_pipe->read.release());
  }
  if (err_pipe) {
    err_pipe->write.reset();
    im.err.emplace(im.strand, err_pipe->read.release());
  }
  return child;
}

namespace {

asio::awaitable<Result<RunResult>> run_watched(asio::any_io_executor ex, ProcessOptions options, StopReceiver& stop,
                                               std::optional<std::chrono::steady_clock::duration> limit) {
  auto child = Child::spawn(ex, std::move(options));
  if (!child) co_return std::unexpected(child.error());
  RunEnd end = RunEnd::exited;
  // Never completes by itself, so the wait below always ends with the child's own result.
  auto watch = [&]() -> asio::awaitable<void> {
    // Without a limit the timer never fires, and only a stop ends the child.
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    if (limit) timer.expires_after(*limit);
    auto ended = co_await (stop.stop_requested() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() == 0 && !std::get<0>(ended)) {
      // The channel closed without a stop: only the time limit is left.
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      ended.emplace<1>(ec);
    }
    if (ended.index() == 1 && std::get<0>(std::get<1>(ended))) co_return;  // cancelled: the child has exited
    end = ended.index() == 0 ? RunEnd::stopped : RunEnd::timed_out;
    child->kill_group();
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto exit = child->wait();
  auto watching = watch();
  auto which = co_await (std::move(exit) || std::move(watching));
  RunResult result;
  result.end = end;
  if (which.index() == 0) result.output = std::move(std::get<0>(which));
  co_return result;
}

}  // namespace

asio::awaitable<Result<RunResult>> run_until_stopped(asio::any_io_executor ex, ProcessOptions options,
                                                     StopReceiver& stop,
                                                     std::optional<std::chrono::steady_clock::duration> limit) {
  // On one strand: on a runtime of several threads the child's end would otherwise cancel
  // the watch from another thread, and a cancellation that comes between two of its steps
  // is lost (the run then waits for the limit, or for ever, and is told wrongly).
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, run_watched(strand, std::move(options), stop, limit),
                                    asio::use_awaitable);
}

asio::awaitable<Result<ProcessOutput>> run(asio::any_io_executor ex, ProcessOptions options) {
  auto child = Child::spawn(ex, std::move(options));
  if (!child) co_return std::unexpected(child.error());
  co_return co_await child->wait();
}

Result<ProcessOutput> run_and_capture(ProcessOptions options) {
  asio::io_context context;
  std::optional<Result<ProcessOutput>> out;
  asio::co_spawn(context, run(context.get_executor(), std::move(options)),
                 [&out](std::exception_ptr ep, Result<ProcessOutput> result) {
                   if (ep) out.emplace(fail("the child process could not be run"));
                   else out.emplace(std::move(result));
                 });
  context.run();
  return std::move(*out);
}

Result<void> record_process_groups(const std::filesystem::path& runtime_dir) {
  auto self = proc_stat(::getpid());
  if (!self) return fail("cannot read this process's start time");
  const auto dir = runtime_dir / "process-groups" / instance_name(::getpid(), self->start);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
  std::filesystem::permissions(runtime_dir / "process-groups", std::filesystem::perms::owner_all, ec);
  {
    std::ofstream boot(dir / "boot_id");
    boot << boot_id() << "\n";
    if (!boot) return fail(fmt::format("{}: cannot be written", (dir / "boot_id").string()));
  }
  std::lock_guard lock(g_records_mutex);
  g_records_dir = dir;
  return {};
}

std::vector<pid_t> end_recorded_process_groups(const std::filesystem::path& runtime_dir) {
  std::vector<pid_t> ended;
  const auto root = runtime_dir / "process-groups";
  const std::string this_boot = boot_id();
  std::error_code ec;
  for (const auto& instance : std::filesystem::directory_iterator(root, ec)) {
    // An instance that still runs keeps its jobs.
    const std::string name = instance.path().filename().string();
    auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    pid_t pid = 0;
    unsigned long long start = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name.substr(0, dash)));
      start = std::stoull(name.substr(dash + 1));
    } catch (const std::exception&) {
      continue;
    }
    if (auto running = proc_stat(pid); running && running->start == start) continue;
    if (read_trimmed(instance.path() / "boot_id") == this_boot) {
      std::error_code ec2;
      for (const auto& record : std::filesystem::directory_iterator(instance.path(), ec2)) {
        const std::string group = record.path().filename().string();
        if (group.empty() || group.find_first_not_of("0123456789") != std::string::npos) continue;
        try {
          const pid_t pgid = static_cast<pid_t>(std::stol(group));
          const unsigned long long leader_start = std::stoull(read_small_file(record.path()));
          if (pgid > 1 && group_still_there(pgid, leader_start) && ::kill(-pgid, SIGKILL) == 0) ended.push_back(pgid);
        } catch (const std::exception&) {
        }
      }
    }
    std::filesystem::remove_all(instance.path(), ec);
  }
  return ended;
}

}  // namespace maelo::platform
