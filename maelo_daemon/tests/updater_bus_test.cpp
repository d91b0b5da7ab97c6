// The update hand-off through the jobs' test daemon on a private system bus.
#include <gmock/gmock.h>
#include <signal.h>

#include "fixtures/jobs/bus_station.hpp"
#include "signing_key.hpp"

namespace maelo::testing::bus_station {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

// A tiny real package of the station in `dir`, with a postinst of its own when `postinst` is given.
fs::path build_station_package(const fs::path& dir, const std::string& postinst = "") {
  write_file(dir / "tree/DEBIAN/control",
             "Package: zorvik-maelo-table\nVersion: 2.0\nArchitecture: all\nMaintainer: S <s@example.com>\n"
             "Description: test\n");
  if (!postinst.empty()) write_file(dir / "tree/DEBIAN/postinst", postinst, fs::perms(0755));
  fs::path out = dir / "station.deb";
  std::string cmd = "dpkg-deb --root-owner-group --build '" + (dir / "tree").string() + "' '" + out.string() +
                    "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

// The station's signing key, trusted by the test daemon (its keyring and policy in the fixture tree).
const maelo::test::SigningKey& station_key() {
  static const maelo::test::SigningKey key;
  return key;
}

fs::path signed_station_package(const fs::path& dir) {
  fs::path deb = build_station_package(dir);
  station_key().sign(deb);
  return deb;
}

struct UpdaterStation : Station {
  explicit UpdaterStation(bool signed_package = true) {
    station_key().trust_in(root);
    if (signed_package) write_file(root / "var/tmp/a-update.deb", read_file(signed_station_package(root / "build")));
  }
  ~UpdaterStation() {
    if (auto pid = read_file(root / "bin/systemd-run.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
};

TEST(UpdaterBus, HandsOffTheCheckedCopyAndKeepsThePackage) {
  UpdaterStation s;
  write_file(s.root / "bin/systemd-run.behaviour", "ok");
  s.start();
  s.command("update_app_start", R"({"file_name":"a-update.deb"})");
  EXPECT_TRUE(s.logged("Update handed off to systemd \u2014 daemon restarting on completion"));
  EXPECT_TRUE(s.logged("Monitor progress with: journalctl -u maelo-update.service"));
  EXPECT_THAT(s.argv_of(s.root / "bin/systemd-run.argv"),
              ElementsAre("--no-block", "--unit=maelo-update", "--collect", "apt", "install", "-y",
                          "--allow-downgrades", (s.root / "var/lib/maelo/update/a-update.deb").string()));
  EXPECT_TRUE(fs::exists(s.root / "var/tmp/a-update.deb"));
  EXPECT_THAT(s.wait_events(1, 300ms), IsEmpty());
}

TEST(UpdaterBus, AFailedHandOffIsReportedAndStopAllLeavesARunningOneAlone) {
  UpdaterStation s;
  write_file(s.root / "bin/systemd-run.behaviour", "hang");
  s.start();
  s.command("update_app_start", R"({"file_name":"a-update.deb"})");
  for (int i = 0; i < 1000 && !fs::exists(s.root / "bin/systemd-run.argv"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(s.root / "bin/systemd-run.argv"));

  s.command("stop_all_workers", "{}");
  EXPECT_TRUE(s.logged("All background workers stopped"));
  s.command("update_app_start", R"({"file_name":"a-update.deb"})");
  EXPECT_TRUE(s.logged("Updater already running, skipping start."));
  EXPECT_FALSE(s.logged("Update cancelled", 300ms));
  EXPECT_TRUE(fs::exists(s.root / "var/tmp/a-update.deb"));

  // The hanging hand-off now fails: the UI hears of it and the package is gone.
  ::kill(std::stoi(read_file(s.root / "bin/systemd-run.pid")), SIGKILL);
  EXPECT_THAT(s.wait_events(1),
              ElementsAre(Ev{"error_event", R"({"worker":"updater","message":"Failed to hand off update to systemd",)"
                                            R"("action":null,"stderr":""})"}));
  EXPECT_FALSE(fs::exists(s.root / "var/tmp/a-update.deb"));
}

TEST(UpdaterBus, OnlyAPackageSignedByTheInstalledKeyReachesSystemdRun) {
  const maelo::test::SigningKey foreign_key;
  struct Case {
    std::string label;
    std::function<fs::path(const fs::path& dir)> package;
    bool key_installed;
    std::string reason;  // empty: handed off
    std::string verifier_says;
  };
  const Case cases[] = {
      {"signed by the station's key", signed_station_package, true, "", ""},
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
      {"signed, but no key installed", signed_station_package, false,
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
    const fs::path staged = s.root / "var/lib/maelo/update/a-update.deb";
    if (c.reason.empty()) {
      EXPECT_TRUE(s.logged("Update handed off to systemd \u2014 daemon restarting on completion"));
      EXPECT_THAT(s.argv_of(s.root / "bin/systemd-run.argv"), ::testing::Contains(staged.string()));
      EXPECT_TRUE(fs::exists(staged));
      continue;
    }
    auto events = s.wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "error_event");
    auto error = maelo::read_record<maelo::ErrorResponse>(events[0].payload);
    ASSERT_TRUE(error.has_value()) << events[0].payload;
    EXPECT_EQ(error->worker, "updater");
    EXPECT_EQ(error->message, "Failed to hand off update to systemd");
    EXPECT_EQ(error->action, std::nullopt);
    EXPECT_THAT(error->stderr, Optional(StartsWith("Signature check failed: " + c.reason + "\n" + c.verifier_says)));
    EXPECT_TRUE(s.logged("Failed to hand off update to systemd: Signature check failed: " + c.reason));
    EXPECT_FALSE(fs::exists(s.root / "bin/systemd-run.argv"));
    EXPECT_FALSE(fs::exists(s.root / "var/tmp/a-update.deb"));
    EXPECT_FALSE(fs::exists(staged));
  }
}

}  // namespace
}  // namespace maelo::testing::bus_station
