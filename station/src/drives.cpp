/*
 * Finds the removable disks of the machine by running an external listing program and turning its
 * JSON into RemovableDrive records, which can then be written out as JSON for the UI. Listing goes
 * through a child process whose output is read to the end before its exit status is collected;
 * only a normal exit with code 0 lets the output be parsed. Each device must then pass the disk
 * filter and the conversion, and one that fails either is dropped without failing the whole list.
 */
#include "drives.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "flash_client/text.hpp"

extern char** environ;

namespace station {
namespace {

// `status` is the raw waitpid value, so it has to be taken apart with WIFEXITED and WEXITSTATUS
// before it is compared with an exit code.
struct Captured {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the program with empty standard input and both outputs captured whole,
// read together so a child that fills one pipe never stalls.
maelo::Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return maelo::fail(maelo::text::os_error_message(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return maelo::fail(maelo::text::os_error_message(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates made by dup2 do not carry close-on-exec, while the original pipe ends do. The
  // child program therefore keeps descriptors 1 and 2 but no stray copy of either pipe.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals would otherwise survive the exec; the child starts with
  // nothing blocked and default handling instead.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new process group, so signals sent to the caller's
  // group, such as Ctrl-C in a terminal, do not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  // The array borrows the characters of `program` and `args`, which must stay unchanged until the
  // spawn returns. The casts only satisfy the C signature.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The spawn call returns its error number directly, so `rc` is reported below and not errno.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return maelo::fail(maelo::text::os_error_message(rc));
  }

  Captured c;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&c.out, &c.err};
  int open_count = 2;
  char buf[65536];
  // Runs until both pipes report end of file. That happens only when no write end is left open,
  // which is why the parent closed its own copies right after the spawn.
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data makes the read return
      // 0, which closes that side below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop while the
        // other is still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  pid_t w;
  // Waiting comes after the pipes are drained; a child blocked on a full pipe would never exit.
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return maelo::fail(maelo::text::os_error_message(errno));
  c.status = status;
  return c;
}

// A missing member and one without a string value both give null, so callers need a single check.
const std::string* string_member(const maelo::json::Value& v, std::string_view name) {
  const auto* m = v.find(name);
  return m ? m->as_string() : nullptr;
}

}  // namespace

// Either sign is enough for a whole disk: with type "disk", rm false and tran "usb" the answer is
// still true, since USB disks may report themselves as fixed.
bool is_removable_disk(const maelo::json::Value& disk) {
  const auto* type = string_member(disk, "type");
  if (type == nullptr || *type != "disk") return false;
  const auto* rm = disk.find("rm");
  if (rm && rm->as_bool() && *rm->as_bool()) return true;
  const auto* tran = string_member(disk, "tran");
  return tran != nullptr && *tran == "usb";
}

// Path and name are required; the other members are optional and leave the field's default in
// place when absent or of another type.
std::optional<RemovableDrive> to_removable_drive(const maelo::json::Value& disk) {
  const auto* path = string_member(disk, "path");
  const auto* name = string_member(disk, "name");
  if (path == nullptr || name == nullptr) return std::nullopt;
  RemovableDrive d;
  d.path = *path;
  d.name = *name;
  if (const auto* model = string_member(disk, "model")) d.model = std::string(maelo::text::trim_unicode_space(*model));
  if (const auto* size = disk.find("size"); size && size->as_u64()) d.size_bytes = *size->as_u64();
  if (const auto* rm = disk.find("rm"); rm && rm->as_bool()) d.removable = *rm->as_bool();
  if (const auto* tran = string_member(disk, "tran")) d.transport = *tran;
  return d;
}

maelo::Result<std::vector<RemovableDrive>> list_removable_drives(const std::string& program) {
  // Asks for JSON, sizes in bytes and no partitions or other dependents. The columns come back
  // under lower-case keys, the ones looked up above.
  auto run = run_captured(program, {"-J", "-b", "-d", "-o", "NAME,PATH,SIZE,MODEL,RM,TRAN,TYPE"});
  if (!run) return maelo::fail(fmt::format("Failed to run lsblk: {}", run.error().message));
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
    return maelo::fail(fmt::format("lsblk failed: {}", maelo::text::utf8_lossy(run->err)));
  auto doc = maelo::json::parse(maelo::text::utf8_lossy(run->out));
  if (!doc) return maelo::fail(fmt::format("Failed to parse lsblk output: {}", doc.error().message));
  std::vector<RemovableDrive> drives;
  const auto* devices = doc->find("blockdevices");
  // A document without a device array counts as no drives, not as an error.
  if (devices == nullptr || !devices->is_array()) return drives;
  for (const auto& disk : *devices->as_array()) {
    if (!is_removable_disk(disk)) continue;
    if (auto d = to_removable_drive(disk)) drives.push_back(std::move(*d));
  }
  return drives;
}

// No drives give "[]". An absent model or transport is written as null, so every object has the
// same five keys.
std::string to_ui_json(const std::vector<RemovableDrive>& drives) {
  std::string out = "[";
  auto opt = [&](const std::optional<std::string>& s) {
    if (s)
      maelo::json::append_string(out, *s);
    else
      out += "null";
  };
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const auto& d = drives[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    maelo::json::append_string(out, d.path);
    out += ",\"name\":";
    maelo::json::append_string(out, d.name);
    out += ",\"model\":";
    opt(d.model);
    out += fmt::format(",\"size_bytes\":{},\"removable\":{},\"transport\":", d.size_bytes, d.removable);
    opt(d.transport);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace station
