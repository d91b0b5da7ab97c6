#include "workers/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>

#include "flash_client/files.hpp"
#include "flash_client/text.hpp"
#include "platform/caller_path.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace maelo {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view TARGET = "maelo_daemon::workers::updater";
constexpr std::string_view UNIT_NAME = "maelo-update";
// debsig-verify reads two small files and runs gpg once; a hung one must not hold the job.
constexpr auto SIGNATURE_TIME_LIMIT = std::chrono::seconds(60);

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string rejected(const std::string& resolved, std::string_view why) {
  return fmt::format("Path rejected: {}: {}", text::quoted(resolved), why);
}

constexpr std::string_view STAGED_PREFIX = "update-";
constexpr std::string_view STAGED_SUFFIX = ".deb";
constexpr std::string_view PARTIAL_SUFFIX = ".partial";
// The checks' own temporary folder beside the copy (debsig-verify's working
// copy of the members, dpkg-deb's control files): root writes nothing of a
// package anywhere else, and a starting daemon finds what a killed one left.
constexpr std::string_view WORK_SUFFIX = ".tmp";
// A station package is tens of MiB; anything far bigger is no update.
constexpr off_t MAX_PACKAGE_BYTES = off_t(1) << 30;
// Share of the staging file system a hand-off never takes: it is the file
// system of /var/lib, which the station needs to go on working.
constexpr unsigned KEPT_FREE_PERCENT = 5;
// systemctl answers from the service manager's memory; a hung one must not hold the start.
constexpr auto UNIT_STATE_TIME_LIMIT = std::chrono::seconds(10);

// The staging directory, made when missing, root's own and closed to everyone else.
Result<UniqueFd> open_staging_dir(const std::string& staging_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(staging_dir).parent_path(), ignored);
  if (::mkdir(staging_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("Failed to create {}: {}", staging_dir, text::os_error(errno)));
  UniqueFd dir(::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(fmt::format("Failed to open {}: {}", staging_dir, text::os_error(errno)));
  struct stat dst {};
  if (::fstat(dir.get(), &dst) != 0 || dst.st_uid != ::geteuid())
    return fail(fmt::format("Failed to open {}: not owned by the daemon", staging_dir));
  if ((dst.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return fail(fmt::format("Failed to restrict {}: {}", staging_dir, text::os_error(errno)));
  return dir;
}

std::string staged_path(const std::string& staging_dir, const std::string& name) {
  std::string staged = staging_dir;
  if (staged.empty() || staged.back() != '/') staged += '/';
  return staged + name;
}

// A name no earlier hand-off used: the copy handed to systemd-run is never
// replaced by a later one's, whatever name the later package had.
Result<std::string> fresh_staged_name() {
  std::array<unsigned char, 12> random{};
  for (std::size_t got = 0; got < random.size();) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("Failed to copy the package: {}", text::os_error(errno)));
    got += static_cast<std::size_t>(n);
  }
  std::string name(STAGED_PREFIX);
  for (unsigned char b : random) name += fmt::format("{:02x}", b);
  return name + std::string(STAGED_SUFFIX);
}

// Refuses, before a byte is written, a package that is no update by its size
// or whose copy and signature check would fill the staging file system: the
// size is the opened file's own, which a sparse file cannot understate.
Result<void> check_room(const struct stat& st, int staging_fd, const std::string& staging_dir) {
  if (st.st_size > MAX_PACKAGE_BYTES)
    return fail(fmt::format("Failed to copy the package: {}: it holds {} bytes, an update at most {} (1 GiB)",
                            text::os_error(EFBIG), st.st_size, MAX_PACKAGE_BYTES));
  struct statvfs vfs {};
  if (::fstatvfs(staging_fd, &vfs) != 0)
    return fail(fmt::format("Failed to copy the package: {}: {}", staging_dir, text::os_error(errno)));
  // What an unprivileged writer may still use: root's reserved blocks are
  // never counted as room.
  const auto unit = static_cast<unsigned long long>(vfs.f_frsize);
  const unsigned long long free_bytes = vfs.f_bavail * unit;
  const unsigned long long kept = vfs.f_blocks * unit / 100 * KEPT_FREE_PERCENT;
  // The copy, and debsig-verify's working copy of its members beside it.
  const unsigned long long needed = 2 * static_cast<unsigned long long>(st.st_size);
  if (free_bytes < kept || free_bytes - kept < needed)
    return fail(fmt::format("Failed to copy the package: {}: its copy and signature check need {} bytes on {}, "
                            "which has {} free and keeps {} ({}% of it) free",
                            text::os_error(ENOSPC), needed, staging_dir, free_bytes, kept, KEPT_FREE_PERCENT));
  return {};
}

struct StagedPackage {
  std::string copy;  // the checked copy's path, the one handed to systemd-run
  std::string work;  // the checks' temporary folder, removed after them
};

// Copies the checked package, as the caller could read it, out of the
// world-writable drop directory into the root-only staging directory under a
// fresh name, so the file systemd installs is the one that was checked and no
// other user, and no later hand-off, can swap or change it afterwards.
Result<StagedPackage> stage_package(const platform::CheckedFile& package, const std::string& staging_dir) {
  const std::string& resolved = package.path;
  auto src = platform::open_for_reading(package);
  if (!src) return fail(rejected(resolved, src.error().message));
  struct stat st {};
  if (::fstat(src->get(), &st) != 0) return fail(rejected(resolved, text::os_error(errno)));
  if (!S_ISREG(st.st_mode)) return fail(rejected(resolved, "not a regular file"));
  if (st.st_nlink != 1) return fail(rejected(resolved, "the file has more than one link"));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(rejected(resolved, "the file is writable by group or others"));

  auto dir = open_staging_dir(staging_dir);
  if (!dir) return std::unexpected(dir.error());
  if (auto room = check_room(st, dir->get(), staging_dir); !room) return std::unexpected(room.error());
  auto name = fresh_staged_name();
  if (!name) return std::unexpected(name.error());
  const std::string partial = *name + std::string(PARTIAL_SUFFIX);
  UniqueFd out(::openat(dir->get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(fmt::format("Failed to copy the package: {}", text::os_error(errno)));
  auto copy_failed = [&](int err, std::string_view why = {}) {
    ::unlinkat(dir->get(), partial.c_str(), 0);
    return fail(fmt::format("Failed to copy the package: {}{}{}", text::os_error(err), why.empty() ? "" : ": ", why));
  };
  std::vector<char> buf(1 << 20);
  // The room was found for the size the file had; its owner may still append.
  off_t copied = 0;
  for (;;) {
    ssize_t n = ::read(src->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return copy_failed(errno);
    if (n == 0) break;
    if ((copied += n) > st.st_size) return copy_failed(EFBIG, fmt::format("it grew past its {} bytes", st.st_size));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return copy_failed(w < 0 ? errno : EIO);
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return copy_failed(errno);
  // Complete and on disk before its final name appears; never over another file.
  if (::renameat2(dir->get(), partial.c_str(), dir->get(), name->c_str(), RENAME_NOREPLACE) != 0)
    return copy_failed(errno);
  const std::string work = name->substr(0, name->size() - STAGED_SUFFIX.size()) + std::string(WORK_SUFFIX);
  if (::mkdirat(dir->get(), work.c_str(), 0700) != 0) {
    const int err = errno;
    ::unlinkat(dir->get(), name->c_str(), 0);
    return fail(fmt::format("Failed to copy the package: {}", text::os_error(err)));
  }
  return StagedPackage{staged_path(staging_dir, *name), staged_path(staging_dir, work)};
}

// The names of the files in the staging directory, and of the checks' folders.
std::vector<std::string> staged_files(const std::string& staging_dir) {
  std::vector<std::string> names;
  UniqueFd dir(::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno != ENOENT) log::warn(TARGET, "Failed to open {}: {}", staging_dir, text::os_error(errno));
    return names;
  }
  DIR* d = ::fdopendir(dir.get());
  if (!d) {
    log::warn(TARGET, "Failed to list {}: {}", staging_dir, text::os_error(errno));
    return names;
  }
  dir.release();
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && (e->d_type != DT_DIR || name.ends_with(WORK_SUFFIX))) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The checks' folder and what they left in it; only root's tools wrote there.
void remove_work_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) log::warn(TARGET, "Failed to remove {}: {}", text::quoted(path), text::os_error(ec.value()));
}

// Removes the staging directory's files (and the checks' folders) for which
// `drop` holds; logs each copy removed, and each entry it could not remove.
void remove_staged_if(const std::string& staging_dir, const std::function<bool(std::string_view name)>& drop) {
  for (const auto& name : staged_files(staging_dir)) {
    if (!drop(name)) continue;
    const std::string path = staged_path(staging_dir, name);
    if (name.ends_with(WORK_SUFFIX)) {
      remove_work_dir(path);
      continue;
    }
    if (::unlink(path.c_str()) == 0) log::info(TARGET, "Removed the staged copy {}", text::quoted(path));
    else if (errno != ENOENT) log::warn(TARGET, "Failed to remove {}: {}", text::quoted(path), text::os_error(errno));
  }
}

// True when the install unit is gone or done; anything else (or no answer)
// may still be an install that reads its copy.
asio::awaitable<bool> install_unit_done(const UpdaterPaths& paths) {
  auto ex = co_await asio::this_coro::executor;
  platform::ProcessOptions options;
  options.argv = {paths.systemctl, "is-active", fmt::format("{}.service", UNIT_NAME)};
  options.search_path = paths.systemctl.find('/') == std::string::npos;
  options.capture_limit = 4096;
  auto [never_sent, stop] = make_stop_channel(ex);
  auto ran = co_await platform::run_until_stopped(ex, std::move(options), stop, UNIT_STATE_TIME_LIMIT);
  std::string state = ran && ran->end == platform::RunEnd::exited ? std::string(text::trim(ran->output.stdout_data)) : "";
  const bool done = state == "inactive" || state == "failed";
  if (!done)
    log::info(TARGET, "The install unit is {}: staged copies are kept",
              state.empty() ? "in an unknown state" : state);
  co_return done;
}

// The copy in the root-only staging directory: no other user can reach it.
void remove_path(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());  // best effort
}

// The package in the drop directory is deleted with the caller's rights, and
// only while its name there still names the file that was checked: another
// user may have renamed the directories on the way, or put another file under
// that name, meanwhile.
void remove_package(const platform::CheckedFile& package, const std::string& package_path, const Caller& caller) {
  if (auto removed = platform::remove_checked(package, caller); !removed)
    log::warn(TARGET, "Package {} left in place: {}", text::quoted(package_path), removed.error().message);
}

// The refusal's text when the staged copy's signature does not verify; empty
// when it does. A stop kills the verifier and sets `stopped`.
asio::awaitable<std::string> check_signature(const UpdaterPaths& paths, const StagedPackage& staged,
                                             StopReceiver& stop, bool& stopped) {
  auto ex = co_await asio::this_coro::executor;
  platform::ProcessOptions options;
  options.argv = {paths.debsig_verify};
  if (!paths.debsig_root.empty()) options.argv.insert(options.argv.end(), {"--root", paths.debsig_root});
  options.argv.push_back(staged.copy);
  options.env_set["TMPDIR"] = staged.work;
  options.search_path = paths.debsig_verify.find('/') == std::string::npos;
  options.capture_limit = 64 * 1024;
  auto ran = co_await platform::run_until_stopped(ex, std::move(options), stop, SIGNATURE_TIME_LIMIT);
  if (!ran) co_return fmt::format("Signature check failed: debsig-verify could not run: {}", ran.error().message);
  stopped = ran->end == platform::RunEnd::stopped;
  const bool timed_out = ran->end == platform::RunEnd::timed_out;
  const auto& output = ran->output;
  if (output.status.success() && !stopped && !timed_out) co_return std::string();

  std::string why = timed_out ? fmt::format("debsig-verify took longer than {} s", SIGNATURE_TIME_LIMIT.count())
                    : output.status.code ? signature_refusal(*output.status.code)
                                         : fmt::format("debsig-verify ended ({})", platform::describe(output.status));
  std::string said = text::utf8_lossy(text::trim(output.stdout_data + output.stderr_data));
  co_return said.empty() ? fmt::format("Signature check failed: {}", why)
                         : fmt::format("Signature check failed: {}\n{}", why, said);
}

// Watches the stop channel while systemd-run runs. A stop deletes the package
// before systemd-run is killed, so a unit it may already have queued finds no
// file to install. Completes only after a stop was handled, never by itself.
asio::awaitable<void> cancel_on_stop(StopReceiver& stop, platform::Child& child,
                                     const platform::CheckedFile& package, const std::string& package_path,
                                     const Caller& caller, const std::string& staged, bool& stopped) {
  if (co_await stop.stop_requested()) {
    stopped = true;
    log::warn(TARGET, "Update cancelled before systemd handoff");
    co_await run_blocking([&] {
      remove_package(package, package_path, caller);
      remove_path(staged);
    });
    child.kill_group();
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Both files go and the UI hears why: the package in the drop directory is
// not left for another try, and nothing of it stays for root to install.
asio::awaitable<Result<void>> hand_off_failed(const DbusHandle& dbus, const platform::CheckedFile& package,
                                              const std::string& package_path, const Caller& caller,
                                              const std::string& staged, const std::string& stderr_text) {
  log::error(TARGET, "Failed to hand off update to systemd: {}", stderr_text);
  co_await run_blocking([&] {
    remove_package(package, package_path, caller);
    remove_path(staged);
  });
  const ErrorResponse error{"updater", "Failed to hand off update to systemd", std::nullopt, stderr_text};
  co_return co_await dbus.emit_error(error);
}

}  // namespace

std::string signature_refusal(int exit_code) {
  switch (exit_code) {
    case 0: return {};
    case 10: return "the package is not signed";
    case 11: return "the package is signed by a key this station does not trust (no policy is installed for it)";
    case 12: return "no installed policy accepts the package's signature";
    case 13: return "the package was altered after it was signed, or its signature is invalid";
    case 14: return "debsig-verify failed (internal error)";
    default: return fmt::format("debsig-verify failed (exit status: {})", exit_code);
  }
}

bool is_acceptable_update_path(std::string_view resolved, std::string_view drop_dir) {
  if (resolved.empty() || resolved.front() != '/') return false;
  auto base = components(drop_dir);
  auto parts = components(resolved);
  if (parts.size() < base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (parts[i] != base[i]) return false;
  return text::has_extension(resolved, "deb");
}

namespace {

constexpr std::string_view CANCELLED = "Update cancelled";

// Why a package whose signature held is not the station's, from the name
// dpkg-deb reads in it (unpacking its control files into the checks' own
// folder); nothing when it is the station's.
asio::awaitable<std::optional<std::string>> foreign_package(const UpdaterPaths& paths, const StagedPackage& staged) {
  auto ex = co_await asio::this_coro::executor;
  platform::ProcessOptions field;
  field.argv = {paths.dpkg_deb, "--field", staged.copy, "Package"};
  field.search_path = paths.dpkg_deb.find('/') == std::string::npos;
  field.env_set["TMPDIR"] = staged.work;
  field.stdout_mode = platform::StreamMode::capture;
  field.stderr_mode = platform::StreamMode::capture;
  field.capture_limit = 64 * 1024;
  auto fields = co_await platform::run(ex, std::move(field));
  if (!fields) co_return fields.error().message;
  if (!fields->status.success()) co_return fmt::format("not a Debian package ({})", platform::describe(fields->status));
  const auto name = text::trim(fields->stdout_data);
  if (name != UPDATE_PACKAGE_NAME)
    co_return fmt::format("the package is {}, not {}", text::quoted(name), UPDATE_PACKAGE_NAME);
  co_return std::nullopt;
}

// One hand-off; `reported` is set once an "error_event" of its own went out.
asio::awaitable<Result<void>> hand_off(const DbusHandle& dbus, const std::string& file_name,
                                       const std::optional<Caller>& caller, const UpdaterPaths& paths,
                                       StopReceiver& stop, bool& reported) {
  auto ex = co_await asio::this_coro::executor;
  // Plain concatenation: a name starting with "/" must not replace the directory.
  const std::string package_path = paths.drop_dir + file_name;
  log::info(TARGET, "Installing deb file: {}", text::quoted(package_path));

  if (!caller) co_return fail(rejected(package_path, "the caller's credentials could not be read"));
  // Opened first, with the caller's rights, and the rule looks at the opened
  // file's own path; the descriptors are kept, so the file staged, and the
  // one a failed hand-off deletes, is the file that passed it.
  auto checked = co_await run_blocking([&] {
    return platform::open_caller_path(
        package_path, [&](std::string_view resolved) { return is_acceptable_update_path(resolved, paths.drop_dir); },
        *caller);
  });
  if (!checked && checked.error().rejected) co_return fail("Path rejected: " + text::quoted(checked.error().path));
  if (!checked) co_return fail("Failed to canonicalize: " + checked.error().message);
  const std::string& resolved = checked->path;

  auto staged = co_await run_blocking([&] { return stage_package(*checked, paths.staging_dir); });
  if (!staged) co_return std::unexpected(staged.error());

  // Only a package signed by the key this station trusts reaches root's apt,
  // and nothing as root reads inside one before its signature held.
  bool stopped = false;
  std::string refusal = co_await check_signature(paths, *staged, stop, stopped);
  std::optional<std::string> not_ours;
  if (refusal.empty() && !stopped) not_ours = co_await foreign_package(paths, *staged);
  co_await run_blocking([&] { remove_work_dir(staged->work); });
  if (stopped) {
    log::warn(TARGET, "Update cancelled before systemd handoff");
    co_await run_blocking([&] { remove_path(staged->copy); });
    co_return fail(std::string(CANCELLED));
  }
  if (!refusal.empty()) {
    reported = true;
    co_return co_await hand_off_failed(dbus, *checked, package_path, *caller, staged->copy, event_text_tail(refusal));
  }
  if (not_ours) {
    co_await run_blocking([&] { remove_path(staged->copy); });
    co_return fail(rejected(resolved, *not_ours));
  }

  platform::ProcessOptions options;
  // --collect: a failed install must not leave the unit loaded and block the next update.
  // --allow-downgrades: an older package is a rollback, which apt would otherwise refuse.
  options.argv = {paths.systemd_run,
                  "--no-block",
                  fmt::format("--unit={}", UNIT_NAME),
                  "--collect",
                  "apt",
                  "install",
                  "-y",
                  "--allow-downgrades",
                  staged->copy};
  options.search_path = paths.systemd_run.find('/') == std::string::npos;
  options.inherit_stdin = true;
  options.stdout_mode = platform::StreamMode::inherit;
  options.stderr_mode = platform::StreamMode::capture;

  auto child = platform::Child::spawn(ex, std::move(options));
  if (!child) {
    // The package stays for another try; the UI hears why systemd got nothing.
    co_await run_blocking([&] { remove_path(staged->copy); });
    reported = true;
    const ErrorResponse error{"updater", "Failed to hand off update to systemd", std::nullopt, child.error().message};
    if (auto sent = co_await dbus.emit_error(error); !sent)
      log::warn(TARGET, "Failed to report the failed hand-off: {}", sent.error().message);
    co_return std::unexpected(child.error());
  }
  // The exit wins unless a stop came first; the watcher has then already
  // killed the child, and the exit that follows is its reaping.
  auto exited = child->wait();
  auto cancelled = cancel_on_stop(stop, *child, *checked, package_path, *caller, staged->copy, stopped);
  auto either = std::move(exited) || std::move(cancelled);
  auto which = co_await std::move(either);
  if (stopped) co_return fail(std::string(CANCELLED));

  const auto& output = std::get<0>(which);
  if (output.status.success()) {
    // systemd took the unit's name, so no earlier install is still queued or
    // running: no copy but this one can still be needed.
    const std::string own = staged->copy.substr(staged->copy.rfind('/') + 1);
    co_await run_blocking(
        [&] { remove_staged_if(paths.staging_dir, [&](std::string_view name) { return name != own; }); });
    log::info(TARGET, "Update handed off to systemd \u2014 daemon restarting on completion");
    log::info(TARGET, "Monitor progress with: journalctl -u {}.service", UNIT_NAME);
    co_return Result<void>{};
  }

  std::string stderr_text = text::is_valid_utf8(output.stderr_data) ? event_text_tail(output.stderr_data) : std::string();
  reported = true;
  co_return co_await hand_off_failed(dbus, *checked, package_path, *caller, staged->copy, stderr_text);
}

}  // namespace

asio::awaitable<Result<void>> UpdateWorker::run(DbusHandle dbus, std::string file_name,
                                                std::optional<Caller> caller, UpdaterPaths paths, StopReceiver stop) {
  bool reported = false;
  auto done = co_await hand_off(dbus, file_name, caller, paths, stop, reported);
  // Whatever ended the hand-off, the UI that asked for it waits for an answer;
  // only a stop comes from the daemon itself, which is going away.
  if (done || reported || done.error().message == CANCELLED) co_return done;
  const ErrorResponse error{"updater", text::utf8_lossy(done.error().message), std::nullopt, std::nullopt};
  if (auto sent = co_await dbus.emit_error(error); !sent)
    log::warn(TARGET, "Failed to report the failed hand-off: {}", sent.error().message);
  co_return done;
}

asio::awaitable<void> UpdateWorker::clear_staging(UpdaterPaths paths) {
  const auto names = co_await run_blocking([&] { return staged_files(paths.staging_dir); });
  // Copies still being written, and the checks' folders, were never handed to
  // anyone: only a staged copy may be the one an install reads.
  const auto only_staging = [](std::string_view name) {
    return name.ends_with(PARTIAL_SUFFIX) || name.ends_with(WORK_SUFFIX);
  };
  const bool any_staged = std::any_of(names.begin(), names.end(),
                                      [&](const std::string& name) { return !only_staging(name); });
  bool unit_done = true;
  if (any_staged) unit_done = co_await install_unit_done(paths);
  co_await run_blocking([&] {
    remove_staged_if(paths.staging_dir, [&](std::string_view name) { return unit_done || only_staging(name); });
  });
}

ThreadHandle UpdateWorker::spawn(asio::any_io_executor ex, DbusHandle dbus, StartAppUpdatePayload payload,
                                 std::optional<Caller> caller, UpdaterPaths paths) {
  return spawn_worker(ex, WorkerNames{TARGET, "Updater"},
                      [dbus = std::move(dbus), file_name = std::move(payload.file_name), caller = std::move(caller),
                       paths = std::move(paths)](StopReceiver stop) -> asio::awaitable<Result<void>> {
                        return run(dbus, file_name, caller, paths, std::move(stop));
                      });
}

}  // namespace maelo
