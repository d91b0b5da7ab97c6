/*
 * Tests the job that writes an ISO image onto a removable drive, from its path rules up to real
 * loop devices. The first tests call single rules; KelvoFlasherTest then runs whole jobs on a
 * temporary tree that takes the place of /sys, /dev and the mount table, with a fake umount. A
 * job's course is read from the events its sink recorded, and the drive is filled with 0xAA
 * beforehand so that a stray write shows. The last group works on the real kernel and, where it
 * needs its own mounts or a system call trace, starts this binary again to run a disabled test
 * inside a wrapper command.
 */
#include "workers/kelvo_flasher.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "fixtures/jobs/job_harness.hpp"
#include "platform/block_device.hpp"
#include "platform/mounts.hpp"
#include "platform/sysfs.hpp"
#include "process_handle.hpp"
#include "root_only.hpp"

namespace maelo {
namespace {

using namespace maelo::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::size_t MiB = 1024 * 1024;

// The same seed gives the same bytes, so a test can build the expected image again instead of
// keeping it. Eight bytes are copied from each draw and the rest take one draw each: for n = 11
// that is one draw for bytes 0 to 7 and three more for the tail.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(gen());
  return out;
}

// The message is pasted into the JSON as it stands, so the caller must pass it already escaped: a
// quoted path is written with \\\" and a line end with \\n.
std::string error_event(const std::string& message) {
  return R"({"worker":"kelvo_flasher","message":")" + message + R"(","action":null,"stderr":null})";
}

// Names /dev/sdz, so a job that writes another drive has to be checked by its event type instead.
const std::string DONE = R"({"success":true,"device_path":"/dev/sdz","message":null})";

// Sets or clears the override for one scope; an empty optional clears it, which is not the same as
// an empty value. The destructor clears the variable and does not bring back an earlier value, so
// guards must not be nested. The environment belongs to the whole process: make the guard before
// the job starts and keep it until the job has ended.
class EnvGuard {
 public:
  explicit EnvGuard(std::optional<std::string> value) {
    if (value)
      ::setenv("MAELO_ALLOW_NON_REMOVABLE", value->c_str(), 1);
    else
      ::unsetenv("MAELO_ALLOW_NON_REMOVABLE");
  }
  ~EnvGuard() { ::unsetenv("MAELO_ALLOW_NON_REMOVABLE"); }
};

TEST(KelvoRules, ImageCachePath) {
  // The file must lie directly in a folder "maelo" whose parent is ".cache", with both names
  // matched in exact case. What comes before does not matter, so "/.cache/maelo/a.iso" passes,
  // while one folder deeper ("maelo/sub/a.iso") does not.
  struct Case {
    const char* path;
    bool trusted;
  } cases[] = {
      {"/home/op/.cache/maelo/kelvo-release-42.iso", true},
      {"/tmp/x/.cache/maelo/a.iso", true},
      {"/.cache/maelo/a.iso", true},
      {"/home/op/.cache/Maelo/a.iso", false},
      {"/home/op/.Cache/maelo/a.iso", false},
      {"/home/op/.cache/maelo/sub/a.iso", false},
      {"/home/op/maelo/a.iso", false},
      {"/maelo/a.iso", false},
      {"a.iso", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_iso_cache_path(c.path), c.trusted) << c.path;
}

TEST(KelvoRules, WholeDiskDevicePath) {
  struct Case {
    // A std::string rather than a C string, because one case holds a NUL: with its length of 9
    // given, "/dev/sd\0b" keeps the NUL and the "b", where a C string would end at "/dev/sd". The
    // 100000 letters check that a very long path simply comes back as refused.
    std::string path;
    bool whole_disk;
  } cases[] = {
      {"/dev/sdb", true},         {"/dev/sdab", true},       {"/dev/nvme0n1", true},  {"/dev/nvme12n3", true},
      {"/dev/sdb1", false},       {"/dev/sd", false},        {"/dev/sdB", false},     {"/dev/nvme0n1p1", false},
      {"/dev/nvme0n", false},     {"/dev/nvmen1", false},    {"/dev/mmcblk0", false}, {"/dev/sdb\n", false},
      {"dev/sdb", false},         {"/dev//sdb", false},      {"/dev/sdb/", false},    {std::string("/dev/sd\0b", 9), false},
      {std::string(100000, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_whole_disk_device_path(c.path), c.whole_disk) << c.path;
}

TEST(KelvoRules, MountSourcesOfTheDevice) {
  // A plain prefix test would get two of these wrong: "/dev/sdba1" begins with "/dev/sdb", and
  // "/dev/nvme0n10p1" with "/dev/nvme0n1", yet both are on other disks. After an sd name only
  // digits may follow, after an nvme name a "p" and the partition's number.
  struct Case {
    const char* source;
    const char* device;
    bool belongs;
  } cases[] = {
      {"/dev/sdb", "/dev/sdb", true},         {"/dev/sdb1", "/dev/sdb", true},
      {"/dev/sdb12", "/dev/sdb", true},       {"/dev/sdba1", "/dev/sdb", false},
      {"/dev/sda1", "/dev/sdb", false},       {"/dev/nvme0n1p2", "/dev/nvme0n1", true},
      {"/dev/nvme0n10p1", "/dev/nvme0n1", false}, {"/dev/nvme0n1", "/dev/nvme0n1", true},
      {"/dev/mapper/sdb1", "/dev/sdb", false}, {"/dev/loop0", "/dev/sdb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_source_belongs(c.source, c.device), c.belongs) << c.source;

  // Only the first field of each line counts. Blank lines give nothing, leading spaces and a tab
  // as separator are accepted, and the last line counts although it has a single field and no line
  // end.
  EXPECT_THAT(platform::mount_sources("/dev/sdb1 /a vfat rw 0 0\r\n\n   \n  /dev/sdb2\t/b ext4 rw 0 0\nnone"),
              ElementsAre("/dev/sdb1", "/dev/sdb2", "none"));
}

TEST(KelvoRules, DisksHoldingABlockDevice) {
  TempDir tmp;
  // Makes a whole disk: a folder with a "dev" file holding its major and minor number. The
  // partitions below get a "partition" file instead, which tells the two apart.
  auto disk = [&](const std::string& name, const std::string& number) {
    write_file(tmp / ("devices/block/" + name + "/dev"), number + "\n");
  };
  disk("sda", "8:0");
  write_file(tmp / "devices/block/sda/sda2/partition", "2\n");
  disk("sdb", "8:16");
  disk("sdc", "8:32");
  write_file(tmp / "devices/block/sdc/sdc1/partition", "1\n");
  // A device-mapper volume lists what it is built on under "slaves". This one lies on the whole
  // disk sdb and on the partition sdc1, so finding its disks takes both a step down to the slaves
  // and a step up from a partition to its disk.
  fs::create_directories(tmp / "devices/virtual/dm-0/slaves");
  fs::create_symlink(tmp / "devices/block/sdb", tmp / "devices/virtual/dm-0/slaves/sdb");
  fs::create_symlink(tmp / "devices/block/sdc/sdc1", tmp / "devices/virtual/dm-0/slaves/sdc1");
  fs::create_directories(tmp / "dev/block");
  fs::create_symlink(tmp / "devices/block/sda/sda2", tmp / "dev/block/8:2");
  fs::create_symlink(tmp / "devices/virtual/dm-0", tmp / "dev/block/254:0");

  // Formats each disk as name=number, so one comparison covers both fields: 8:2 leads to sda2,
  // whose parent folder is sda, giving "sda=8:0".
  auto names = [&](dev_t dev) {
    std::vector<std::string> out;
    for (const auto& d : platform::disks_holding((tmp / "dev/block").string(), dev)) out.push_back(d.name + "=" + d.number);
    return out;
  };
  EXPECT_THAT(names(makedev(8, 2)), ElementsAre("sda=8:0"));
  // The order in which a folder's entries are listed is not fixed, so the two slaves may come in
  // either order.
  EXPECT_THAT(names(makedev(254, 0)), UnorderedElementsAre("sdb=8:16", "sdc=8:32"));
  // A number without an entry under dev/block gives an empty list and no error; file systems
  // without a block device, such as tmpfs, have numbers like this.
  EXPECT_THAT(names(makedev(0, 44)), IsEmpty());
}

// A file swapped in after the path checks is never read: the image is read
// through the descriptor the checks were made on.
TEST(KelvoRules, TheImageOpenedIsTheOneChecked) {
  MAELO_SKIP_UNLESS_ROOT("the image is opened with the caller's ids, which only root may take");
  TempDir tmp;
  const fs::path image = tmp / "x.iso";
  struct Case {
    const char* label;
    // Runs between the check and the opening, which is the moment a path could start to mean
    // something else.
    std::function<void()> swap;
  } cases[] = {
      {"unchanged", [] {}},
      {"replaced by a link", [&] {
         // Renaming keeps the checked file itself alive under another name, so the descriptor
         // still leads to "image" while the path leads to "other".
         fs::rename(image, tmp / "kept");
         write_file(tmp / "elsewhere", "other");
         fs::create_symlink(tmp / "elsewhere", image);
       }},
      {"replaced by another file", [&] {
         fs::rename(image, tmp / "kept");
         write_file(image, "other");
       }},
      {"replaced by a FIFO", [&] {
         // Here the checked file has no name left at all; the open descriptor alone keeps its
         // contents.
         fs::remove(image);
         ::mkfifo(image.c_str(), 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tmp / "elsewhere");
    fs::remove_all(tmp / "kept");
    // Removes the name itself, be it a link or a FIFO left by the case before. Without this,
    // write_file would write through the link or could block on opening a FIFO nobody reads.
    fs::remove(image);
    write_file(image, "image");
    // The rule passed in accepts any path, so nothing but the handling of the swapped file can
    // decide the result.
    auto checked = platform::open_caller_path(image.string(), [](std::string_view) { return true; }, test::ROOT_CALLER);
    ASSERT_TRUE(checked);
    c.swap();
    auto opened = platform::open_checked_image(*checked);
    ASSERT_TRUE(opened) << opened.error().message;
    // "other" is five bytes long too, so the size alone would not tell the files apart; the bytes
    // read below do.
    EXPECT_EQ(opened->size, 5u);
    // Filled with zeros and longer than the image, so the five bytes read are followed by a
    // terminator, and a read of more than five would show.
    char bytes[8] = {};
    EXPECT_EQ(::read(opened->fd.get(), bytes, sizeof bytes), 5);
    EXPECT_EQ(std::string(bytes), "image");
  }
}

// Holds the tree, the runtime and the sink of one test. A test sets up the image, the mount table
// and the sysfs files first, then calls flash(), or start() when it wants to step in while the job
// runs, and afterwards looks at the sink and the drive.
class KelvoFlasherTest : public ::testing::Test {
 protected:
  static constexpr std::size_t DEVICE_SIZE = 16 * MiB;

  // Sets up the case in which a job succeeds: a removable drive with nothing mounted on it. Tests
  // change single files of it to bring about a refusal.
  void SetUp() override {
    MAELO_SKIP_UNLESS_ROOT("the writer opens the image with the caller's ids, which only root may take");
    install_fake("fake_umount", bin() / "umount");
    write_file(bin() / "mounts", "");
    write_file(tmp / "sys/block/sdz/removable", "1\n");
    fs::create_directories(tmp / "sys/dev/block");
    write_file(device(), std::string(DEVICE_SIZE, '\xAA'));
  }

  fs::path bin() const { return tmp / "bin"; }
  fs::path cache() const { return tmp / "home/op/.cache/maelo"; }
  fs::path device() const { return tmp / "dev/sdz"; }
  // Lets a job that is told "/dev/sdz" open the file under the temporary tree. The device name
  // keeps its real form because the path rules look at that name, not at the file behind it.
  KelvoPaths paths() const {
    return KelvoPaths{(tmp / "sys/block").string(), (tmp / "sys/dev/block").string(), (bin() / "mounts").string(),
                      (tmp / "dev").string(),       tmp.path().string(),                (bin() / "umount").string()};
  }
  std::string image(const std::string& name, std::size_t size, unsigned seed = 1) {
    write_file(cache() / name, random_bytes(size, seed));
    return (cache() / name).string();
  }

  // Only hands the job to the runtime; the caller has to run the runtime for it to get on. The job
  // takes the sink that is set at this moment, so replacing `sink` later affects the next job and
  // not this one.
  ThreadHandle start(std::string iso_path, std::string device_path = "/dev/sdz",
                     platform::ImageCopy::Options options = {}) {
    return KelvoFlashWorker::spawn(runtime.executor(), DbusHandle(sink), {std::move(iso_path), std::move(device_path)},
                                   test::ROOT_CALLER, paths(), std::move(options));
  }
  // Runs the job to its end, whether it succeeds or is refused. A failed assertion in here only
  // leaves this helper, and the calling test goes on.
  void flash(std::string iso_path, std::string device_path = "/dev/sdz") {
    auto handle = start(std::move(iso_path), std::move(device_path));
    ASSERT_TRUE(runtime.run_until([&] { return handle.finished(); }, 60s));
  }
  // The drive must begin with the image and hold 0xAA from there to its end. With an empty string
  // the second check starts at byte 0, so it says that nothing at all was written.
  void expect_device_holds(const std::string& image_bytes) {
    std::string on_disk = read_file(device());
    ASSERT_EQ(on_disk.size(), DEVICE_SIZE);
    EXPECT_TRUE(on_disk.compare(0, image_bytes.size(), image_bytes) == 0) << "image bytes differ";
    EXPECT_EQ(on_disk.find_first_not_of('\xAA', image_bytes.size()), std::string::npos) << "bytes past the image changed";
  }

  // Keeps the runtime thread busy in slices, so every step of the copy waits
  // its turn and the copy lasts long enough for progress reports.
  void slow_down_runtime() {
    boost::asio::co_spawn(
        runtime.io(),
        [this]() -> boost::asio::awaitable<void> {
          // Each round blocks the runtime's only thread for 40 ms, then posts itself to the back
          // of the queue so that the waiting handlers get a turn. Without that post nothing else
          // would run.
          while (!stop_ticker) {
            std::this_thread::sleep_for(40ms);
            co_await boost::asio::post(runtime.io(), boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
  }
  void TearDown() override { stop_ticker = true; }

  // Members are destroyed from the last to the first, so the tree declared here is removed only
  // after the runtime is gone.
  TempDir tmp;
  Runtime runtime;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  bool stop_ticker = false;
};

TEST_F(KelvoFlasherTest, RefusesBadImagesAndDevicesWithoutTouchingTheDrive) {
  const std::string root = tmp.path().string();
  const std::string good = image("kelvo.iso", MiB);
  // The ending must be ".iso" in lower case with a name in front of it; these three files exist
  // and can be read, so only that rule can refuse them.
  image("a.ISO", 10);
  image("b.Iso", 10);
  image(".iso", 10);
  write_file(tmp / "other/x.iso", "elsewhere");
  fs::create_symlink(tmp / "other/x.iso", cache() / "link.iso");
  // The path asked for contains ".cache/maelo", but resolving it leads to "cachex/maelo". The rule
  // is applied to the resolved path, so this one is refused; "home/op3" below is the opposite
  // case, a link whose target does lie in a cache.
  write_file(tmp / "home/op2/cachex/maelo/x.iso", "renamed cache");
  fs::create_symlink(tmp / "home/op2/cachex", tmp / "home/op2/.cache");
  fs::create_symlink(tmp / "home/op", tmp / "home/op3");
  fs::create_directories(cache() / "dir.iso");
  ::mkfifo((cache() / "fifo.iso").c_str(), 0644);
  write_file(tmp / "sys/block/sdx/removable", "0\n");
  // The spaces around the 1 are ignored, so sdw counts as removable and the cases that use it
  // write.
  write_file(tmp / "sys/block/sdw/removable", " 1 \n");
  write_file(device().parent_path() / "sdw", std::string(DEVICE_SIZE, '\xAA'));

  struct Case {
    std::string iso;
    std::string device;
    // The override's value must be exactly "1": "true", " 1" and "01" leave the fixed disk sdx
    // refused.
    std::optional<std::string> allow;
    std::string message;  // empty: the job writes the drive
  } cases[] = {
      {cache() / "a.ISO", "/dev/sdz", {}, "ISO path rejected: \\\"" + root + "/home/op/.cache/maelo/a.ISO\\\""},
      {cache() / "b.Iso", "/dev/sdz", {}, "ISO path rejected: \\\"" + root + "/home/op/.cache/maelo/b.Iso\\\""},
      {cache() / ".iso", "/dev/sdz", {}, "ISO path rejected: \\\"" + root + "/home/op/.cache/maelo/.iso\\\""},
      // A final link is never followed; a link on the way is, and the rule looks where it led.
      {cache() / "link.iso", "/dev/sdz", {}, "Failed to canonicalize ISO path: Too many levels of symbolic links (os error 40)"},
      {tmp / "home/op2/.cache/maelo/x.iso", "/dev/sdz", {},
       "ISO path rejected: \\\"" + root + "/home/op2/cachex/maelo/x.iso\\\""},
      {cache() / "missing.iso", "/dev/sdz", {}, "Failed to canonicalize ISO path: No such file or directory (os error 2)"},
      {good + std::string("\0", 1), "/dev/sdz", {}, "Failed to canonicalize ISO path: path holds a NUL byte"},
      {good, "/dev/sdz1", {}, "Device path rejected: /dev/sdz1"},
      {good, "/dev/mmcblk0", {}, "Device path rejected: /dev/mmcblk0"},
      {good, "/dev/nvme0n1p1", {}, "Device path rejected: /dev/nvme0n1p1"},
      {good, "/dev/sdz\n", {}, "Device path rejected: /dev/sdz\\n"},
      {good, "/dev/sdy", {}, "Failed to read " + root + "/sys/block/sdy/removable: No such file or directory (os error 2)"},
      {good, "/dev/sdx", {}, "Device /dev/sdx is not removable"},
      {good, "/dev/sdx", "true", "Device /dev/sdx is not removable"},
      {good, "/dev/sdx", " 1", "Device /dev/sdx is not removable"},
      {good, "/dev/sdx", "01", "Device /dev/sdx is not removable"},
      {cache() / "dir.iso", "/dev/sdz", {}, "Failed to open ISO: not a regular file"},
      {cache() / "fifo.iso", "/dev/sdz", {}, "Failed to open ISO: not a regular file"},
      {good, "/dev/sdw", {}, ""},
      {tmp / "home/op3/.cache/maelo/kelvo.iso", "/dev/sdw", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso + " " + c.device);
    EnvGuard env(c.allow);
    // A fresh sink for each case, so the single expected event is not mixed with those of earlier
    // cases.
    sink = std::make_shared<RecordingSink>();
    flash(c.iso, c.device);
    // The cases that succeed write to sdw, so sdz still holds nothing but 0xAA for the checks of
    // the refused ones.
    if (c.message.empty()) {
      ASSERT_FALSE(sink->events().empty());
      EXPECT_EQ(sink->events().back().type, "kelvo_flash_event");
      continue;
    }
    EXPECT_THAT(sink->events(), ElementsAre(Event{"error_event", error_event(c.message)}));
    expect_device_holds("");
  }
  // umount leaves a log when it runs, so a missing log means that no case got as far as
  // unmounting.
  EXPECT_FALSE(fs::exists(bin() / "umount.log"));
}

// The operator swaps the cache directory with a link to a root-only
// directory that holds an image of the same name, over and over, while the
// writer runs: whatever each run sees, the root-only bytes never reach the
// drive. Bounded in runs and in time.
TEST_F(KelvoFlasherTest, SwappingTheCacheForALinkNeverCopiesAnotherImage) {
  const std::string cached = random_bytes(64 * 1024, 31);
  const std::string secret = random_bytes(64 * 1024, 32);
  write_file(cache() / "kelvo.iso", cached);
  // Readable by root alone, as is the folder around it. The job's caller in this fixture is root,
  // so permissions do not keep these bytes from the drive; the refusal has to come from where the
  // path leads.
  write_file(tmp / "root-only/store/kelvo.iso", secret, fs::perms(0600));
  fs::permissions(tmp / "root-only", fs::perms(0700));
  const std::string real_dir = cache().string();
  const std::string link = (cache().parent_path() / "maelo-swap").string();
  fs::create_symlink(tmp / "root-only/store", link);
  std::atomic<bool> done = false;
  // RENAME_EXCHANGE swaps the two names in one step. The cache path therefore exists at all times
  // and is either the real folder or the link, with no gap in which a job would merely find
  // nothing.
  std::jthread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, real_dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  // Ends the swapping however the loop is left, a failed assertion included.
  struct StopSwapping {
    // Declared after the thread and so destroyed before it: the flag is set first, then the
    // thread's destructor joins. The other way round the join would wait for a loop that nobody
    // ends.
    std::atomic<bool>& done;
    ~StopSwapping() { done = true; }
  } stop_swapping{done};
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Up to 150 runs, but no new one after 15 seconds, so a slow machine does fewer runs instead of
  // failing.
  for (int run = 0; run < 150 && std::chrono::steady_clock::now() < deadline; ++run) {
    SCOPED_TRACE(run);
    sink = std::make_shared<RecordingSink>();
    flash(real_dir + "/kelvo.iso");
    const std::string start_of_drive = read_file(device()).substr(0, secret.size());
    // Compared inside the macro rather than with ASSERT_NE, which would print 64 KiB of random
    // bytes on a failure.
    ASSERT_FALSE(start_of_drive == secret) << "the root-only image was copied";
    ASSERT_FALSE(sink->events().empty());
    // A run that met the link may end with a refusal, and that is fine. Only an announced end
    // obliges the drive to hold the cached image; the drive is not refilled between runs, so after
    // a refusal it may still hold the bytes of an earlier one.
    if (sink->events().back().type == "kelvo_flash_event") {
      ASSERT_TRUE(start_of_drive == cached) << "the drive holds neither image";
    }
  }
}

TEST_F(KelvoFlasherTest, WritesTheImageAfterUnmountingTheDrivesPartitions) {
  const std::string bytes = random_bytes(9 * MiB + 123, 7);
  write_file(cache() / "kelvo.iso", bytes);
  // Two lines must be left alone: sdza1 belongs to the disk sdza, and the mapper volume has
  // another name altogether. sdz1 is mounted in two places and so has to be unmounted twice.
  write_file(bin() / "mounts",
             "/dev/sdz1 /media/a vfat rw 0 0\n/dev/sdza1 /media/b ext4 rw 0 0\n/dev/sdz2 /media/c ext4 rw 0 0\n"
             "/dev/sdz1 /media/d vfat rw 0 0\n/dev/mapper/vg-x /srv ext4 rw 0 0\n");
  LogCapture logs;
  StdinFrom stdin_file(tmp / "stdin-of-daemon");
  flash((cache() / "kelvo.iso").string());
  // The child process must not get hold of the daemon's own standard input; what umount saw there
  // is compared with what the helper expects a child to see.
  EXPECT_EQ(read_file(bin() / "umount.stdin"), stdin_file.seen_by_child());
  auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"kelvo_flash_event", DONE}));
  // How many progress events there are depends on the machine's speed, and there may be none; the
  // loop bound is written as i + 1 so that it needs no subtraction from an unsigned size.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].type, "kelvo_flash_progress");
  expect_device_holds(bytes);
  // One call for each matching line, in the order of the mount table, with sdz1 listed again at
  // the end.
  EXPECT_EQ(read_file(bin() / "umount.log"), "/dev/sdz1\n/dev/sdz2\n/dev/sdz1\n");
  // The fake umount takes the lines it unmounts out of this file, so the job finds the drive free
  // when it looks at the table again.
  EXPECT_EQ(read_file(bin() / "mounts"), "/dev/sdza1 /media/b ext4 rw 0 0\n/dev/mapper/vg-x /srv ext4 rw 0 0\n");
  EXPECT_THAT(logs.messages(), ElementsAre("Kelvo flasher starting...", "Kelvo flasher stopped"));
}

// With no bytes there is no piece to copy and no progress to report, but the job still has to
// reach its normal end.
TEST_F(KelvoFlasherTest, AnEmptyImageIsSyncedAndAnnounced) {
  flash(image("empty.iso", 0));
  EXPECT_THAT(sink->events(), ElementsAre(Event{"kelvo_flash_event", DONE}));
  expect_device_holds("");
}

TEST_F(KelvoFlasherTest, AllowsAFixedDiskOnlyWithTheOverride) {
  write_file(tmp / "sys/block/sdz/removable", "0\n");
  EnvGuard env("1");
  const std::string bytes = random_bytes(MiB, 3);
  write_file(cache() / "kelvo.iso", bytes);
  flash((cache() / "kelvo.iso").string());
  EXPECT_EQ(sink->events().back(), (Event{"kelvo_flash_event", DONE}));
  expect_device_holds(bytes);
}

TEST_F(KelvoFlasherTest, NeverWritesTheDiskHoldingTheRootFileSystem) {
  // The job's root folder is the temporary tree, so the disk to protect is the one that holds the
  // tree. Its real device number is needed for the link below to be found.
  struct stat root {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &root), 0);
  write_file(tmp / "sys/devices/block/sdz/dev", "8:0\n");
  write_file(tmp / "sys/devices/block/sdz/sdz1/partition", "1\n");
  // Leads from that number to the partition sdz1, and from there to its parent sdz, whose name is
  // the one the job was asked to write.
  fs::create_symlink(tmp / "sys/devices/block/sdz/sdz1",
                     tmp / fmt::format("sys/dev/block/{}:{}", major(root.st_dev), minor(root.st_dev)));
  write_file(bin() / "mounts", "/dev/sdz1 / ext4 rw 0 0\n");
  // The override lets fixed disks through but does not lift the refusal of the root disk.
  EnvGuard env("1");
  flash(image("kelvo.iso", MiB));
  EXPECT_THAT(sink->events(), ElementsAre(Event{"error_event", error_event("Device /dev/sdz holds the root file system")}));
  // The table lists sdz1 as mounted on "/", so this shows that the refusal comes before any
  // attempt to unmount.
  EXPECT_FALSE(fs::exists(bin() / "umount.log"));
  expect_device_holds("");
}

TEST_F(KelvoFlasherTest, StopsAtTheFirstMountThatWillNotGo) {
  struct Case {
    // umount fails for the sources listed in `busy`. For those in `stays` it reports success but
    // the mount remains, so the job can notice it only by reading the table again.
    const char* busy;
    const char* stays;
    std::string message;
    // A failing umount ends the job at once, so sdz2 is not tried in the first case. In the second
    // both are tried, and only the look at the table afterwards refuses the drive.
    std::string tried;
  } cases[] = {
      {"/dev/sdz1\n", "", "Failed to unmount /dev/sdz1", "/dev/sdz1\n"},
      {"", "/dev/sdz2\n", "Device /dev/sdz still has mounted partitions", "/dev/sdz1\n/dev/sdz2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    sink = std::make_shared<RecordingSink>();
    fs::remove(bin() / "umount.log");
    // Written anew for each case because the fake umount removes lines from it.
    write_file(bin() / "mounts", "/dev/sdz1 /media/a vfat rw 0 0\n/dev/sdz2 /media/c ext4 rw 0 0\n");
    write_file(bin() / "busy", c.busy);
    write_file(bin() / "stays", c.stays);
    flash(image("kelvo.iso", MiB));
    EXPECT_THAT(sink->events(), ElementsAre(Event{"error_event", error_event(c.message)}));
    EXPECT_EQ(read_file(bin() / "umount.log"), c.tried);
    expect_device_holds("");
  }
}

TEST_F(KelvoFlasherTest, AWriteFailureEndsTheJob) {
  // /dev/full opens normally and fails each write with ENOSPC, which gives a write error without
  // filling a disk.
  fs::remove(device());
  fs::create_symlink("/dev/full", device());
  flash(image("kelvo.iso", MiB));
  EXPECT_THAT(sink->events(),
              ElementsAre(Event{"error_event", error_event("Failed to write to device: No space left on device (os error 28)")}));
}

TEST_F(KelvoFlasherTest, AFailedSendEndsTheJob) {
  // The sink still records what it is given but reports each send as failed. The end event is
  // therefore in the list, followed by the error event that its failure led to.
  sink->fail_sends();
  LogCapture logs;
  flash(image("kelvo.iso", MiB));
  EXPECT_THAT(sink->events(), ElementsAre(Event{"kelvo_flash_event", DONE}, Event{"error_event", error_event("bus gone")}));
  EXPECT_TRUE(contains(logs.messages(), "Kelvo flasher error: bus gone"));
}

TEST_F(KelvoFlasherTest, ReportsProgressAtMostEveryHalfSecond) {
  const std::size_t size = 96 * MiB + 5;
  // Enlarges the drive from 16 to 128 MiB to take the image. The added part reads as zeros and not
  // as 0xAA, so this test does not check the bytes past the image.
  fs::resize_file(device(), 128 * MiB);
  const std::string bytes = random_bytes(size, 11);
  write_file(cache() / "kelvo.iso", bytes);
  slow_down_runtime();
  // The copy no longer waits for the runtime: its pieces are spaced instead,
  // one at a time, so it lasts over a second.
  std::mutex one_at_a_time;
  platform::ImageCopy::Options paced;
  // The sleep happens with the lock held, so pieces started by several threads at once still
  // follow each other 50 ms apart instead of sleeping side by side.
  paced.before_piece = [&](platform::ImageCopy::PieceStart) {
    std::lock_guard lock(one_at_a_time);
    std::this_thread::sleep_for(50ms);
  };
  auto handle = start((cache() / "kelvo.iso").string(), "/dev/sdz", paced);
  ASSERT_TRUE(runtime.run_until([&] { return handle.finished(); }, 60s));
  auto events = sink->events();
  // At least one progress event and the end: with none, the loop below would pass without checking
  // anything.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (Event{"kelvo_flash_event", DONE}));
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(events[i].payload);
    ASSERT_EQ(events[i].type, "kelvo_flash_progress");
    auto progress = read_record<KelvoFlashProgress>(events[i].payload);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->total_bytes, size);
    // Starts from 0, so the first report must already show written bytes, and no later one may
    // repeat or fall behind the one before it.
    EXPECT_GT(progress->bytes_written, previous);
    // A report follows a written piece; only the image's short last piece can
    // end off the buffer's size (when the interval ran out just before it).
    EXPECT_LE(progress->bytes_written, size);
    if (progress->bytes_written != size) {
      EXPECT_EQ(progress->bytes_written % KELVO_COPY_BUFFER, 0u);
    }
    previous = progress->bytes_written;
    // The first report has no predecessor to measure from. The end event is outside the loop and
    // may follow the last report sooner than half a second.
    if (i > 0) {
      EXPECT_GE(events[i].at - events[i - 1].at, 500ms);
    }
  }
  std::string on_disk = read_file(device());
  EXPECT_TRUE(on_disk.compare(0, size, bytes) == 0);
}

// The copy is held after its first two pieces until it stops: the progress
// event shows them, and after the stop the drive holds them and nothing more.
TEST_F(KelvoFlasherTest, AStopDuringTheCopyEndsItSilently) {
  write_file(device(), std::string(128 * MiB, '\xAA'));
  const std::string bytes = random_bytes(96 * MiB, 13);
  write_file(cache() / "kelvo.iso", bytes);
  constexpr std::size_t HELD = 2 * KELVO_COPY_BUFFER;
  std::mutex mutex;
  // Nobody notifies it and its predicate stays false, so only the stop token ends the wait. That
  // takes a condition_variable_any, since a plain condition_variable has no wait with a stop
  // token.
  std::condition_variable_any never;
  platform::ImageCopy::Options held;
  held.before_piece = [&](platform::ImageCopy::PieceStart piece) {
    // The pieces at offset 0 and at one KELVO_COPY_BUFFER pass; the one at two and those after it
    // are held.
    if (piece.offset < HELD) return;
    std::unique_lock lock(mutex);
    never.wait(lock, piece.stopping, [] { return false; });
  };
  LogCapture logs;
  auto handle = start((cache() / "kelvo.iso").string(), "/dev/sdz", held);
  const Event progress{"kelvo_flash_progress", R"({"bytes_written":)" + std::to_string(HELD) + R"(,"total_bytes":)" +
                                                   std::to_string(bytes.size()) + "}"};
  // Waits for this exact report, which shows that both pieces are written and the others held, so
  // the stop comes at a known point of the copy.
  ASSERT_TRUE(runtime.run_until([&] { return !sink->events().empty() && sink->events().back() == progress; }, 60s));
  ASSERT_TRUE(runtime.stop(std::move(handle)));
  // A stop gives neither an end event nor an error event; the only trace of it is in the log.
  for (const auto& e : sink->events()) EXPECT_EQ(e.type, "kelvo_flash_progress");
  EXPECT_EQ(sink->events().back(), progress);
  EXPECT_TRUE(contains(logs.messages(), "Kelvo flash cancelled"));
  EXPECT_EQ(logs.messages().back(), "Kelvo flasher stopped");
  std::string on_disk = read_file(device());
  EXPECT_TRUE(on_disk.compare(0, HELD, bytes, 0, HELD) == 0) << "the pieces written before the stop differ";
  EXPECT_EQ(on_disk.find_first_not_of('\xAA', HELD), std::string::npos) << "written after the stop";
}

TEST_F(KelvoFlasherTest, AStopDuringTheUnmountingWritesNothing) {
  write_file(bin() / "mounts", "/dev/sdz1 /media/a vfat rw 0 0\n");
  // umount takes a long time over the sources listed here, which leaves time to stop the job in
  // the middle of it.
  write_file(bin() / "slow", "/dev/sdz1\n");
  LogCapture logs;
  auto handle = start(image("kelvo.iso", MiB));
  // The log appears while the slow umount is still running, so the job is known to be waiting for
  // it when the stop comes.
  ASSERT_TRUE(runtime.run_until([&] { return fs::exists(bin() / "umount.log"); }));
  ASSERT_TRUE(runtime.stop(std::move(handle)));
  // The slow unmount runs to its end first; on a busy machine that can outlast
  // the stop's wait, and the job then ends on its own.
  EXPECT_TRUE(runtime.run_until([&] { return contains(logs.messages(), "Kelvo flash cancelled"); }, 60s));
  EXPECT_THAT(sink->events(), IsEmpty());
  expect_device_holds("");
}


// ---- checks against the real kernel, each run in a child process of this binary ----

namespace real {

// Returns what the command wrote to its standard output. `status` receives the wait status from
// pclose, which is 0 only for a normal exit with code 0; if the pipe cannot be opened it keeps its
// old value, so callers should check the text as well.
std::string capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

// Used to probe for a tool or a right before a test relies on it, and for setup commands of which
// only success matters.
bool works(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs the disabled test `name` of this binary in a child, under `wrapper`.
void run_inner(const std::string& wrapper, const std::string& name) {
  int status = 0;
  // The process number is spelled out because "/proc/self" would mean whichever command of the
  // wrapper resolves it. The binary's own path is not needed this way.
  std::string out = capture(wrapper + " /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_also_run_disabled_tests --gtest_filter='" + name + "' 2>&1",
                            &status);
  // Shows at most the last 20000 characters of the child's output, where the failure is found.
  EXPECT_EQ(status, 0) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
  // A filter that matches no test also exits with 0, and so does a skipped test. Only this line
  // proves that the inner test ran and passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
}

// Someone may run the disabled tests directly. Without the wrapper's variable they fail here,
// before they mount anything in the machine's own namespace.
bool inside() { return std::getenv("MAELO_JOBS_INNER") != nullptr; }

// A loop device over a file of this test, named like a USB disk in a fixture /dev.
class LoopDisk {
 public:
  // `direct_io`: the loop device writes its backing file directly, as a real
  // drive takes writes (else through the backing file's page cache).
  LoopDisk(const fs::path& backing, const fs::path& node, std::size_t size, int sector_size = 512,
           bool direct_io = false) {
    write_file(backing, std::string(size, '\xAA'));
    // losetup picks a free loop device and prints its name, which is kept for detaching it later.
    // The sector size matters for direct writes, which must be aligned to it.
    loop_ = capture("losetup -f --show -b " + std::to_string(sector_size) + (direct_io ? " --direct-io=on" : "") +
                    " '" + backing.string() + "'");
    while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
    struct stat st {};
    // The constructor cannot return an error, so a failure leaves ok_ false and each test asserts
    // ok() before it uses the disk.
    if (loop_.empty() || ::stat(loop_.c_str(), &st) != 0) return;
    fs::create_directories(node.parent_path());
    // Makes a second node with the loop device's own number: opening TMP/dev/sdz reaches the loop
    // device, while the job sees the name of a USB disk.
    if (::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) == 0) ok_ = true;
  }
  ~LoopDisk() {
    // Detaches even when the node could not be made. Declare the disk after the TempDir, so that
    // it lets go of the backing file before the folder is removed.
    if (!loop_.empty()) works("losetup -d " + loop_);
  }
  bool ok() const { return ok_; }

 private:
  std::string loop_;
  bool ok_ = false;
};

// Writes `image` through the whole job onto the disk TMP/dev/sdz of a fixture
// tree made under TMP (removable, nothing mounted); the events it sent to `sink`.
std::vector<Event> flash_onto_sdz(const fs::path& tmp, const std::string& image,
                                  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>()) {
  // The disk itself is not made here; the caller must have put it at TMP/dev/sdz beforehand.
  write_file(tmp / "sys/block/sdz/removable", "1\n");
  fs::create_directories(tmp / "sys/dev/block");
  write_file(tmp / "mounts", "");
  write_file(tmp / "home/op/.cache/maelo/kelvo.iso", image);
  // This names the real umount, but the mount table is empty, so there is nothing to call it for.
  const KelvoPaths paths{(tmp / "sys/block").string(), (tmp / "sys/dev/block").string(), (tmp / "mounts").string(),
                         (tmp / "dev").string(), tmp.string(), "umount"};
  Runtime runtime;
  auto handle = KelvoFlashWorker::spawn(runtime.executor(), DbusHandle(sink),
                                        {(tmp / "home/op/.cache/maelo/kelvo.iso").string(), "/dev/sdz"},
                                        test::ROOT_CALLER, paths);
  EXPECT_TRUE(runtime.run_until([&] { return handle.finished(); }, 60s));
  return sink->events();
}

}  // namespace real

TEST(KelvoOnRealDisks, UnmountingAndExclusiveOpening) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Private propagation keeps the mounts made in the inner test from showing up in the machine's
  // own namespace, and they vanish with the child.
  if (!real::works("unshare -m --propagation private true")) GTEST_SKIP() << "no mount namespaces here";
  if (!real::works("losetup -f")) GTEST_SKIP() << "no free loop device";
  real::run_inner("MAELO_JOBS_INNER=1 unshare -m --propagation private", "KelvoOnRealDisks.DISABLED_Inner");
}

TEST(KelvoOnRealDisks, DISABLED_Inner) {
  ASSERT_TRUE(real::inside());
  TempDir tmp;
  real::LoopDisk disk(tmp / "backing.img", tmp / "dev/sdz", 8 * MiB);
  ASSERT_TRUE(disk.ok());
  write_file(tmp / "sys/block/sdz/removable", "1\n");
  fs::create_directories(tmp / "sys/dev/block");
  fs::create_directories(tmp / "mnt");
  const std::string bytes = random_bytes(3 * MiB + 17, 5);
  write_file(tmp / "home/op/.cache/maelo/kelvo.iso", bytes);
  // Unlike the fixture tests, this reads the kernel's own mount table and calls the real umount.
  const KelvoPaths paths{(tmp / "sys/block").string(), (tmp / "sys/dev/block").string(), "/proc/self/mounts",
                         (tmp / "dev").string(), tmp.path().string(), "umount"};
  // Takes a new runtime and sink each time, so each of the three runs below is judged by its own
  // events alone.
  auto flash = [&] {
    Runtime runtime;
    auto sink = std::make_shared<RecordingSink>();
    auto handle = KelvoFlashWorker::spawn(runtime.executor(), DbusHandle(sink),
                                          {(tmp / "home/op/.cache/maelo/kelvo.iso").string(), "/dev/sdz"},
                                        test::ROOT_CALLER, paths);
    EXPECT_TRUE(runtime.run_until([&] { return handle.finished(); }));
    return sink->events();
  };
  auto mount_partition = [&] {
    // The loop device has no partitions. tmpfs accepts any text as its source, so this puts a line
    // with "/dev/sdz1" into the mount table, which is all the job goes by.
    return real::works("mount -t tmpfs /dev/sdz1 '" + (tmp / "mnt").string() + "'");
  };
  // The space after the name keeps it from matching a longer one such as "/dev/sdz10".
  auto mounted = [] { return read_file("/proc/self/mounts").find("/dev/sdz1 ") != std::string::npos; };
  auto disk_bytes = [&] { return read_file(tmp / "dev/sdz"); };

  // A partition in use cannot be unmounted: nothing is written.
  ASSERT_TRUE(mount_partition());
  {
    // A background process whose working directory lies in the mount keeps it busy. Its output is
    // redirected because it would otherwise hold the pipe open, and capture() would wait the full
    // 30 seconds for the end of the output.
    real::capture("cd '" + (tmp / "mnt").string() + "' && (sleep 30 >/dev/null 2>&1 & echo $! > '" +
                  (tmp / "holder.pid").string() + "')");
    maelo::test::ProcessHandle holder(std::stoi(read_file(tmp / "holder.pid")));
    EXPECT_THAT(flash(), ElementsAre(Event{"error_event", error_event("Failed to unmount /dev/sdz1")}));
    // The failed unmount must end the job before the first write, so the disk is still 0xAA
    // throughout.
    EXPECT_EQ(disk_bytes().find_first_not_of('\xAA'), std::string::npos);
    holder.signal(SIGKILL);
  }

  // A disk another opener holds exclusively is refused with a clear error.
  for (int i = 0; i < 100 && mounted(); ++i) {
    // The killed process lets go of the mount only once it has really ended, so unmounting is
    // tried again for about two seconds: 100 rounds of 20 ms.
    real::works("umount /dev/sdz1");
    usleep(20000);
  }
  ASSERT_FALSE(mounted());
  {
    // On a block device, O_EXCL without O_CREAT claims the device, and a second opening with
    // O_EXCL then fails with EBUSY. Reading rights are enough for the claim.
    int holder = ::open((tmp / "dev/sdz").c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    EXPECT_THAT(flash(), ElementsAre(Event{"error_event",
                                           error_event("Failed to open device /dev/sdz: Device or resource busy (os error 16)")}));
    ::close(holder);
  }

  // The partition is unmounted and the image lands on the disk from its first byte.
  ASSERT_TRUE(mount_partition());
  auto events = flash();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"kelvo_flash_event", DONE}));
  // The job did the unmounting itself; the test has not called umount since it mounted the
  // partition again.
  EXPECT_FALSE(mounted());
  std::string on_disk = disk_bytes();
  ASSERT_EQ(on_disk.size(), 8 * MiB);
  EXPECT_TRUE(on_disk.compare(0, bytes.size(), bytes) == 0);
  EXPECT_EQ(on_disk.find_first_not_of('\xAA', bytes.size()), std::string::npos);
}

// The copy on real block devices, with the loop device writing its backing
// file through its page cache or directly: written directly where the disk
// takes it (the last piece's unaligned end through the page cache), or
// through the page cache throughout; flushed window by window, so no piece
// starts while the data the device has not been made to keep is at its
// bound; and the backing file holds exactly the image afterwards, with the
// bytes past it untouched.
TEST(KelvoOnRealDisks, CopiesDirectlyOrThroughThePageCacheWindowByWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!real::works("losetup -f")) GTEST_SKIP() << "no free loop device";
  using platform::ImageCopy;
  // Small windows: an image of a few dozen MiB crosses several.
  ImageCopy::Options options;
  // One piece per window and at most two unflushed, so an image of six or seven pieces has to wait
  // for flushes several times.
  options.window = ImageCopy::PIECE;
  options.unsynced_max = 2 * ImageCopy::PIECE;
  struct Case {
    const char* label;
    bool direct;
    int sector_size;
    bool loop_direct_io;
    // The odd remainders decide how the copy ends: 777 and 4099 bytes are not a whole number of
    // 512-byte sectors, so the end cannot be written directly. The sizes without a remainder can
    // be written directly throughout.
    std::size_t image_size;
  } cases[] = {
      // Three times the unflushed bound: the writers must wait for flushes.
      {"direct, 512-byte sectors, unaligned end", true, 512, false, 3 * options.unsynced_max + 777},
      {"direct, 4096-byte sectors, whole pieces", true, 4096, false, 3 * options.unsynced_max},
      {"through the page cache", false, 512, false, 3 * options.unsynced_max + 3},
      {"direct onto a loop device writing directly, unaligned end", true, 512, true, 3 * options.unsynced_max + 4099},
      {"direct onto a loop device writing directly, 4096-byte sectors", true, 4096, true, 3 * options.unsynced_max},
      {"through the page cache onto a loop device writing directly", false, 4096, true, 3 * options.unsynced_max + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    // The 8 MiB behind the image give a write that runs too far somewhere to land, where the last
    // check finds it.
    const std::size_t disk_size = c.image_size + 8 * MiB;
    real::LoopDisk disk(tmp / "backing.img", tmp / "dev/sdz", disk_size, c.sector_size, c.loop_direct_io);
    ASSERT_TRUE(disk.ok());
    // Each MiB differs, so a piece written at the wrong place shows.
    std::string bytes = random_bytes(std::min(c.image_size, MiB), 21);
    while (bytes.size() < c.image_size) bytes += bytes.substr(0, std::min(MiB, c.image_size - bytes.size()));
    // One random MiB is repeated above because that is fast; here each copy gets its own offset as
    // its first eight bytes, for example 1048576 at the start of the second MiB.
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += MiB) std::memcpy(bytes.data() + at, &at, 8);
    write_file(tmp / "image.iso", bytes);
    UniqueFd image(::open((tmp / "image.iso").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(image);
    auto opened = platform::open_disk_exclusive((tmp / "dev/sdz").string(), c.direct);
    ASSERT_TRUE(opened) << opened.error().message;
    // Checks that the requested way of writing was really granted; otherwise the direct cases
    // would quietly test the page cache.
    EXPECT_EQ(opened->direct, c.direct);
    std::mutex mutex;
    std::vector<ImageCopy::PieceStart> starts;
    ImageCopy::Options recorded = options;
    recorded.before_piece = [&](ImageCopy::PieceStart piece) {
      // The hook may be called from several writer threads at once, and the vector does not
      // protect itself.
      std::lock_guard lock(mutex);
      starts.push_back(piece);
    };
    {
      // The copy lives in its own scope, so it is gone before the recorded starts and the backing
      // file are looked at.
      ImageCopy copy(image.get(), bytes.size(), *opened, recorded);
      copy.start();
      auto outcome = copy.wait();
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(copy.written(), c.image_size);
      // A disk opened for direct writes still ends up in page cache mode when the image does not
      // fill its last sector, so direct() may differ from what was opened.
      EXPECT_EQ(copy.direct(), c.direct && c.image_size % c.sector_size == 0);
      // wait() only says that the pieces are written; after finish() the flushed count must cover
      // the whole image too.
      ASSERT_TRUE(copy.finish());
      EXPECT_EQ(copy.flushed(), c.image_size);
    }
    // Division rounded up: six pieces and 777 bytes make seven starts, exactly six pieces make
    // six. A piece started twice or left out changes the count.
    ASSERT_EQ(starts.size(), (c.image_size + ImageCopy::PIECE - 1) / ImageCopy::PIECE);
    bool flushed_during_copy = false;
    for (const auto& piece : starts) {
      // Each start carries the flushed count of that moment. With a bound of two pieces, the piece
      // at offset 4 * PIECE may start only once more than two pieces are flushed.
      EXPECT_LT(piece.offset - piece.flushed, options.unsynced_max) << piece.offset;
      flushed_during_copy = flushed_during_copy || piece.flushed > 0;
    }
    EXPECT_TRUE(flushed_during_copy);
    // Reads the backing file and not the device, so it shows what came out on the far side of the
    // loop device.
    const std::string on_disk = read_file(tmp / "backing.img");
    ASSERT_EQ(on_disk.size(), disk_size);
    EXPECT_TRUE(on_disk.compare(0, bytes.size(), bytes) == 0) << "image bytes differ";
    EXPECT_EQ(on_disk.find_first_not_of('\xAA', bytes.size()), std::string::npos) << "bytes past the image changed";
  }
}

// A stop in the middle: the copy is held after its first three pieces; once
// it stops, the held writers write nothing more.
TEST(KelvoOnRealDisks, ACopyStoppedInTheMiddleWritesNothingMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!real::works("losetup -f")) GTEST_SKIP() << "no free loop device";
  using platform::ImageCopy;
  TempDir tmp;
  const std::size_t size = 8 * ImageCopy::PIECE;
  constexpr std::size_t HELD = 3 * ImageCopy::PIECE;
  real::LoopDisk disk(tmp / "backing.img", tmp / "dev/sdz", size);
  ASSERT_TRUE(disk.ok());
  const std::string bytes = random_bytes(size, 22);
  write_file(tmp / "image.iso", bytes);
  UniqueFd image(::open((tmp / "image.iso").c_str(), O_RDONLY | O_CLOEXEC));
  auto opened = platform::open_disk_exclusive((tmp / "dev/sdz").string());
  ASSERT_TRUE(opened);
  std::mutex mutex;
  std::condition_variable_any never;
  std::atomic<int> ended = 0;
  ImageCopy::Options options;
  options.before_piece = [&](ImageCopy::PieceStart piece) {
    // Waiting releases the mutex, so several writers can be held here side by side, and the stop
    // wakes them all.
    if (piece.offset < HELD) return;
    std::unique_lock lock(mutex);
    never.wait(lock, piece.stopping, [] { return false; });
  };
  {
    ImageCopy copy(image.get(), size, *opened, options, [&] { ++ended; });
    copy.start();
    // Polls for up to about 20 seconds until the three free pieces are written; the assertion
    // after it also catches a count that went past them.
    for (int i = 0; i < 20000 && copy.written() < HELD; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(copy.written(), HELD);
    // No outcome yet: the copy is still under way when the scope ends, and its destructor has to
    // stop it and wake the held writers.
    EXPECT_FALSE(copy.outcome());
  }
  // The callback given to the copy is for a copy that ends by itself, not for one that is
  // destroyed while running.
  EXPECT_EQ(ended, 0) << "a stopped copy announced its end";
  ::fsync(opened->fd.get());
  const std::string on_disk = read_file(tmp / "backing.img");
  EXPECT_TRUE(on_disk.compare(0, HELD, bytes, 0, HELD) == 0);
  EXPECT_EQ(on_disk.find_first_not_of('\xAA', HELD), std::string::npos) << "written after the stop";
}

// A disk that ends before the image: the write that reaches its end fails
// with the device's error in the middle of the copy, the job reports it and
// never announces the end; in both loop modes.
TEST(KelvoOnRealDisks, AWriteFailingInTheMiddleEndsTheJobWithItsError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!real::works("losetup -f")) GTEST_SKIP() << "no free loop device";
  for (bool loop_direct_io : {false, true}) {
    SCOPED_TRACE(loop_direct_io ? "loop writing directly" : "loop through its page cache");
    TempDir tmp;
    // 10 MiB of disk for a 32 MiB image, so some pieces succeed before one runs into the end. The
    // job does not compare the sizes beforehand; the error is the kernel's ENOSPC.
    const std::size_t disk_size = 10 * MiB;
    real::LoopDisk disk(tmp / "backing.img", tmp / "dev/sdz", disk_size, 512, loop_direct_io);
    ASSERT_TRUE(disk.ok());
    const auto events = real::flash_onto_sdz(tmp.path(), random_bytes(32 * MiB, 23));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              (Event{"error_event", error_event("Failed to write to device: No space left on device (os error 28)")}));
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].type, "kelvo_flash_progress");
  }
}

// A disk that refuses direct writes (ramfs takes no O_DIRECT) is written
// through the page cache, in full, and synced before the end is announced.
TEST(KelvoOnRealDisks, ADiskRefusingDirectWritesIsWrittenThroughThePageCache) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!real::works("unshare -m --propagation private true")) GTEST_SKIP() << "no mount namespaces here";
  real::run_inner("MAELO_JOBS_INNER=1 unshare -m --propagation private",
                  "KelvoOnRealDisks.DISABLED_RefusingDirectInner");
}

TEST(KelvoOnRealDisks, DISABLED_RefusingDirectInner) {
  ASSERT_TRUE(real::inside());
  TempDir tmp;
  fs::create_directories(tmp / "dev");
  // Covers only the folder "dev", so the image and the sysfs files stay on the ordinary file
  // system and nothing but the drive refuses direct writes.
  ASSERT_TRUE(real::works("mount -t ramfs none '" + (tmp / "dev").string() + "'"));
  // Unmounted before the folder is removed: a mount point inside it would stop
  // the removal and leave the folder behind once this namespace has gone.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{(tmp / "dev").string()};
  const std::size_t disk_size = 24 * MiB;
  write_file(tmp / "dev/sdz", std::string(disk_size, '\xAA'));
  {
    // Asks for direct writes by default and must still succeed, falling back instead of failing.
    // The descriptor is closed at the end of this block, before the job opens the drive itself.
    auto opened = platform::open_disk_exclusive((tmp / "dev/sdz").string());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(opened->direct);
  }
  // Four whole buffers and 4095 bytes, so the end fits neither the buffer nor a sector.
  const std::string bytes = random_bytes(4 * KELVO_COPY_BUFFER + 4095, 24);
  const auto events = real::flash_onto_sdz(tmp.path(), bytes);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"kelvo_flash_event", DONE}));
  const std::string on_disk = read_file(tmp / "dev/sdz");
  ASSERT_EQ(on_disk.size(), disk_size);
  EXPECT_TRUE(on_disk.compare(0, bytes.size(), bytes) == 0) << "image bytes differ";
  EXPECT_EQ(on_disk.find_first_not_of('\xAA', bytes.size()), std::string::npos) << "bytes past the image changed";
}

// The final sync happens before the end is announced: the sink touches a
// marker path when the end event arrives, and the system call trace must show
// the device's fsync first.
TEST(KelvoOnRealDisks, SyncsBeforeAnnouncingTheEnd) {
  MAELO_SKIP_UNLESS_ROOT("the writer opens the image with the caller's ids, which only root may take");
  if (!real::works("strace -o /dev/null true")) GTEST_SKIP() << "strace cannot trace here";
  TempDir tmp;
  // LeakSanitizer cannot run under ptrace.
  real::run_inner("ASAN_OPTIONS=detect_leaks=0 MAELO_JOBS_INNER=" + tmp.path().string() + " strace -f -qq -e trace=fsync,access -o '" +
                      (tmp / "trace").string() + "'",
                  "KelvoOnRealDisks.DISABLED_SyncInner");
  // The child has ended by now, so the trace is complete. It holds only fsync and access calls, in
  // the order in which they were made.
  std::string trace = read_file(tmp / "trace");
  auto fsync_at = trace.find("fsync(");
  auto marker_at = trace.find("access(\"" + (tmp / "done-marker").string() + "\"");
  ASSERT_NE(fsync_at, std::string::npos);
  ASSERT_NE(marker_at, std::string::npos);
  EXPECT_LT(fsync_at, marker_at);
  // Cuts out the line of the first fsync and looks for its result, since a sync that failed would
  // not have put the image on the drive.
  EXPECT_NE(trace.substr(fsync_at, trace.find('\n', fsync_at) - fsync_at).find("= 0"), std::string::npos);
}

// Leaves a mark in the system call trace at the moment the end is announced, then records the
// event as usual.
class MarkingSink : public RecordingSink {
 public:
  explicit MarkingSink(fs::path marker) : marker_(std::move(marker)) {}
  boost::asio::awaitable<Result<void>> emit(std::string event_type, std::string payload) override {
    // The marker file need not exist: the call fails, but its path still appears in the trace.
    // This has to come before the strings are moved into the base class below.
    if (event_type == "kelvo_flash_event") ::access(marker_.c_str(), F_OK);
    co_return co_await RecordingSink::emit(std::move(event_type), std::move(payload));
  }

 private:
  fs::path marker_;
};

TEST(KelvoOnRealDisks, DISABLED_SyncInner) {
  ASSERT_TRUE(real::inside());
  // In this test the variable also carries the outer test's folder, so that both sides name the
  // same marker path.
  fs::path out = std::getenv("MAELO_JOBS_INNER");
  TempDir tmp;
  write_file(tmp / "sys/block/sdz/removable", "1\n");
  fs::create_directories(tmp / "sys/dev/block");
  write_file(tmp / "mounts", "");
  // An ordinary file is enough as the drive, because only the order of the calls is examined.
  write_file(tmp / "dev/sdz", std::string(2 * MiB, '\xAA'));
  write_file(tmp / "home/op/.cache/maelo/kelvo.iso", random_bytes(MiB, 9));
  const KelvoPaths paths{(tmp / "sys/block").string(), (tmp / "sys/dev/block").string(), (tmp / "mounts").string(),
                         (tmp / "dev").string(), tmp.path().string(), "umount"};
  Runtime runtime;
  auto sink = std::make_shared<MarkingSink>(out / "done-marker");
  auto handle = KelvoFlashWorker::spawn(runtime.executor(), DbusHandle(sink),
                                        {(tmp / "home/op/.cache/maelo/kelvo.iso").string(), "/dev/sdz"},
                                        test::ROOT_CALLER, paths);
  ASSERT_TRUE(runtime.run_until([&] { return handle.finished(); }));
  ASSERT_FALSE(sink->events().empty());
  EXPECT_EQ(sink->events().back(), (Event{"kelvo_flash_event", DONE}));
}

// "Done" means the drive is free: when the end is announced, another
// program's exclusive opening of the disk succeeds at once.
class ExclusiveOpeningSink : public RecordingSink {
 public:
  explicit ExclusiveOpeningSink(fs::path disk) : disk_(std::move(disk)) {}
  boost::asio::awaitable<Result<void>> emit(std::string event_type, std::string payload) override {
    if (event_type == "kelvo_flash_event") {
      // Opens as another program would, with a claim on the device. If the job still held its own
      // claim, this would fail with EBUSY.
      const int fd = ::open(disk_.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC);
      // Takes the error text right after the opening, before another call can change errno.
      opening_ = fd >= 0 ? "opened" : std::strerror(errno);
      // Gives the claim back at once, so the check itself does not keep the disk busy.
      if (fd >= 0) ::close(fd);
    }
    co_return co_await RecordingSink::emit(std::move(event_type), std::move(payload));
  }
  std::string opening() const { return opening_; }

 private:
  fs::path disk_;
  // Stays like this when no end event arrives, so the test then fails with a text that says why.
  std::string opening_ = "no end announced";
};

TEST(KelvoOnRealDisks, TheDriveIsFreeWhenTheEndIsAnnounced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: writes a loop device";
  if (!real::works("losetup -f")) GTEST_SKIP() << "no free loop device";
  TempDir tmp;
  // It must be a real block device: on an ordinary file O_EXCL claims nothing, and the opening
  // would succeed whether or not the job had let go.
  real::LoopDisk disk(tmp / "backing.img", tmp / "dev/sdz", 8 * MiB);
  ASSERT_TRUE(disk.ok());
  auto sink = std::make_shared<ExclusiveOpeningSink>(tmp / "dev/sdz");
  const auto events = real::flash_onto_sdz(tmp.path(), random_bytes(3 * MiB + 5, 11), sink);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"kelvo_flash_event", DONE}));
  EXPECT_EQ(sink->opening(), "opened");
}

}  // namespace
}  // namespace maelo
