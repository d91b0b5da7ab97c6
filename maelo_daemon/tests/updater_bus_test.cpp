// The update hand-off through the jobs' test daemon on a private system bus.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/jobs/bus_station.hpp"
#include "signing_key.hpp"
#include "process_handle.hpp"
#include "root_only.hpp"

namespace maelo::testing::bus_station {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using ::testing::Optional;
using ::testing::StartsWith;

// A tiny real package of the station in `dir`, with a postinst of its own when
// `postinst` is given, and `payload_bytes` of data that does not compress.
fs::path build_station_package(const fs::path& dir, const std::string& postinst = "", std::size_t payload_bytes = 0) {
  write_file(dir / "tree/DEBIAN/control",
             "Package: zorvik-maelo-table\nVersion: 2.0\nArchitecture: all\nMaintainer: S <s@example.com>\n"
             "Description: test\n");
  if (!postinst.empty()) write_file(dir / "tree/DEBIAN/postinst", postinst, fs::perms(0755));
  if (payload_bytes > 0) {
    std::mt19937_64 random(payload_bytes);
    std::string payload(payload_bytes, '\0');
    for (auto& b : payload) b = static_cast<char>(random());
    write_file(dir / "tree/usr/share/zorvik-maelo-table/payload", payload);
  }
  fs::path out = dir / "station.deb";
  std::string cmd = std::string("dpkg-deb --root-owner-group ") + (payload_bytes > 0 ? "-Znone " : "") + "--build '" +
                    (dir / "tree").string() + "' '" + out.string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

// The station's signing key, trusted by the test daemon (its keyring and policy in the fixture tree).
const maelo::test::SigningKey& station_key() {
  static const maelo::test::SigningKey key;
  return key;
}

// The station's package, signed, with `payload_bytes` of data that does not compress.
fs::path signed_station_package(const fs::path& dir, std::size_t payload_bytes) {
  fs::path deb = build_station_package(dir, "", payload_bytes);
  station_key().sign(deb);
  return deb;
}

fs::path signed_station_package(const fs::path& dir) { return signed_station_package(dir, 0); }

// An unsigned package of a few KiB whose control member unpacks to 300 MiB.
fs::path control_member_bomb(const fs::path& dir) {
  const fs::path out = dir / "bomb.deb";
  const std::string cmd =
      "mkdir -p '" + (dir / "bomb").string() + "' && cd '" + (dir / "bomb").string() +
      "' && printf 'Package: zorvik-maelo-table\\nVersion: 2.0\\nArchitecture: all\\n"
      "Maintainer: S <s@example.com>\\nDescription: test\\n' > control && truncate -s 300M filler"
      " && tar -cf - ./control ./filler | zstd -q -T2 > control.tar.zst && rm filler"
      " && printf '2.0\\n' > debian-binary && tar -czf data.tar.gz -T /dev/null"
      " && ar rc '" + out.string() + "' debian-binary control.tar.zst data.tar.gz";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

// Bytes a process and the children it has reaped passed to write calls, of any file.
std::uint64_t bytes_written_by(pid_t pid) {
  std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  ADD_FAILURE() << "no wchar in /proc/" << pid << "/io";
  return 0;
}

// A tmpfs of `size` as the folder `at`, root's own and closed to others as
// the staging folder is; unmounted with the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // Bytes of its blocks in use.
  std::uint64_t used() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(at_.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The files of the staging folder, by name (none when there is no folder).
std::vector<std::string> staged_names(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "var/lib/maelo/update", ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The one event a refused hand-off sends: an "error_event" from "updater"
// (nothing when another came, or none).
std::optional<maelo::ErrorResponse> updater_error(Station& s) {
  auto events = s.wait_events(1);
  EXPECT_EQ(events.size(), 1u);
  if (events.size() != 1) return std::nullopt;
  EXPECT_EQ(events[0].type, "error_event");
  auto error = maelo::read_record<maelo::ErrorResponse>(events[0].payload);
  EXPECT_TRUE(error.has_value()) << events[0].payload;
  if (!error) return std::nullopt;
  EXPECT_EQ(error->worker, "updater");
  EXPECT_EQ(error->action, std::nullopt);
  return *error;
}

struct UpdaterStation : Station {
  explicit UpdaterStation(bool signed_package = true) {
    station_key().trust_in(root);
    if (signed_package) write_file(root / "var/tmp/a-update.deb", read_file(signed_station_package(root / "build")));
  }
  // Waits (bounded) until the hand-off has started systemd-run.
  bool systemd_run_started() const {
    for (int i = 0; i < 2000 && !fs::exists(root / "bin/systemd-run.argv"); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(root / "bin/systemd-run.argv");
  }
  // A stand-in still running (one that hangs) is ended; one that has ended
  // left a pid that may be anybody's by now.
  ~UpdaterStation() { maelo::test::ProcessHandle::descendant_from_file(root / "bin/systemd-run.pid").signal(SIGKILL); }
};

TEST(UpdaterBus, HandsOffTheCheckedCopyAndKeepsThePackage) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the package with the caller's ids, which only root may take");
  UpdaterStation s;
  write_file(s.root / "bin/systemd-run.behaviour", "ok");
  s.start();
  s.command("update_app_start", R"({"file_name":"a-update.deb"})");
  EXPECT_TRUE(s.logged("Update handed off to systemd \u2014 daemon restarting on completion"));
  EXPECT_TRUE(s.logged("Monitor progress with: journalctl -u maelo-update.service"));
  EXPECT_THAT(s.argv_of(s.root / "bin/systemd-run.argv"),
              ElementsAre("--no-block", "--unit=maelo-update", "--collect", "apt", "install", "-y",
                          "--allow-downgrades",
                          MatchesRegex((s.root / "var/lib/maelo/update/update-").string() + "[0-9a-f]{24}\\.deb")));
  EXPECT_TRUE(fs::exists(s.root / "var/tmp/a-update.deb"));
  EXPECT_THAT(s.wait_events(1, 300ms), IsEmpty());
}

TEST(UpdaterBus, AFailedHandOffIsReportedAndStopAllLeavesARunningOneAlone) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the package with the caller's ids, which only root may take");
  UpdaterStation s;
  write_file(s.root / "bin/systemd-run.behaviour", "hang");
  s.start();
  s.command("update_app_start", R"({"file_name":"a-update.deb"})");
  ASSERT_TRUE(s.systemd_run_started());

  s.command("stop_all_workers", "{}");
  EXPECT_TRUE(s.logged("All background workers stopped"));
  s.command("update_app_start", R"({"file_name":"a-update.deb"})");
  EXPECT_TRUE(s.logged("Updater already running, skipping start."));
  EXPECT_FALSE(s.logged("Update cancelled", 300ms));
  EXPECT_TRUE(fs::exists(s.root / "var/tmp/a-update.deb"));

  // The hanging hand-off now fails: the UI hears of it and the package is gone.
  ASSERT_TRUE(maelo::test::ProcessHandle::descendant_from_file(s.root / "bin/systemd-run.pid").signal(SIGKILL));
  EXPECT_THAT(s.wait_events(1),
              ElementsAre(Ev{"error_event", R"({"worker":"updater","message":"Failed to hand off update to systemd",)"
                                            R"("action":null,"stderr":""})"}));
  EXPECT_FALSE(fs::exists(s.root / "var/tmp/a-update.deb"));
}

TEST(UpdaterBus, OnlyAPackageSignedByTheInstalledKeyReachesSystemdRun) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the package with the caller's ids, which only root may take");
  const maelo::test::SigningKey foreign_key;
  struct Case {
    std::string label;
    std::function<fs::path(const fs::path& dir)> package;
    bool key_installed;
    std::string reason;  // empty: handed off
    std::string verifier_says;
  };
  const Case cases[] = {
      {"signed by the station's key", [](const fs::path& dir) { return signed_station_package(dir); }, true, "", ""},
      {"built by an operator with a postinst of its own",
       [](const fs::path& dir) { return build_station_package(dir, "#!/bin/sh\nid > /root/owned\n"); }, true,
       "the package is not signed", "debsig: Origin Signature check failed. This deb might not be signed."},
      {"signed by another key",
       [&](const fs::path& dir) {
         fs::path deb = build_station_package(dir);
         foreign_key.sign(deb);
         return deb;
       },
       true, "the package is signed by a key this station does not trust (no policy is installed for it)",
       "debsig: Could not find Origin directory for "},
      {"altered after signing",
       [](const fs::path& dir) {
         fs::path deb = signed_station_package(dir / "signed");
         // The control member of a package with a postinst, put in place of the signed one.
         build_station_package(dir / "evil", "#!/bin/sh\nid > /root/owned\n");
         const std::string cmd = "cd '" + dir.string() + "' && ar x evil/station.deb control.tar.xz && ar r '" +
                                 deb.string() + "' control.tar.xz";
         EXPECT_EQ(std::system(cmd.c_str()), 0);
         return deb;
       },
       true, "the package was altered after it was signed, or its signature is invalid",
       "debsig: Failed verification for "},
      {"signed, but no key installed", [](const fs::path& dir) { return signed_station_package(dir); }, false,
       "the package is signed by a key this station does not trust (no policy is installed for it)",
       "debsig: Could not find Origin directory for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UpdaterStation s(false);
    if (!c.key_installed) fs::remove_all(s.root / "etc/debsig");
    write_file(s.root / "var/tmp/a-update.deb", read_file(c.package(s.root / "build")));
    write_file(s.root / "bin/systemd-run.behaviour", "ok");
    s.start();
    s.command("update_app_start", R"({"file_name":"a-update.deb"})");
    if (c.reason.empty()) {
      EXPECT_TRUE(s.logged("Update handed off to systemd \u2014 daemon restarting on completion"));
      const auto argv = s.argv_of(s.root / "bin/systemd-run.argv");
      ASSERT_FALSE(argv.empty());
      EXPECT_EQ(read_file(argv.back()), read_file(s.root / "var/tmp/a-update.deb"));
      continue;
    }
    auto error = updater_error(s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "Failed to hand off update to systemd");
    EXPECT_THAT(error->stderr, Optional(StartsWith("Signature check failed: " + c.reason + "\n" + c.verifier_says)));
    EXPECT_TRUE(s.logged("Failed to hand off update to systemd: Signature check failed: " + c.reason));
    EXPECT_FALSE(fs::exists(s.root / "bin/systemd-run.argv"));
    EXPECT_FALSE(fs::exists(s.root / "var/tmp/a-update.deb"));
    EXPECT_THAT(staged_names(s.root), IsEmpty());
  }
}

// An operator hands over a verified package, then an unsigned one under the
// same name: the copy handed to systemd-run holds the verified bytes all along.
TEST(UpdaterBus, AHandOffNeverTouchesTheCopyAnEarlierOneHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  UpdaterStation s(false);
  const std::string verified = read_file(signed_station_package(s.root / "build"));
  const std::string unsigned_package = read_file(build_station_package(s.root / "evil", "#!/bin/sh\nid > /root/owned\n"));
  const fs::path dropped = s.root / "var/tmp/t.deb";
  write_file(dropped, verified);
  give(dropped, OPERATOR, fs::perms(0644));
  write_file(s.root / "bin/systemd-run.behaviour", "ok");
  s.start();
  ASSERT_EQ(s.command_as(OPERATOR, "update_app_start", R"({"file_name":"t.deb"})"), "s \"Command forwarded\"");
  ASSERT_TRUE(s.logged("Update handed off to systemd \u2014 daemon restarting on completion"));
  const auto argv = s.argv_of(s.root / "bin/systemd-run.argv");
  ASSERT_FALSE(argv.empty());
  const fs::path handed = argv.back();
  ASSERT_EQ(read_file(handed), verified);
  fs::remove(s.root / "bin/systemd-run.argv");
  // The next start needs the slot free: the task's last line says it ended.
  ASSERT_TRUE(s.logged("Updater stopped"));

  // What a reader of the handed path sees while the second hand-off runs.
  std::atomic<bool> watching{true};
  std::atomic<int> reads{0}, other_bytes{0};
  std::thread watcher([&] {
    while (watching) {
      if (read_file(handed) != verified) ++other_bytes;
      ++reads;
    }
  });
  write_file(dropped, unsigned_package);
  give(dropped, OPERATOR, fs::perms(0644));
  ASSERT_EQ(s.command_as(OPERATOR, "update_app_start", R"({"file_name":"t.deb"})"), "s \"Command forwarded\"");
  auto events = s.wait_events(1);
  EXPECT_TRUE(s.logged_times("Updater stopped", 2));
  // A bounded while more: nothing of the refused hand-off comes late.
  const int seen = reads;
  for (int i = 0; i < 2000 && reads < seen + 100; ++i) std::this_thread::sleep_for(1ms);
  watching = false;
  watcher.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "error_event");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(other_bytes.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(read_file(handed), verified);
  EXPECT_FALSE(fs::exists(s.root / "bin/systemd-run.argv"));
  EXPECT_THAT(staged_names(s.root), ElementsAre(handed.filename().string()));
}

// A refused package is deleted with the operator's own rights: a file the
// operator could not delete stays, however it was named.
TEST(UpdaterBus, ARefusalDeletesOnlyWhatTheOperatorMayDelete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  struct Case {
    std::string label;
    std::string victim;  // in the station's root: a root-owned unsigned package
    bool through_namespace;
    std::string log;
  } cases[] = {
      // The drop folder is sticky, as /var/tmp is: only a file's owner deletes it.
      {"root's package in the drop folder", "var/tmp/root.deb", false,
       "left in place: Operation not permitted (os error 1)"},
      {"root's package in a root-only folder, bind-mounted in the operator's namespace", "rootonly/victim.deb", true,
       "Updater error: Failed to canonicalize: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.through_namespace && !OtherNamespace::available(OPERATOR)) {
      std::cout << "[  SKIPPED ] " << c.label << ": unprivileged user namespaces are off here\n";
      continue;
    }
    UpdaterStation s(false);
    const std::string package = read_file(build_station_package(s.root / "build"));
    write_file(s.root / c.victim, package);
    write_file(s.root / "bin/systemd-run.behaviour", "ok");
    std::string file_name = fs::path(c.victim).filename();
    std::optional<OtherNamespace> ns;
    if (c.through_namespace) {
      fs::create_directories(s.root / "var/tmp/opdir");
      give(s.root / "var/tmp/opdir", OPERATOR, fs::perms(0755));
      fs::create_directories(s.root / "home/op");
      give(s.root / "home/op", OPERATOR, fs::perms(0755));
      fs::permissions(s.root / "rootonly", fs::perms(0700));
      ns.emplace(OPERATOR, "mount --bind '" + (s.root / "rootonly").string() + "' '" + (s.root / "var/tmp/opdir").string() + "'",
                 s.root / "home/op", s.root / "home/op/ready");
      ASSERT_FALSE(read_file(s.root / "home/op/ready").empty()) << "the operator's namespace did not come up";
      file_name = "../../../../../../../../proc/" + std::to_string(ns->pid()) + "/root" + (s.root / "var/tmp/opdir/victim.deb").string();
    }
    s.start();
    ASSERT_EQ(s.command_as(OPERATOR, "update_app_start", to_json(StartAppUpdatePayload{file_name})),
              "s \"Command forwarded\"");
    EXPECT_TRUE(s.logged(c.log)) << c.log;
    EXPECT_TRUE(s.logged("Updater stopped"));
    EXPECT_EQ(read_file(s.root / c.victim), package);
    EXPECT_FALSE(fs::exists(s.root / "bin/systemd-run.argv"));
    EXPECT_THAT(staged_names(s.root), IsEmpty());
  }
}

// An operator hands over a package beyond what an update may take: it is
// refused before a byte of it lands in the staging file system (the file
// system of /var/lib on a station), and the operator's window hears why.
TEST(UpdaterBus, APackageBeyondItsBoundsIsRefusedBeforeAByteOfItIsCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to act as an operator and mount a small staging file system";
  constexpr std::size_t MiB = 1 << 20;
  const std::string no_space = "Failed to copy the package: No space left on device (os error 28): ";
  struct Case {
    std::string label;
    std::function<void(const fs::path& package, const fs::path& build)> make;
    std::string cause;  // empty: handed off
  } cases[] = {
      {"a sparse 1 TiB file with no blocks of its own",
       [](const fs::path& package, const fs::path&) {
         write_file(package, "");
         fs::resize_file(package, std::uintmax_t(1) << 40);
       },
       "Failed to copy the package: File too large (os error 27): it holds 1099511627776 bytes, an update at most "
       "1073741824 (1 GiB)"},
      {"bigger than the staging file system",
       [&](const fs::path& package, const fs::path& build) {
         write_file(package, read_file(build_station_package(build, "", 6 * MiB)));
       },
       no_space},
      // Its copy and the signature check's working copy fit, with less than 5% of the 4 MiB left.
      {"leaving less than 5% of the staging file system free",
       [&](const fs::path& package, const fs::path& build) {
         write_file(package, read_file(signed_station_package(build, 194 * MiB / 100)));
       },
       no_space},
      {"within the bounds",
       [&](const fs::path& package, const fs::path& build) {
         write_file(package, read_file(signed_station_package(build, 1 * MiB)));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UpdaterStation s(false);
    SmallFileSystem staging(s.root / "var/lib/maelo/update", "4m");
    ASSERT_TRUE(staging.mounted());
    const fs::path package = s.root / "var/tmp/t.deb";
    c.make(package, s.root / "build");
    give(package, OPERATOR, fs::perms(0644));
    write_file(s.root / "bin/systemd-run.behaviour", "ok");
    s.start();
    const std::uint64_t used = staging.used();
    const std::uint64_t written_before = bytes_written_by(s.daemon->pid());
    ASSERT_EQ(s.command_as(OPERATOR, "update_app_start", R"({"file_name":"t.deb"})"), "s \"Command forwarded\"");
    ASSERT_TRUE(s.logged("Updater stopped"));
    const std::uint64_t written = bytes_written_by(s.daemon->pid()) - written_before;
    if (c.cause.empty()) {
      EXPECT_TRUE(s.logged("Update handed off to systemd \u2014 daemon restarting on completion"));
      EXPECT_THAT(staged_names(s.root), SizeIs(1));
      EXPECT_THAT(s.wait_events(1, 300ms), IsEmpty());
      continue;
    }
    // Nothing was copied and then removed again: the daemon wrote its log lines, no more.
    EXPECT_LT(written, 256u << 10) << "bytes written by the daemon and its children";
    EXPECT_EQ(staging.used(), used);
    EXPECT_THAT(staged_names(s.root), IsEmpty());
    EXPECT_TRUE(fs::exists(package));
    EXPECT_FALSE(fs::exists(s.root / "bin/systemd-run.argv"));
    EXPECT_TRUE(s.logged("Updater error: " + c.cause));
    auto error = updater_error(s);
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->message, StartsWith(c.cause));
    EXPECT_EQ(error->stderr, std::nullopt);
  }
}

// An operator hands over a small unsigned package whose control member
// unpacks to 300 MiB: its signature refuses it before root unpacks any of it.
TEST(UpdaterBus, RootUnpacksNothingOfAnUnsignedPackage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to act as an operator";
  UpdaterStation s(false);
  const fs::path bomb = control_member_bomb(s.root / "build");
  ASSERT_LT(fs::file_size(bomb), 1u << 20);
  write_file(s.root / "var/tmp/t.deb", read_file(bomb));
  give(s.root / "var/tmp/t.deb", OPERATOR, fs::perms(0644));
  write_file(s.root / "bin/systemd-run.behaviour", "ok");
  s.start();
  const std::uint64_t before = bytes_written_by(s.daemon->pid());
  ASSERT_EQ(s.command_as(OPERATOR, "update_app_start", R"({"file_name":"t.deb"})"), "s \"Command forwarded\"");
  auto error = updater_error(s);
  ASSERT_TRUE(s.logged("Updater stopped"));
  const std::uint64_t written = bytes_written_by(s.daemon->pid()) - before;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "Failed to hand off update to systemd");
  EXPECT_THAT(error->stderr, Optional(StartsWith("Signature check failed: the package is not signed")));
  // The copy, the verifier's and the log lines: a few KiB, not the member's 300 MiB.
  EXPECT_LT(written, 4u << 20) << "bytes written by the daemon and its children";
  EXPECT_THAT(staged_names(s.root), IsEmpty());
  EXPECT_FALSE(fs::exists(s.root / "bin/systemd-run.argv"));
}

// However many hand-offs went before, the staging folder holds the copy the
// last one handed over and nothing else.
TEST(UpdaterBus, ASuccessfulHandOffRemovesTheCopiesOfEarlierOnes) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the package with the caller's ids, which only root may take");
  UpdaterStation s(false);
  const std::string package = read_file(signed_station_package(s.root / "build"));
  write_file(s.root / "bin/systemd-run.behaviour", "ok");
  s.start();
  std::string last;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    write_file(s.root / "var/tmp/a-update.deb", package);
    fs::remove(s.root / "bin/systemd-run.argv");
    s.command("update_app_start", R"({"file_name":"a-update.deb"})");
    ASSERT_TRUE(s.systemd_run_started());
    // The next start needs the slot free: the task's last line says it ended.
    ASSERT_TRUE(s.logged_times("Updater stopped", static_cast<std::size_t>(i) + 1));
    const std::string handed = fs::path(s.argv_of(s.root / "bin/systemd-run.argv").back()).filename();
    EXPECT_NE(handed, last);
    last = handed;
    EXPECT_THAT(staged_names(s.root), ElementsAre(handed));
  }
}

// A daemon killed during a hand-off leaves its copies; the next one removes
// every copy still being written, and every staged copy unless the install
// unit is still active and may need its own.
TEST(UpdaterBus, AStartingDaemonRemovesTheCopiesNoInstallCanNeed) {
  MAELO_SKIP_UNLESS_ROOT("the daemon opens the package with the caller's ids, which only root may take");
  const struct {
    std::string unit_state;  // what systemctl says of maelo-update.service
    bool staged_copy_kept;
  } cases[] = {{"inactive", false}, {"failed", false}, {"active", true}, {"activating", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit_state);
    UpdaterStation s;
    write_file(s.root / "bin/systemd-run.behaviour", "hang");
    s.start();
    s.command("update_app_start", R"({"file_name":"a-update.deb"})");
    ASSERT_TRUE(s.systemd_run_started());
    const std::string staged = fs::path(s.argv_of(s.root / "bin/systemd-run.argv").back()).filename();
    s.daemon->signal(SIGKILL);
    ASSERT_TRUE(s.daemon->wait_exit(20s).has_value());
    // What a daemon killed in the middle of its copy leaves.
    write_file(s.root / "var/lib/maelo/update/update-0123456789abcdef01234567.deb.partial", "half a package");
    // And the folder of the signature check it was in.
    write_file(s.root / "var/lib/maelo/update/update-0123456789abcdef01234567.tmp/debsig-data.AbCdEf", "members");
    ASSERT_THAT(staged_names(s.root), UnorderedElementsAre(staged, "update-0123456789abcdef01234567.deb.partial",
                                                           "update-0123456789abcdef01234567.tmp"));

    write_file(s.root / "bin/systemctl.state", c.unit_state);
    s.daemon.reset();
    s.start();
    const std::vector<std::string> left = c.staged_copy_kept ? std::vector<std::string>{staged} : std::vector<std::string>{};
    for (int w = 0; w < 2000 && staged_names(s.root) != left; ++w) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(staged_names(s.root), left);
    // Asked by the daemon that found a staged copy; the first found an empty folder and asked nothing.
    EXPECT_EQ(read_file(s.root / "bin/systemctl.log"), "is-active maelo-update.service\n");
  }
}

}  // namespace
}  // namespace maelo::testing::bus_station
