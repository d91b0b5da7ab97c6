// The Kelvo image writer through the jobs' test daemon on a private system bus.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/jobs/bus_station.hpp"
#include "lease_holder.hpp"
#include "patience.hpp"
#include "root_only.hpp"
#include "stalled_fuse.hpp"

namespace maelo::testing::bus_station {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::size_t MiB = 1024 * 1024;

struct KelvoStation : Station {
  std::string image;
  KelvoStation() {
    std::mt19937 gen(42);
    image.resize(3 * MiB + 11);
    for (auto& c : image) c = static_cast<char>(gen());
    write_file(root / "home/op/.cache/maelo/kelvo-release-42.iso", image);
    write_file(root / "dev/sdz", std::string(8 * MiB, '\xAA'));
  }
  std::string start_payload(const std::string& device = "/dev/sdz") const {
    return to_json(StartKelvoFlashPayload{(root / "home/op/.cache/maelo/kelvo-release-42.iso").string(), device});
  }
  bool drive_untouched() const { return read_file(root / "dev/sdz") == std::string(8 * MiB, '\xAA'); }
};

TEST(KelvoFlasherBus, WritesTheImageAndAnnouncesTheEnd) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the image with the caller's ids, which only root may take");
  KelvoStation s;
  write_file(s.root / "bin/mounts", "/dev/sdz1 /media/op/KELVO vfat rw 0 0\n");
  s.start();
  s.command("kelvo_flasher_start", s.start_payload("/dev/sdz1"));
  EXPECT_THAT(s.wait_events(1), ElementsAre(Ev{"error_event", R"({"worker":"kelvo_flasher","message":)"
                                                               R"("Device path rejected: /dev/sdz1","action":null,"stderr":null})"}));
  // The refused job reports before its task has ended: a start before that is "already running".
  ASSERT_TRUE(s.logged("Kelvo flasher stopped"));
  s.command("kelvo_flasher_start", s.start_payload());
  auto events = s.wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back(), (Ev{"kelvo_flash_event", R"({"success":true,"device_path":"/dev/sdz","message":null})"}));
  EXPECT_EQ(read_file(s.root / "bin/umount.log"), "/dev/sdz1\n");
  std::string drive = read_file(s.root / "dev/sdz");
  EXPECT_TRUE(drive.compare(0, s.image.size(), s.image) == 0);
  EXPECT_EQ(drive.find_first_not_of('\xAA', s.image.size()), std::string::npos);
}

TEST(KelvoFlasherBus, ASecondStartIsRefusedAndAStopWritesNothing) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the image with the caller's ids, which only root may take");
  KelvoStation s;
  write_file(s.root / "bin/mounts", "/dev/sdz1 /media/op/KELVO vfat rw 0 0\n");
  write_file(s.root / "bin/slow", "/dev/sdz1\n");
  s.start();
  s.command("kelvo_flasher_start", s.start_payload());
  for (int i = 0; i < 1000 && !fs::exists(s.root / "bin/umount.log"); ++i) std::this_thread::sleep_for(10ms);
  s.command("kelvo_flasher_start", s.start_payload());
  EXPECT_THAT(s.wait_events(1),
              ElementsAre(Ev{"error_event", R"({"worker":"kelvo_flasher","message":"Kelvo flasher already running",)"
                                            R"("action":"Wait for the current flash to finish or cancel it.","stderr":null})"}));
  s.command("kelvo_flasher_stop", "{}");
  EXPECT_TRUE(s.logged("Kelvo flash cancelled"));
  EXPECT_TRUE(s.logged("Kelvo flasher stopped"));
  EXPECT_TRUE(s.drive_untouched());
  EXPECT_EQ(s.wait_events(2, 300ms).size(), 1u);
}

// The operator's station: its cache and image are the operator's own, and
// beside them lie files the operator may not read (another user's image in
// that user's cache, one in a folder others may enter, and a root-only file).
struct OperatorsStation : KelvoStation {
  OperatorsStation() {
    for (const char* dir : {"home/op", "home/op/.cache", "home/op/.cache/maelo"})
      give(root / dir, OPERATOR, fs::perms(0700));
    give(root / "home/op/.cache/maelo/kelvo-release-42.iso", OPERATOR, fs::perms(0600));
    write_file(root / "home/other/.cache/maelo/secret.iso", "another user's image");
    for (const char* dir : {"home/other", "home/other/.cache", "home/other/.cache/maelo"})
      give(root / dir, OTHER_USER, fs::perms(0700));
    give(root / "home/other/.cache/maelo/secret.iso", OTHER_USER, fs::perms(0600));
    write_file(root / "home/open/.cache/maelo/secret.iso", "another user's image in an open folder");
    for (const char* dir : {"home/open", "home/open/.cache", "home/open/.cache/maelo"})
      give(root / dir, OTHER_USER, fs::perms(0755));
    give(root / "home/open/.cache/maelo/secret.iso", OTHER_USER, fs::perms(0600));
    write_file(root / "srv/.cache/maelo/root.iso", "root's own", fs::perms(0600));
    write_file(root / "rootonly/.cache/maelo/root.iso", "root's own, in a folder of root's", fs::perms(0600));
    fs::permissions(root / "rootonly", fs::perms(0700));
  }
  std::string payload_for(const fs::path& image) const { return to_json(StartKelvoFlashPayload{image.string(), "/dev/sdz"}); }
  std::string start_as_operator(const std::string& iso_path) {
    return command_as(OPERATOR, "kelvo_flasher_start", to_json(StartKelvoFlashPayload{iso_path, "/dev/sdz"}));
  }
};

Ev failure(const std::string& message) {
  return Ev{"error_event", to_json(ErrorResponse{"kelvo_flasher", message, std::nullopt, std::nullopt})};
}

// The image is opened with the operator's own rights: what the operator may
// not read never reaches the drive, however it is named.
TEST(KelvoFlasherBus, OnlyAnImageTheOperatorMayReadReachesTheDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const std::string denied_path = "Failed to canonicalize ISO path: Permission denied (os error 13)";
  const std::string denied_read = "Failed to open ISO: Permission denied (os error 13)";
  struct Case {
    std::string label;
    std::function<std::string(const fs::path& root)> path;  // made in the station's root
    std::string refusal;  // empty: written
  } cases[] = {
      {"the operator's own image", [](const fs::path& r) { return (r / "home/op/.cache/maelo/kelvo-release-42.iso").string(); }, ""},
      {"another user's image in that user's cache",
       [](const fs::path& r) { return (r / "home/other/.cache/maelo/secret.iso").string(); }, denied_path},
      {"the same through a link in a folder on the way",
       [](const fs::path& r) {
         fs::create_directory_symlink(r / "home/other/.cache", r / "home/op/theirs");
         return (r / "home/op/theirs/maelo/secret.iso").string();
       },
       denied_path},
      {"another user's image in a folder others may enter",
       [](const fs::path& r) { return (r / "home/open/.cache/maelo/secret.iso").string(); }, denied_read},
      {"a root-only file", [](const fs::path& r) { return (r / "srv/.cache/maelo/root.iso").string(); }, denied_read},
      {"a file in a root-only folder",
       [](const fs::path& r) { return (r / "rootonly/.cache/maelo/root.iso").string(); }, denied_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OperatorsStation s;
    s.start();
    ASSERT_EQ(s.start_as_operator(c.path(s.root)), "s \"Command forwarded\"");
    auto events = s.wait_events(1);
    ASSERT_FALSE(events.empty());
    if (c.refusal.empty()) {
      events = s.wait_events(2);
      EXPECT_EQ(events.back(), (Ev{"kelvo_flash_event", R"({"success":true,"device_path":"/dev/sdz","message":null})"}));
      EXPECT_EQ(read_file(s.root / "dev/sdz").substr(0, s.image.size()), s.image);
      continue;
    }
    EXPECT_THAT(events, ElementsAre(failure(c.refusal)));
    EXPECT_TRUE(s.drive_untouched());
  }
}

// A root-only file bind-mounted, in the operator's own mount namespace, over
// a name in the operator's cache is not reached through that namespace's
// "/proc/PID/root" or "/proc/PID/cwd", nor is a root-only folder mounted over the cache.
TEST(KelvoFlasherBus, AnotherMountNamespaceIsNotReachedThroughProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  if (!OtherNamespace::available(OPERATOR)) GTEST_SKIP() << "unprivileged user namespaces are off here";
  const std::string refusal = "Failed to canonicalize ISO path: Too many levels of symbolic links (os error 40)";
  struct Case {
    std::string label;
    std::string bind_from, bind_over;  // in the station's root
    std::string cwd;
    std::function<std::string(pid_t pid, const fs::path& root)> path;
  } cases[] = {
      {"a root-only file over the image, through the namespace's root", "srv/.cache/maelo/root.iso",
       "home/op/.cache/maelo/kelvo-release-42.iso", "home/op",
       [](pid_t pid, const fs::path& r) {
         return "/proc/" + std::to_string(pid) + "/root" + (r / "home/op/.cache/maelo/kelvo-release-42.iso").string();
       }},
      {"the same through its working directory", "srv/.cache/maelo/root.iso",
       "home/op/.cache/maelo/kelvo-release-42.iso", "home/op/.cache/maelo",
       [](pid_t pid, const fs::path&) { return "/proc/" + std::to_string(pid) + "/cwd/kelvo-release-42.iso"; }},
      {"a root-only folder over the cache", "rootonly/.cache/maelo", "home/op/.cache/maelo", "home/op",
       [](pid_t pid, const fs::path& r) {
         return "/proc/" + std::to_string(pid) + "/root" + (r / "home/op/.cache/maelo/root.iso").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OperatorsStation s;
    fs::permissions(s.root / "rootonly", fs::perms(0755));  // the folder under it stays root's alone
    fs::permissions(s.root / "rootonly/.cache/maelo", fs::perms(0700));
    OtherNamespace ns(OPERATOR,
                      "mount --bind '" + (s.root / c.bind_from).string() + "' '" + (s.root / c.bind_over).string() + "'",
                      s.root / c.cwd, s.root / "home/op/ready");
    ASSERT_FALSE(read_file(s.root / "home/op/ready").empty()) << "the operator's namespace did not come up";
    s.start();
    ASSERT_EQ(s.start_as_operator(c.path(ns.pid(), s.root)), "s \"Command forwarded\"");
    EXPECT_THAT(s.wait_events(1), ElementsAre(failure(refusal)));
    EXPECT_TRUE(s.drive_untouched());
  }
}

// The daemon's child processes (the callers' helpers among them).
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (std::string child; children >> child;) out.push_back(child);
  }
  return out;
}

// An operator holds a write lease on its own image and sends start and stop
// again and again; another caller's commands are answered, and its job ends,
// about as fast as when nobody else is there, and once it is over no job and
// no helper of the first is left. (The other caller is root's own client: the
// bus resolves each caller's user, and the machine may know no other member.)
TEST(KelvoFlasherBus, ALeasedImageHoldsUpNoOtherCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: acts as other users";
  using Clock = std::chrono::steady_clock;
  OperatorsStation s;
  const fs::path leased = s.root / "home/op/.cache/maelo/kelvo-release-42.iso";
  s.start();
  const std::string forwarded = "s \"Command forwarded\"";
  const std::string leased_start = to_json(StartKelvoFlashPayload{leased.string(), "/dev/sdz"});
  std::size_t updates = 0;
  // The other caller's hand-off of a package that is not there: its answer
  // and the end of its job.
  auto other_callers_update = [&] {
    const auto sent = Clock::now();
    s.command("update_app_start", R"({"file_name":"none.deb"})");
    const auto answered = Clock::now();
    EXPECT_TRUE(s.logged_times("Updater stopped", ++updates, 60s));
    return std::pair{answered - sent, Clock::now() - sent};
  };
  const auto [alone_answer, alone_job] = other_callers_update();
  maelo::test::LeaseHolder lease(leased, OPERATOR);
  ASSERT_TRUE(lease.held());

  // The leased image is refused at once, with the reason (after the other
  // caller's own refusal of its missing package).
  ASSERT_EQ(s.command_as(OPERATOR, "kelvo_flasher_start", leased_start), forwarded);
  const auto refused = s.wait_events(2);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], (Ev{"error_event", to_json(ErrorResponse{"updater",
                                                                   "Failed to canonicalize: No such file or directory (os error 2)",
                                                                   std::nullopt, std::nullopt})}));
  EXPECT_EQ(refused[1], failure("Failed to open ISO: another process holds a lease on the file, so it cannot be "
                                "read now (Resource temporarily unavailable (os error 11))"));
  ASSERT_TRUE(s.logged_times("Kelvo flasher stopped", 1));

  constexpr int PAIRS = 40;
  std::atomic<int> sent_pairs = 0;
  std::thread attack([&] {
    for (int i = 0; i < PAIRS; ++i) {
      EXPECT_EQ(s.command_as(OPERATOR, "kelvo_flasher_start", leased_start), forwarded);
      EXPECT_EQ(s.command_as(OPERATOR, "kelvo_flasher_stop", "{}"), forwarded);
      ++sent_pairs;
    }
  });
  maelo::test::wait_until([&] { return sent_pairs >= PAIRS / 4; }, 60s);
  const auto [answer, job] = other_callers_update();
  attack.join();
  const auto bound = [](Clock::duration alone) { return 8 * alone + maelo::test::patient(2s); };
  EXPECT_LT(answer, bound(alone_answer)) << "answered after " << std::chrono::duration<double>(answer).count() << " s";
  EXPECT_LT(job, bound(alone_job)) << "job ended after " << std::chrono::duration<double>(job).count() << " s";

  // Every job of the first member ends, and every helper it started is reaped.
  EXPECT_TRUE(s.logged_times("Kelvo flasher stopped", 1 + PAIRS, 60s));
  EXPECT_TRUE(maelo::test::wait_until([&] { return children_of(s.daemon->pid()).empty(); }, 20s))
      << ::testing::PrintToString(children_of(s.daemon->pid()));
}

// An operator's images on a file system that never answers: each start's
// helper waits there, and each stop ends its job at once while the helper
// keeps one of the operator's four places. The fifth start is refused, for
// that operator alone: another caller's write goes on as usual. Once the file
// system goes, every helper is reaped and the places come back.
TEST(KelvoFlasherBus, AStalledFileSystemUsesUpItsCallersPlacesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a FUSE file system and acts as other users";
  OperatorsStation s;
  fs::create_directories(s.root / "home/op2/.cache/maelo");
  maelo::test::StalledFuse fuse(s.root / "home/op2/.cache/maelo");
  if (!fuse.ok()) GTEST_SKIP() << "no FUSE here";
  s.start();
  const std::string forwarded = "s \"Command forwarded\"";
  const std::string stalled = (s.root / "home/op2/.cache/maelo/k.iso").string();
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(s.start_as_operator(stalled), forwarded);
    ASSERT_EQ(s.command_as(OPERATOR, "kelvo_flasher_stop", "{}"), forwarded);
    ASSERT_TRUE(s.logged_times("Kelvo flasher stopped", static_cast<std::size_t>(i)));
  }
  EXPECT_TRUE(s.logged_times("Kelvo flash cancelled", 4, 1s));
  EXPECT_FALSE(s.logged("Task didn't stop gracefully", 300ms));
  ASSERT_EQ(s.start_as_operator(stalled), forwarded);
  EXPECT_THAT(s.wait_events(1),
              ElementsAre(failure("Failed to canonicalize ISO path: 4 files this user named are still being opened or "
                                  "read without an answer; try again once they have answered")));
  ASSERT_TRUE(s.logged_times("Kelvo flasher stopped", 5));

  // Root's own write of the operator's image meanwhile.
  s.command("kelvo_flasher_start", s.start_payload());
  ASSERT_TRUE(s.logged_times("Kelvo flasher stopped", 6));
  auto events = s.wait_events(2);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (Ev{"kelvo_flash_event", R"({"success":true,"device_path":"/dev/sdz","message":null})"}));

  // The file system goes: the helpers answer and are reaped, and the operator's places come back.
  fuse.end();
  EXPECT_TRUE(maelo::test::wait_until([&] { return children_of(s.daemon->pid()).empty(); }, 20s))
      << ::testing::PrintToString(children_of(s.daemon->pid()));
  write_file(s.root / "dev/sdz", std::string(8 * MiB, '\xAA'));
  const std::size_t before = s.wait_events(events.size()).size();
  ASSERT_EQ(s.start_as_operator((s.root / "home/op/.cache/maelo/kelvo-release-42.iso").string()), forwarded);
  ASSERT_TRUE(s.logged_times("Kelvo flasher stopped", 7));
  events = s.wait_events(before + 1);
  ASSERT_GT(events.size(), before);
  EXPECT_EQ(events.back(), (Ev{"kelvo_flash_event", R"({"success":true,"device_path":"/dev/sdz","message":null})"}));
}

}  // namespace
}  // namespace maelo::testing::bus_station
