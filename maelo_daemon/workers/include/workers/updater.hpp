#pragma once
// The update hand-off job: checks the downloaded station package in the
// update drop directory and asks systemd to install it in a transient unit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/caller.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/thread_handle.hpp"

namespace maelo {

struct UpdaterPaths {
  // Where the station application drops the package; the file name is appended as is.
  std::string drop_dir = "/var/tmp/";
  // Root-only directory that holds the copies systemd installs, each under a
  // fresh name of its own, and beside the copy being checked the checks' own
  // temporary folder; nothing else is kept there.
  std::string staging_dir = "/var/lib/maelo/update";
  // Bare names are looked up on the search path.
  std::string systemd_run = "systemd-run";
  std::string dpkg_deb = "dpkg-deb";
  // Checks the copy's embedded signature against the installed keys' policies.
  std::string debsig_verify = "debsig-verify";
  // Empty: the system's policies (/etc/debsig/policies) and keyrings
  // (/usr/share/debsig/keyrings); otherwise a tree holding both in those places.
  std::string debsig_root;
  // Asked whether the install unit is still active when the daemon starts.
  std::string systemctl = "systemctl";
};

inline constexpr std::string_view UPDATE_PACKAGE_NAME = "zorvik-maelo-table";

struct UpdateWorker {
  // The package is opened, and deleted, with the caller's rights; without a caller it is refused.
  static ThreadHandle spawn(boost::asio::any_io_executor ex, DbusHandle dbus, StartAppUpdatePayload payload,
                            std::optional<Caller> caller, UpdaterPaths paths = {});

  static boost::asio::awaitable<Result<void>> run(DbusHandle dbus, std::string file_name, std::optional<Caller> caller,
                                                  UpdaterPaths paths, StopReceiver stop);

  // For a starting daemon: removes from the staging directory every copy
  // still being written, and every staged copy unless the install unit is
  // still active (queued or running) and may need its own. Never fails; what
  // it cannot remove it logs.
  static boost::asio::awaitable<void> clear_staging(UpdaterPaths paths);
};

// Why debsig-verify refused a package, from its exit status (empty for 0).
std::string signature_refusal(int exit_code);

// True when `resolved` (a canonical path) lies at or below `drop_dir`,
// compared component by component, and its extension is exactly "deb".
bool is_acceptable_update_path(std::string_view resolved, std::string_view drop_dir);

}  // namespace maelo
