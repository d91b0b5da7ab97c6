#pragma once
// Test harness around a private system bus.
//
// PrivateBus starts its own dbus-daemon with the policy that packaging/ ships
// plus a test-only allowance for the user running the tests, listening on a
// unix socket in a temporary directory, and points DBUS_SYSTEM_BUS_ADDRESS of
// the test process at it (so sd-bus, busctl, dbus-send and every child process
// started afterwards use it as the system bus). The daemon is killed and the
// variable restored when the object goes away.
//
// DaemonProcess runs the built maelo_daemon on that bus and collects its log
// lines; EventRecorder subscribes to the daemon's Event signal (start it before
// the daemon so the start-up announcements are seen).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "flash_client/bus.hpp"
#include "flash_client/result.hpp"

namespace maelo::test {

using namespace std::chrono_literals;

struct PrivateBusOptions {
  // The policy file to load; defaults to packaging's system policy of the repo.
  std::filesystem::path policy_file;
  // Give the test user the same rights as root (own the name, send, receive).
  // Off only for tests of the policy itself.
  bool allow_test_user = true;
  // The largest message the bus carries; unset: the bus's own default (32 MiB).
  std::optional<std::size_t> max_message_size;
  // Give the policy's operators' group ("maelo") a gid on this bus even where
  // the host has no such group: as root, a gid the host does not use, under
  // that name in the bus's own view of /etc/group (a mount namespace of its
  // own), so that another user can call the daemon as an operator.
  bool operators_group = false;
};

class PrivateBus {
 public:
  PrivateBus() : PrivateBus(PrivateBusOptions{}) {}
  explicit PrivateBus(PrivateBusOptions options);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the bus is up; otherwise why it is not (ASSERT on it).
  const std::string& start_error() const { return error_; }
  bool ok() const { return error_.empty(); }

  const std::string& address() const { return address_; }  // "unix:path=..."
  const std::filesystem::path& dir() const { return dir_; } // temporary directory (removed at the end)
  std::filesystem::path socket_path() const { return dir_ / "bus.sock"; }
  pid_t pid() const { return pid_; }

  // Kills the bus now (tests of a lost bus).
  void kill_bus();
  // Kills the bus and starts a new one at the same address, with the same
  // policy (tests of a bus that is replaced); false when it did not come up.
  bool restart_bus();

  // The gid of the operators' group ("maelo") as this bus's policy sees it;
  // nullopt when it has none.
  std::optional<gid_t> operators_gid() const { return operators_gid_; }

  // A new client connection to this bus.
  Result<std::shared_ptr<bus::Connection>> connect() const;

 private:
  bool spawn_bus();

  std::string error_;
  std::string address_;
  std::filesystem::path dir_;
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  std::optional<gid_t> operators_gid_;
  std::optional<std::string> saved_address_;
};

// Lines of a child's output, collected by a reader thread, waitable.
class LineCollector {
 public:
  void add(std::string line);
  void close();
  std::vector<std::string> lines() const;
  // Waits until some line satisfies `pred` (returns it) or the timeout passes / the stream ended.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout) const;
  // Waits until some line contains `needle`.
  std::optional<std::string> wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits until the stream has ended (the writer closed it).
  bool wait_closed(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

struct DaemonOptions {
  std::filesystem::path binary;              // defaults to the built maelo_daemon
  std::optional<std::string> maelo_log;      // MAELO_LOG value; nullopt: unset
  std::optional<std::string> no_color = "1"; // NO_COLOR value; nullopt: unset
  // Extra environment for tests of other programs started the same way; the
  // daemon's own tests leave it empty.
  std::map<std::string, std::string> extra_env;
  std::vector<std::string> args;
  // RUNTIME_DIRECTORY, where the daemon records its jobs' process groups;
  // empty: a fresh directory of its own, removed with it.
  std::filesystem::path runtime_directory;
};

// The built daemon as a child process. Its environment is minimal: PATH, the
// bus address, and MAELO_LOG / NO_COLOR as given.
class DaemonProcess {
 public:
  explicit DaemonProcess(const PrivateBus& bus, DaemonOptions options = {});
  ~DaemonProcess();  // kills it (SIGKILL) if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::string& start_error() const { return error_; }
  pid_t pid() const { return pid_; }
  const LineCollector& out() const { return out_; }
  const LineCollector& err() const { return err_; }

  // Waits until the log shows the daemon serving (the command loop started).
  bool wait_ready(std::chrono::milliseconds timeout = 60s) const;
  // Waits for the exit; returns the exit code, or 128+signal, or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig) const;

 private:
  std::string error_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path own_runtime_dir_;
  LineCollector out_, err_;
  std::thread out_reader_, err_reader_;
};

// Records every Event signal of the daemon's interface (any sender) with its sender.
class EventRecorder {
 public:
  struct Event {
    std::string sender;
    std::string event_json;
  };
  explicit EventRecorder(const PrivateBus& bus);
  ~EventRecorder();
  const std::string& start_error() const { return error_; }

  std::vector<Event> events() const;
  // Waits until at least `count` events have arrived; returns them all.
  std::vector<Event> wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const;

  // The daemon's events after the first `skip`, each read as its DaemonEvent
  // record (a text that does not read fails the test); waits until `count`
  // of them have arrived.
  struct DaemonEventText {
    std::string type;
    std::string payload;
    bool operator==(const DaemonEventText&) const = default;
  };
  std::vector<DaemonEventText> wait_for_daemon_events(std::size_t skip, std::size_t count,
                                                      std::chrono::milliseconds timeout) const;
  std::shared_ptr<bus::Connection> connection() const { return conn_; }

 private:
  std::string error_;
  std::shared_ptr<bus::Connection> conn_;
  bus::Registration match_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

inline void PrintTo(const EventRecorder::DaemonEventText& e, std::ostream* os) { *os << e.type << " " << e.payload; }

// Starts argv with stdin on /dev/null and stdout/stderr on the given
// descriptors (-1: inherit), in a process group of its own, with no signal
// blocked or ignored; -1 when it could not start.
pid_t spawn_in_own_group(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                         int err_fd);

// Path of a program built in this tree ("maelo_daemon/maelo_daemon").
std::filesystem::path built_program(const std::string& relative);

}  // namespace maelo::test
