// Caller-named paths: the rule sees the opened file's own path, and reading
// and deleting act on that file, whatever happens to the names meanwhile.
#include "platform/caller_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "daemon_fixtures.hpp"
#include "lease_holder.hpp"
#include "patience.hpp"
#include "root_only.hpp"
#include "stalled_fuse.hpp"

namespace maelo::platform {
namespace {

namespace fs = std::filesystem;
using maelo::test::read_file;
using maelo::test::TempDir;
using maelo::test::write_file;
const Caller& ROOT = maelo::test::ROOT_CALLER;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(CallerPath, TheRuleSeesTheOpenedFilesOwnPath) {
  MAELO_SKIP_UNLESS_ROOT("opens as the root caller, whose ids only root may take");
  TempDir tmp;
  const std::string root = tmp.path().string();
  write_file(tmp / "a/f.deb", "package");
  fs::create_symlink(tmp / "a/f.deb", tmp / "a/link.deb");
  fs::create_symlink(tmp / "a/missing.deb", tmp / "a/dangling.deb");
  fs::create_symlink(tmp / "a", tmp / "b");
  const PathRule anything = [](std::string_view) { return true; };
  const PathRule under_b = [&](std::string_view p) { return p.starts_with(root + "/b/"); };
  struct Case {
    const char* label;
    std::string path;
    PathRule rule;
    std::string opened;   // the path handed back, or the rejected one
    bool rejected;
    std::string error;    // the opening's error; empty when opened
  } cases[] = {
      {"regular file", root + "/a/f.deb", anything, root + "/a/f.deb", false, ""},
      {"dot-dot on the way", root + "/a/../a/./f.deb", anything, root + "/a/f.deb", false, ""},
      {"link on the way, resolved", root + "/b/f.deb", anything, root + "/a/f.deb", false, ""},
      {"link on the way, rule applied to its target", root + "/b/f.deb", under_b, root + "/a/f.deb", true, ""},
      {"directory named with a slash", root + "/a/", anything, root + "/a", false, ""},
      {"final link", root + "/a/link.deb", anything, "", false, "Too many levels of symbolic links (os error 40)"},
      {"final link through a linked directory", root + "/b/link.deb", anything, "", false,
       "Too many levels of symbolic links (os error 40)"},
      {"dangling final link", root + "/a/dangling.deb", anything, "", false,
       "Too many levels of symbolic links (os error 40)"},
      {"missing", root + "/a/none.deb", anything, "", false, "No such file or directory (os error 2)"},
      {"missing directory", root + "/none/f.deb", anything, "", false, "No such file or directory (os error 2)"},
      {"file as a directory", root + "/a/f.deb/x", anything, "", false, "Not a directory (os error 20)"},
      {"NUL", root + std::string("/a/f\0.deb", 9), anything, "", false, "path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto file = open_caller_path(c.path, c.rule, ROOT);
    if (file) {
      EXPECT_TRUE(c.error.empty() && !c.rejected);
      EXPECT_EQ(file->path, c.opened);
      EXPECT_TRUE(file->fd);
      continue;
    }
    EXPECT_EQ(file.error().rejected, c.rejected);
    EXPECT_EQ(file.error().message, c.error);
    EXPECT_EQ(file.error().path, c.opened);
  }
}

// What a change after the check does to reading and deleting through the
// checked file: "d/p.deb" holds "package" when it is opened.
TEST(CallerPath, ReadsAndDeletesOnlyTheFileThatWasChecked) {
  MAELO_SKIP_UNLESS_ROOT("opens as the root caller, whose ids only root may take");
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
    std::string remove_error;  // empty: deleted
    std::vector<std::string> gone;
    std::vector<std::pair<std::string, std::string>> left;  // files kept, with their contents
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, "", {"d/p.deb"}, {{"victim/p.deb", "secret"}}},
      {"directory swapped for a link to another",
       [](const fs::path& t) {
         fs::rename(t / "d", t / "d.old");
         fs::create_symlink(t / "victim", t / "d");
       },
       "", {"d.old/p.deb"}, {{"victim/p.deb", "secret"}}},
      {"name given to another file",
       [](const fs::path& t) {
         fs::rename(t / "d/p.deb", t / "d/p.old");
         write_file(t / "d/p.deb", "other");
       },
       "its name now names another file", {}, {{"d/p.deb", "other"}, {"d/p.old", "package"}, {"victim/p.deb", "secret"}}},
      {"name given to a link to the file",
       [](const fs::path& t) {
         fs::rename(t / "d/p.deb", t / "d/p.old");
         fs::create_symlink(t / "d/p.old", t / "d/p.deb");
       },
       "its name now names another file", {}, {{"d/p.deb", "package"}, {"d/p.old", "package"}}},
      {"name removed", [](const fs::path& t) { fs::remove(t / "d/p.deb"); }, "No such file or directory (os error 2)",
       {}, {{"victim/p.deb", "secret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    write_file(tmp / "d/p.deb", "package");
    write_file(tmp / "victim/p.deb", "secret", fs::perms(0600));
    fs::permissions(tmp / "victim", fs::perms(0700));
    auto file = open_caller_path((tmp / "d/p.deb").string(), [](std::string_view) { return true; }, ROOT);
    ASSERT_TRUE(file);
    c.change(tmp.path());
    auto reading = open_for_reading(*file);
    ASSERT_TRUE(reading) << reading.error().message;
    EXPECT_EQ(read_all(reading->get()), "package");
    auto removed = remove_checked(*file, ROOT);
    EXPECT_EQ(removed ? "" : removed.error().message, c.remove_error);
    for (const auto& rel : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / rel))) << rel;
    for (const auto& [rel, content] : c.left) EXPECT_EQ(read_file(tmp / rel), content) << rel;
  }
}

// A FIFO or a directory passes the opening, but is never opened for reading
// (a FIFO would block), nor is a directory deleted.
TEST(CallerPath, OnlyARegularFileIsOpenedForReading) {
  MAELO_SKIP_UNLESS_ROOT("opens as the root caller, whose ids only root may take");
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "f.deb").c_str(), 0644), 0);
  fs::create_directories(tmp / "d.deb");
  for (const char* name : {"f.deb", "d.deb"}) {
    SCOPED_TRACE(name);
    auto file = open_caller_path((tmp / name).string(), [](std::string_view) { return true; }, ROOT);
    ASSERT_TRUE(file);
    auto reading = open_for_reading(*file);
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().message, "not a regular file");
  }
  auto dir = open_caller_path((tmp / "d.deb").string(), [](std::string_view) { return true; }, ROOT);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(remove_checked(*dir, ROOT));
  EXPECT_TRUE(fs::is_directory(tmp / "d.deb"));
}

// The kernel decides with the caller's user and every one of its groups what
// opens, reads and goes; a magic link is refused whoever calls.
TEST(CallerPath, TheCallersUserAndGroupsDecide) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr gid_t TEAM = 64001;
  const Caller caller{65534, {65534, TEAM}};
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  auto made = [&](const std::string& rel, uid_t uid, gid_t gid, fs::perms mode) {
    const fs::path p = tmp / rel;
    if (!fs::exists(p)) write_file(p, "bytes of " + rel);
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    fs::permissions(p, mode);
  };
  made("open/team.iso", 0, TEAM, fs::perms(0640));
  made("open/root.iso", 0, 0, fs::perms(0600));
  made("open/mine.iso", 65534, 65534, fs::perms(0600));
  made("open/theirs.iso", 64000, 64000, fs::perms(0640));
  made("teams/t.iso", 0, 0, fs::perms(0644));
  made("teams", 0, TEAM, fs::perms(0750));
  made("closed/c.iso", 0, 0, fs::perms(0644));
  made("closed", 0, 0, fs::perms(0700));
  made("open", 0, 0, fs::perms(0755));
  const std::string root = tmp.path().string();
  const PathRule anything = [](std::string_view) { return true; };
  struct Case {
    std::string path;
    std::string open_error;  // empty: opened
    std::string read_error;  // empty: readable
  } cases[] = {
      {root + "/open/team.iso", "", ""},
      {root + "/open/mine.iso", "", ""},
      {root + "/open/root.iso", "", "Permission denied (os error 13)"},
      {root + "/open/theirs.iso", "", "Permission denied (os error 13)"},
      {root + "/teams/t.iso", "", ""},
      {root + "/closed/c.iso", "Permission denied (os error 13)", ""},
      {"/proc/self/root" + root + "/open/mine.iso", "Too many levels of symbolic links (os error 40)", ""},
      {"/proc/self/cwd/open/mine.iso", "Too many levels of symbolic links (os error 40)", ""},
      // Another process's: the caller may not even look there.
      {"/proc/" + std::to_string(::getpid()) + "/root" + root + "/open/mine.iso", "Permission denied (os error 13)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = open_caller_path(c.path, anything, caller);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message, c.open_error);
      continue;
    }
    ASSERT_TRUE(file) << file.error().message;
    auto reading = open_for_reading(*file);
    if (c.read_error.empty()) {
      ASSERT_TRUE(reading) << reading.error().message;
      EXPECT_EQ(read_all(reading->get()), "bytes of " + c.path.substr(root.size() + 1));
    } else {
      ASSERT_FALSE(reading);
      EXPECT_EQ(reading.error().message, c.read_error);
    }
  }
  // Root's folder keeps its files from the caller; the team's folder lets the team delete.
  auto root_owned = open_caller_path(root + "/open/root.iso", anything, caller);
  ASSERT_TRUE(root_owned);
  auto removed = remove_checked(*root_owned, caller);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(tmp / "open/root.iso"));
  fs::permissions(tmp / "teams", fs::perms(0770));
  auto team_owned = open_caller_path(root + "/teams/t.iso", anything, caller);
  ASSERT_TRUE(team_owned);
  EXPECT_TRUE(remove_checked(*team_owned, caller));
  EXPECT_FALSE(fs::exists(tmp / "teams/t.iso"));
}

// The helper's descriptors, read while it waits on a file system that never
// answers: its channel and what it has opened itself, nothing of the process
// it was forked from (here the test's own files, one of them a disk-like file
// opened exclusively for writing, as the Kelvo writer holds its target).
TEST(CallerPath, TheWaitingHelperHoldsNothingOfTheDaemons) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a FUSE file system and acts as another user";
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::create_directories(tmp / "stalled");
  fs::permissions(tmp / "stalled", fs::perms(0755));
  maelo::test::StalledFuse fuse(tmp / "stalled");
  if (!fuse.ok()) GTEST_SKIP() << "no FUSE here";
  write_file(tmp / "daemon.log", "");
  write_file(tmp / "disk", std::string(4096, '\0'));
  // Inherited by a fork whatever their flags: the helper never execs.
  UniqueFd log_fd(::open((tmp / "daemon.log").c_str(), O_WRONLY | O_APPEND));
  UniqueFd disk_fd(::open((tmp / "disk").c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
  ASSERT_TRUE(log_fd && disk_fd);

  const Caller caller{65534, {65534}};
  std::string opening_error;
  std::jthread opening([&] {
    auto file = open_caller_path((tmp / "stalled/image.iso").string(), [](std::string_view) { return true; }, caller);
    opening_error = file ? "opened" : file.error().message;
  });
  // However the test ends, the mount goes first, so the opening can return.
  struct EndsTheMount {
    maelo::test::StalledFuse& fuse;
    ~EndsTheMount() { fuse.end(); }
  } ends_the_mount{fuse};
  // The helper: this process's child once it has become the caller.
  pid_t helper = -1;
  std::vector<std::string> held;
  maelo::test::wait_until(
      [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          const std::string status = read_file(entry.path() / "status");
          if (status.find("\nPPid:\t" + std::to_string(::getpid()) + "\n") == std::string::npos) continue;
          if (status.find("\nUid:\t65534\t65534\t65534\t65534\n") == std::string::npos) continue;
          // Waiting in its lookup inside the mount: it has opened the folder on the way.
          held.clear();
          std::error_code ec;
          for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec))
            held.push_back(fd.path().filename().string() + " " + fs::read_symlink(fd.path(), ec).string());
          std::sort(held.begin(), held.end());
          if (held.size() >= 2 && held.back().ends_with("/stalled")) {
            helper = std::stoi(entry.path().filename());
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(20));
  ASSERT_GT(helper, 0) << "no helper waiting in the mount";
  ASSERT_EQ(held.size(), 2u) << ::testing::PrintToString(held);
  EXPECT_TRUE(held[0].starts_with("0 socket:[")) << held[0];
  EXPECT_EQ(held[1].substr(held[1].find(' ') + 1), (tmp / "stalled").string());
  fuse.end();
  opening.join();
  EXPECT_EQ(opening_error, "Transport endpoint is not connected (os error 107)");
}

// A lease another user holds on the file answers the opening for reading at
// once, with a refusal that says so, instead of holding it until the lease
// breaks (45 s, and its holder may take it again).
TEST(CallerPath, ALeasedFileIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: acts as other users";
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  write_file(tmp / "theirs.iso", "leased bytes", fs::perms(0644));
  ASSERT_EQ(::chown((tmp / "theirs.iso").c_str(), 64000, 64000), 0);
  maelo::test::LeaseHolder lease(tmp / "theirs.iso", 64000);
  ASSERT_TRUE(lease.held());
  auto file = open_caller_path((tmp / "theirs.iso").string(), [](std::string_view) { return true; },
                               Caller{65534, {65534}});
  ASSERT_TRUE(file) << file.error().message;
  auto reading = open_for_reading(*file);
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().message,
            "another process holds a lease on the file, so it cannot be read now (Resource temporarily unavailable "
            "(os error 11))");
}

}  // namespace
}  // namespace maelo::platform
