// The update hand-off through the jobs' test daemon on a private system bus.
#include <gmock/gmock.h>
#include <signal.h>

#include "fixtures/jobs/bus_station.hpp"

namespace maelo::testing::bus_station {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A tiny real package of the station, built in `dir`.
fs::path build_station_package(const fs::path& dir) {
  write_file(dir / "tree/DEBIAN/control",
             "Package: zorvik-maelo-table\nVersion: 2.0\nArchitecture: all\nMaintainer: S <s@example.com>\n"
             "Description: test\n");
  fs::path out = dir / "station.deb";
  std::string cmd = "dpkg-deb --root-owner-group --build '" + (dir / "tree").string() + "' '" + out.string() +
                    "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

struct UpdaterStation : Station {
  UpdaterStation() { write_file(root / "var/tmp/a-update.deb", read_file(build_station_package(root / "build"))); }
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

}  // namespace
}  // namespace maelo::testing::bus_station
