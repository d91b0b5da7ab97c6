// The Kelvo image writer through the jobs' test daemon on a private system bus.
#include <gmock/gmock.h>

#include <random>

#include "fixtures/jobs/bus_station.hpp"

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

}  // namespace
}  // namespace maelo::testing::bus_station
