/*
 * Sets up a bus and a program on it for a test, and gathers what the program prints and signals. A
 * bus configuration is written to a temporary directory, dbus-daemon is started on it, and its
 * address goes into the test's environment, from which programs started later take it. A started
 * program's two output streams are each read by a thread into a collector guarded by a mutex and
 * condition variable; signals reach a recorder built the same way. The bus object has to be up
 * before the other two are constructed, since both take their address from it.
 */
#include "private_bus.hpp"
#include "patience.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include "flash_client/json_record.hpp"
#include "flash_client/records.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

extern char** environ;

namespace maelo::test {

namespace fs = std::filesystem;

namespace {

// The name is used both in the test user's policy and to tell when the daemon is up; path and
// interface select the signals to record.
constexpr const char* DAEMON_NAME = "ai.zorvik.flashworker";
constexpr const char* DAEMON_PATH = "/ai/zorvik/flashworker";
constexpr const char* DAEMON_INTERFACE = "ai.zorvik.flashworker.FlashInterface";
// The group the shipped policy lets call the daemon.
constexpr const char* OPERATORS_GROUP = "maelo";

// Works character by character, so the & of an entity just written is not escaped again: a<b&c
// gives a&lt;b&amp;c. The single quote stays as it is, so results belong in text or in
// double-quoted attributes.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The bus's own rules: what a stock system bus allows everyone (talk to the
// bus driver, signals, replies to own calls), nothing else. The daemon's
// policy file is included after it, as on an installed system.
std::string bus_config(const fs::path& socket, const fs::path& policy, bool allow_test_user,
                       std::optional<std::size_t> max_message_size) {
  // Order matters: for dbus-daemon the last matching rule wins. The general denials come first,
  // the exceptions for the bus driver after them, and the one forbidden driver method last.
  std::string cfg = fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" send_member="UpdateActivationEnvironment"/>
  </policy>
  <include>{}</include>
)",
                                xml_escape(socket.string()), xml_escape(policy.string()));
  uid_t uid = ::getuid();
  if (allow_test_user && uid != 0) {
    // Test-only: the user running the tests gets root's rights on the daemon's name.
    std::string user = std::to_string(uid);
    // A uid without a passwd entry is written as its number.
    if (auto* pw = ::getpwuid(uid)) user = pw->pw_name;
    // dbus-daemon applies user policies after the default ones, so these allowances override the
    // denials above wherever they stand in the file.
    cfg += fmt::format(R"(  <policy user="{0}">
    <allow own="{1}"/>
    <allow send_destination="{1}"/>
    <allow receive_sender="{1}"/>
  </policy>
)",
                       xml_escape(user), DAEMON_NAME);
  }
  // For a limit of 1000 bytes both queue limits become 2000, so a message of the full size still
  // fits beside smaller ones.
  if (max_message_size) {
    // The bus queues a whole message per connection: its queues must take one too.
    cfg += fmt::format("  <limit name=\"max_message_size\">{0}</limit>\n"
                       "  <limit name=\"max_incoming_bytes\">{1}</limit>\n"
                       "  <limit name=\"max_outgoing_bytes\">{1}</limit>\n",
                       *max_message_size, 2 * *max_message_size);
  }
  cfg += "</busconfig>\n";
  return cfg;
}

// Both ends are close-on-exec. A child gets its end only as a dup2 copy on stdout or stderr, so no
// unrelated child keeps the write end open and delays the end of file. There is no destructor: the
// ends stay open until the user of the pipe closes them.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};


// A copy taken at the time of the call, so it includes variables set with setenv before it.
std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  return env;
}

// Removes existing entries of the key before adding one, so no duplicate remains; without a value
// the variable ends up unset. The "=" in the prefix keeps NO_COLOR from also removing NO_COLOR_X.
void set_var(std::vector<std::string>& env, const std::string& key, const std::optional<std::string>& value) {
  std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(key + "="); });
  if (value) env.push_back(key + "=" + *value);
}

// Body of a reader thread; takes over `fd` and closes it. Lines may span reads: "ab", then "c\nd"
// and the end of file, give "abc" and "d". The end comes only when the last holder of the write
// end has closed it, which may be a descendant of the child.
void read_lines(int fd, LineCollector& into) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      into.add(buf.substr(0, pos));
      buf.erase(0, pos + 1);
    }
  }
  // Text after the last newline is still a line, and has to be added before the close, after which
  // waiters give up.
  if (!buf.empty()) into.add(buf);
  into.close();
  ::close(fd);
}

// Polls because waitpid has no timeout. A kill by signal gives 128 plus its number, so SIGKILL
// gives 137; -1 means there was no status to read. Once a status is returned the child is reaped,
// and its pid may be reused.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    // Checked after waitpid, so even a zero timeout notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

pid_t spawn_in_own_group(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                         int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and ignored signals survive an exec, so both are reset here, whatever the test
  // runner has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group whose id is its pid; ~DaemonProcess relies
  // on this when it kills -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only with their flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // The arrays point into the strings of `argv` and `env` and are valid only while those are
  // unchanged.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  // A name without a slash, such as dbus-daemon, is looked up in PATH. The error comes back as the
  // return value.
  int rc = ::posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (devnull >= 0) ::close(devnull);
  return rc == 0 ? pid : -1;
}

fs::path built_program(const std::string& relative) { return fs::path(MAELO_BINARY_DIR) / relative; }

// ---------------------------------------------------------------- PrivateBus

PrivateBus::PrivateBus(PrivateBusOptions options) {
  if (options.policy_file.empty())
    options.policy_file = fs::path(MAELO_SOURCE_DIR) / "packaging/dbus/ai.zorvik.flashworker.conf";
  if (!fs::exists(options.policy_file)) {
    error_ = "policy file missing: " + options.policy_file.string();
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "maelo-bus-XXXXXX").string();
  // mkdtemp replaces the X's in place. dir_ is set only after it succeeds, so the destructor
  // removes nothing that was not created here.
  if (!::mkdtemp(tmpl.data())) {
    error_ = fmt::format("mkdtemp: {}", std::strerror(errno));
    return;
  }
  dir_ = tmpl;
  // Other users (the policy tests' non-member) must reach the socket.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto cfg = dir_ / "bus.conf";
  {
    // The inner scope closes the file, so it is fully written before the bus reads it.
    std::ofstream f(cfg);
    // The policy path is made absolute because dbus-daemon resolves a relative include against the
    // directory of the configuration file.
    f << bus_config(socket_path(), fs::absolute(options.policy_file), options.allow_test_user,
                    options.max_message_size);
  }
  // With --nofork the started process stays the bus itself, so pid_ can be used to kill it. The
  // address printed on stdout is what spawn_bus waits for.
  std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + cfg.string(),
                                   "--print-address=1"};
  if (const struct group* g = ::getgrnam(OPERATORS_GROUP)) {
    operators_gid_ = g->gr_gid;
  } else if (options.operators_group && ::geteuid() == 0) {
    // The bus reads the group's gid from /etc/group when it loads the policy.
    gid_t gid = 61000;
    while (::getgrgid(gid)) ++gid;
    // A copy of the host's groups plus one line. The gid is the first unused one from 61000 up:
    // with 61000 and 61001 taken it is 61002.
    const fs::path groups = dir_ / "group";
    std::ofstream(groups) << read_file("/etc/group") << OPERATORS_GROUP << ":x:" << gid << ":\n";
    // The shell receives the group file as $0 and the original command line as "$@". The bind
    // mount is seen only inside the new mount namespace, and the host's file stays untouched.
    // unshare and sh both exec in place, so the pid is still that of the bus.
    argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                               "mount --bind \"$0\" /etc/group && exec \"$@\"", groups.string()});
    operators_gid_ = gid;
  }
  argv_ = std::move(argv);
  // On failure address_ stays empty, by which the destructor knows that the environment was not
  // changed.
  if (!spawn_bus()) {
    kill_bus();
    return;
  }
  address_ = "unix:path=" + socket_path().string();
  // Copied into a string, since the setenv that follows may invalidate the pointer.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_address_ = old;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

// Starts the bus with the command line of the first start; false (with the
// error set) when it did not come up listening.
bool PrivateBus::spawn_bus() {
  Pipe out;
  if (!out.open()) {
    error_ = "pipe failed";
    return false;
  }
  // The bus's own complaints (missing groups, fd limits) go to a file, not the test log.
  int bus_log = ::open((dir_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = spawn_in_own_group(argv_, current_environment(), out.w, bus_log);
  if (bus_log >= 0) ::close(bus_log);
  ::close(out.w);
  if (pid_ < 0) {
    ::close(out.r);
    error_ = "could not start dbus-daemon";
    return false;
  }
  // The address is printed once the socket listens.
  std::string line;
  // Each poll gets only the time left, so the 10 seconds bound the whole wait, however many pieces
  // the address comes in.
  struct pollfd p = {out.r, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c[256];
    ssize_t n = ::read(out.r, c, sizeof c);
    // End of file here means that the bus exited before it printed an address; this shows only
    // because the parent has closed its own write end.
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  ::close(out.r);
  if (line.find('\n') == std::string::npos) {
    error_ = "dbus-daemon did not print its address";
    return false;
  }
  return true;
}

// The address and the environment stay as they are, so new connections reach the new bus, while
// those to the old one are lost.
bool PrivateBus::restart_bus() {
  kill_bus();
  return spawn_bus();
}

// The bus is killed before its directory goes. The variable is unset only if this object had set
// it, and the error code keeps a failed removal from throwing.
PrivateBus::~PrivateBus() {
  kill_bus();
  if (saved_address_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_->c_str(), 1);
  else if (!address_.empty()) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void PrivateBus::kill_bus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call harmless: the reaped pid may by now belong to another process.
    pid_ = -1;
  }
}

Result<std::shared_ptr<bus::Connection>> PrivateBus::connect() const { return bus::Connection::open_address(address_); }

// ---------------------------------------------------------------- LineCollector

void LineCollector::add(std::string line) {
  {
    // The lock ends before the notification, so a woken waiter does not run into it.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void LineCollector::close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter about to sleep cannot miss it. Lines already collected stay
    // readable.
    closed_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> LineCollector::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Earlier lines count too, and each is tested once, however often the wait wakes. `pred` runs with
// the mutex held and must not call this collector. The timeout is stretched by patient(): 2 s
// become 6 s by default.
std::optional<std::string> LineCollector::wait_for(const std::function<bool(const std::string&)>& pred,
                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::size_t checked = 0;
  auto deadline = std::chrono::steady_clock::now() + patient(timeout);
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (pred(lines_[checked])) return lines_[checked];
    // Checked after the lines, so the last line before the end of the stream can still match.
    if (closed_) return std::nullopt;
    // If a line arrived just as the time ran out, the loop goes round once more to test it.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size()) return std::nullopt;
  }
}

std::optional<std::string> LineCollector::wait_for_text(const std::string& needle,
                                                        std::chrono::milliseconds timeout) const {
  return wait_for([&](const std::string& l) { return l.find(needle) != std::string::npos; }, timeout);
}

// Takes the timeout as given, without patient(); with 0 ms it just tells whether the stream has
// ended.
bool LineCollector::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

// ---------------------------------------------------------------- DaemonProcess

DaemonProcess::DaemonProcess(const PrivateBus& bus, DaemonOptions options) {
  if (options.binary.empty()) options.binary = built_program("maelo_daemon/maelo_daemon");
  auto env = current_environment();
  // The daemon reads only these; drop whatever the test runner carries.
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("MAELO_"); });
  set_var(env, "DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  set_var(env, "MAELO_LOG", options.maelo_log);
  set_var(env, "NO_COLOR", options.no_color);
  // Daemons of parallel tests never see each other's job records.
  if (options.runtime_directory.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "maelo-daemon-run.XXXXXX").string();
    if (::mkdtemp(tmpl.data())) own_runtime_dir_ = options.runtime_directory = tmpl;
  }
  set_var(env, "RUNTIME_DIRECTORY", options.runtime_directory.string());
  // Applied last, so a test can override the variables set above or pass a MAELO_ variable that
  // was dropped.
  for (auto& [k, v] : options.extra_env) set_var(env, k, v);
  Pipe out, err;
  if (!out.open() || !err.open()) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> argv{options.binary.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  pid_ = spawn_in_own_group(argv, env, out.w, err.w);
  ::close(out.w);
  ::close(err.w);
  // Closing the collectors lets waits on them return at once instead of sitting out their
  // timeouts.
  if (pid_ < 0) {
    ::close(out.r);
    ::close(err.r);
    error_ = "could not start " + options.binary.string();
    out_.close();
    err_.close();
    return;
  }
  // One thread for each stream: if they were read in turn, a full pipe on one could block the
  // daemon while the other was being read. The threads use this object until the destructor joins
  // them.
  out_reader_ = std::thread([fd = out.r, this] { read_lines(fd, out_); });
  err_reader_ = std::thread([fd = err.r, this] { read_lines(fd, err_); });
}

DaemonProcess::~DaemonProcess() {
  // With a status known the child is already reaped and its pid is no longer signalled. Otherwise
  // the whole group is killed, which takes in children that stayed in it.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The readers end once the write ends are closed, hence the kill before the joins.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  std::error_code ec;
  if (!own_runtime_dir_.empty()) fs::remove_all(own_runtime_dir_, ec);
}

// Readiness is judged by the daemon's name having an owner on the bus, whichever process that is.
// The timeout is not stretched by patient().
bool DaemonProcess::wait_ready(std::chrono::milliseconds timeout) const {
  auto conn = bus::Connection::open_system();
  if (!conn) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The announcements follow the name; once they are out the loop runs.
    auto owner = (*conn)->get_name_owner(DAEMON_NAME);
    if (owner) {
      std::this_thread::sleep_for(100ms);
      return true;
    }
    // A closed stderr is taken as the end of the daemon, so one that fails at start is reported
    // without waiting for the timeout.
    if (err_.wait_closed(0ms)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The status is kept because a child can be reaped only once. After a timeout nothing is stored
// and the wait can be repeated.
std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  status_ = wait_child(pid_, timeout);
  return status_;
}

// Goes to the daemon's pid alone, unlike the destructor's kill, which also covers its group.
void DaemonProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// ---------------------------------------------------------------- EventRecorder

EventRecorder::EventRecorder(const PrivateBus& bus) {
  auto conn = bus.connect();
  if (!conn) {
    error_ = conn.error().message;
    return;
  }
  conn_ = *conn;
  bus::SignalMatch m{.path = DAEMON_PATH, .interface = DAEMON_INTERFACE, .member = "Event"};
  auto reg = conn_->add_signal_match(m, [this](const bus::Message& msg) {
    // A signal without a readable string is still recorded, under a text that is no JSON, so it
    // counts towards the waits.
    auto s = msg.read_string();
    {
      std::lock_guard lock(mu_);
      events_.push_back({msg.sender(), s ? *s : std::string("<not one string>")});
    }
    cv_.notify_all();
  });
  if (!reg) {
    error_ = reg.error().message;
    return;
  }
  match_ = std::move(*reg);
}

// The match goes before its connection. conn_ is shared, so a copy obtained from connection()
// keeps the connection alive past this point.
EventRecorder::~EventRecorder() {
  match_.reset();
  // Ends the bus thread, so the handler cannot run on a half-destroyed recorder.
  conn_.reset();
}

std::vector<EventRecorder::Event> EventRecorder::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// On a timeout it returns the events that did arrive, so the caller has to check the size.
std::vector<EventRecorder::Event> EventRecorder::wait_for_count(std::size_t count,
                                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  return events_;
}

// With skip 2 and count 3 it waits for 5 events; if 6 have arrived by then, it returns 4. The
// result is shorter after a timeout or when a record does not read, which fails the test but does
// not stop the loop.
std::vector<EventRecorder::DaemonEventText> EventRecorder::wait_for_daemon_events(
    std::size_t skip, std::size_t count, std::chrono::milliseconds timeout) const {
  const auto raw = wait_for_count(skip + count, timeout);
  std::vector<DaemonEventText> out;
  for (std::size_t i = skip; i < raw.size(); ++i) {
    auto e = read_record<DaemonEvent>(raw[i].event_json);
    EXPECT_TRUE(e.has_value()) << raw[i].event_json;
    if (e) out.push_back({e->event_type, e->payload});
  }
  return out;
}

}  // namespace maelo::test
