// The Kelvo image cache on a disk that stalls (an ext4 on a loop device,
// frozen with fsfreeze): the image download waits for its disk alone, while an
// update download and a QA agent call beside it run at their usual speed and
// keep their own limits; a stall shorter than the disk's limit costs the image
// nothing (its network idle limit does not count the disk's silence), a longer
// one is reported as the cache's stall and cleans up once the disk answers.
// Root only (loop devices and mounts); skipped with the reason elsewhere.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "custom_updater.hpp"
#include "flash_client/proxy.hpp"
#include "kelvo_iso.hpp"
#include "log.hpp"
#include "private_bus.hpp"
#include "qa_agent.hpp"
#include "sha256.hpp"
#include "test_server.hpp"

namespace {

using download_test::pattern;
using download_test::TempDir;
using download_test::TestServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// An ext4 file system on a loop device, mounted at `mount_point`; it can be
// frozen (every write to it then waits) and thawed. Thawed and unmounted at the end.
class FreezableDisk {
 public:
  FreezableDisk(const fs::path& image, const fs::path& mount_point) : mount_point_(mount_point) {
    if (::geteuid() != 0) {
      skip_ = "needs root to mount a loop device";
      return;
    }
    fs::create_directories(mount_point);
    if (!quietly("truncate -s 256M '" + image.string() + "'") || !quietly("mkfs.ext4 -q -F '" + image.string() + "'")) {
      skip_ = "mkfs.ext4 is not available";
      return;
    }
    if (!quietly("mount -o loop '" + image.string() + "' '" + mount_point.string() + "'")) {
      skip_ = "no loop device could be mounted";
      return;
    }
    mounted_ = true;
  }
  ~FreezableDisk() {
    thaw();
    if (mounted_) quietly("umount '" + mount_point_.string() + "'");
  }
  const std::string& skip_reason() const { return skip_; }
  bool freeze() { return frozen_ = quietly("fsfreeze -f '" + mount_point_.string() + "'"); }
  void thaw() {
    if (frozen_) quietly("fsfreeze -u '" + mount_point_.string() + "'");
    frozen_ = false;
  }

 private:
  fs::path mount_point_;
  std::string skip_;
  bool mounted_ = false;
  bool frozen_ = false;
};

class StalledCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    disk_ = std::make_unique<FreezableDisk>(work_.path() / "disk.img", cache());
    if (!disk_->skip_reason().empty()) GTEST_SKIP() << disk_->skip_reason();
    ASSERT_EQ(server_->error(), "");
    ASSERT_TRUE(bus_.ok()) << bus_.start_error();
    auto conn = bus_.connect();
    ASSERT_TRUE(conn);
    proxy_ = std::make_unique<maelo::FlashInterfaceProxy>(*conn);
    options_.home = home().string();
    options_.ca_file = server_->ca_file();
    // The network's limit, shorter than every stall below.
    options_.idle_timeout_s = 2;
    station::log::set_observer([](station::log::Level, std::string_view, std::string_view) {});
  }
  void TearDown() override {
    disk_.reset();
    station::log::set_observer(nullptr);
  }

  fs::path home() const { return work_.path() / "home"; }
  fs::path cache() const { return home() / ".cache" / "maelo"; }

  // 48 MiB at about 6 MiB/s: the download is still streaming when the disk stops.
  static constexpr std::size_t kImage = 48 << 20;
  std::string image_url() const {
    return server_->http("/gen?size=" + std::to_string(kImage) + "&chunk=262144&delay_ms=40");
  }
  static const std::string& image_digest() {
    static const std::string d = station::Sha256::hex_of(pattern(kImage));
    return d;
  }

  std::future<maelo::Result<std::string>> start_image(station::kelvo_iso::DownloadOptions options) {
    return std::async(std::launch::async, [this, options] {
      return station::kelvo_iso::download_kelvo_iso(
          [this](std::string_view, std::string payload) -> maelo::Result<void> {
            auto p = nlohmann::json::parse(payload);
            std::lock_guard hold(mu_);
            downloaded_ = p["downloaded"].get<std::uint64_t>();
            return {};
          },
          lock_, image_url(), image_digest(), "k.iso", options);
    });
  }
  std::uint64_t downloaded() {
    std::lock_guard hold(mu_);
    return downloaded_;
  }

  // What must go on while the cache stalls: a 4 MiB update download (its
  // hand-off then fails, as no daemon owns the name on this bus) and a QA
  // agent call, each with its time from start to answer.
  void expect_the_others_unaffected() {
    station::custom_updater::UpdateOptions update;
    update.target_dir = work_.path();
    update.ca_file = server_->ca_file();
    update.idle_timeout_s = 2;
    const auto requests_before = server_->requests().size();
    auto t0 = Clock::now();
    auto updated = station::custom_updater::download_and_install_update(
        {}, server_->http("/gen?size=4194304"), {}, *proxy_, update);
    const auto update_time = Clock::now() - t0;
    ASSERT_FALSE(updated);
    // It got as far as the hand-off: the package was fetched whole.
    EXPECT_EQ(updated.error().message.find("Request failed"), std::string::npos) << updated.error().message;
    EXPECT_LT(update_time, 15s) << updated.error().message;
    EXPECT_GT(server_->requests().size(), requests_before);

    expect_a_qa_call_answered();
  }

  // A QA agent call answers within its own limit of 2 s. The test server has no agent's
  // route: it answers 404 at once. A call still waiting after 10 s fails the test, and the
  // disk is thawed to let it end.
  void expect_a_qa_call_answered() {
    auto qa = std::async(std::launch::async, [this] {
      const auto t0 = Clock::now();
      auto status = station::qa_agent_status(
          {"127.0.0.1"},
          static_cast<std::uint16_t>(std::stoi(server_->http("").substr(std::string("http://127.0.0.1:").size()))));
      return std::pair{std::move(status), Clock::now() - t0};
    });
    if (qa.wait_for(10s) != std::future_status::ready) {
      disk_->thaw();  // the waiting call ends only then
      FAIL() << "the QA call waited for the disk";
    }
    auto [status, took] = qa.get();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("404"), std::string::npos) << status.error().message;
    EXPECT_LT(took, 2s) << status.error().message;
  }

  // True while a descriptor of this process names a file below `dir`.
  static bool holds_a_file_below(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      const auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(dir.string() + "/")) return true;
    }
    return false;
  }

  static TestServer* server_;
  TempDir work_;
  std::unique_ptr<FreezableDisk> disk_;
  maelo::test::PrivateBus bus_;
  std::unique_ptr<maelo::FlashInterfaceProxy> proxy_;
  station::kelvo_iso::DownloadOptions options_;
  station::kelvo_iso::IsoDownloadLock lock_;
  std::mutex mu_;
  std::uint64_t downloaded_ = 0;
};
TestServer* StalledCache::server_ = nullptr;

TEST_F(StalledCache, AShortStallHoldsUpOnlyTheImageWhichThenCompletes) {
  auto image = start_image(options_);
  ASSERT_TRUE(wait_for([&] { return downloaded() > 0; }, 60s)) << "the image download never reported progress";
  ASSERT_TRUE(disk_->freeze());
  const auto frozen_at = Clock::now();
  expect_the_others_unaffected();
  // The stall outlasts the network's idle limit, which must not count it.
  std::this_thread::sleep_for(5s - (Clock::now() - frozen_at));
  EXPECT_EQ(image.wait_for(0s), std::future_status::timeout) << "the image download ended during the stall";
  disk_->thaw();
  ASSERT_EQ(image.wait_for(120s), std::future_status::ready);
  auto path = image.get();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, (cache() / "k.iso").string());
  EXPECT_EQ(station::Sha256::hex_of(download_test::read_file(cache() / "k.iso")), image_digest());
}

TEST_F(StalledCache, ALongStallIsTheCachesAndCleansUpWhenTheDiskAnswers) {
  auto options = options_;
  options.disk_stall_timeout_s = 3;
  auto image = start_image(options);
  ASSERT_TRUE(wait_for([&] { return downloaded() > 0; }, 60s)) << "the image download never reported progress";
  ASSERT_TRUE(disk_->freeze());
  const auto frozen_at = Clock::now();
  ASSERT_EQ(image.wait_for(60s), std::future_status::ready);
  // Counted from the start of the write that met the freeze, a moment before it.
  EXPECT_GE(Clock::now() - frozen_at, 2s);
  auto failed = image.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Writing the image to the cache stalled: no write to " + cache().string() +
                                        " finished for 3 seconds");
  expect_the_others_unaffected();
  // Still running on its stuck write: the name stays taken and its part file stays.
  auto again = station::kelvo_iso::download_kelvo_iso({}, lock_, image_url(), image_digest(), "k.iso", options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A download for this image is already in progress");

  disk_->thaw();
  // The stuck write returns, the download stops there and removes its part file.
  EXPECT_TRUE(wait_for([&] { return !lock_.in_progress("k.iso"); }, 60s));
  EXPECT_FALSE(fs::exists(cache() / "k.iso.part"));
  EXPECT_FALSE(fs::exists(cache() / "k.iso"));
  auto fresh = station::kelvo_iso::download_kelvo_iso({}, lock_, server_->http("/gen?size=1048576"),
                                                      station::Sha256::hex_of(pattern(1 << 20)), "k.iso", options);
  ASSERT_TRUE(fresh) << fresh.error().message;
}

}  // namespace

namespace {

// The update's folder on the disk that stalls, standing in for /var/tmp: the update download
// waits for its disk alone, a QA call beside it answers at its usual speed, and once a write
// has been held for the limit the update fails with a text that names the disk, not the
// network (whose idle limit is shorter than the stall, and does not count it).
TEST_F(StalledCache, AStalledUpdateFolderEndsOnlyTheUpdateAndIsNamed) {
  const fs::path folder = cache();
  station::custom_updater::UpdateOptions update;
  update.target_dir = folder;
  update.ca_file = server_->ca_file();
  update.idle_timeout_s = 2;
  update.disk_stall_timeout_s = 3;
  std::atomic<std::uint64_t> received{0};
  auto updating = std::async(std::launch::async, [&] {
    return station::custom_updater::download_and_install_update(
        [&](std::string_view, std::string payload) -> maelo::Result<void> {
          received = nlohmann::json::parse(payload)["downloaded"].get<std::uint64_t>();
          return {};
        },
        image_url(), {}, *proxy_, update);
  });
  // However the test ends, the disk thaws before the calls above are waited for.
  struct Thaw {
    FreezableDisk& disk;
    ~Thaw() { disk.thaw(); }
  } thaw{*disk_};
  ASSERT_TRUE(wait_for([&] { return received > 0; }, 60s)) << "the update download never reported progress";
  ASSERT_TRUE(disk_->freeze());
  const auto frozen_at = Clock::now();
  expect_a_qa_call_answered();

  ASSERT_EQ(updating.wait_for(60s), std::future_status::ready) << "the update download never ended";
  // Counted from the start of the write that met the freeze, a moment before it.
  EXPECT_GE(Clock::now() - frozen_at, 2s);
  auto failed = updating.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Writing the update to " + folder.string() + " stalled: no write finished for 3 seconds");
  // Its write still held, the download holds up no later call either.
  expect_a_qa_call_answered();
  const auto stopped_at = received.load();

  disk_->thaw();
  // The held write returns, and the download stops there: no more bytes, no more reports.
  EXPECT_TRUE(wait_for([&] { return !holds_a_file_below(folder); }, 60s)) << "the update's file is still open";
  EXPECT_EQ(received.load(), stopped_at);
}

}  // namespace
