/*
 * Tests a disk-image cache in three layers: the pure rules for names, checksums and folders, the
 * check that reads a cache on disk, and the download that fills it. The download tests drive the
 * real client against a local HTTP and HTTPS server shared by the suite, while the home folder,
 * name lock, recorder and captured log are fresh for each test. A typical test plants a cache
 * state, runs a download, then compares the returned text, the files left behind, the progress
 * events and the log lines. Events arrive through an emit callback and log lines through a global
 * observer, which has to be removed before the fixture it points into is destroyed.
 */
#include "kelvo_iso.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "flash_client/files.hpp"
#include "log.hpp"
#include "sha256.hpp"
#include "test_server.hpp"

namespace station::kelvo_iso {
// Failures show the record as the UI would see it.
void PrintTo(const KelvoIsoStatus& status, std::ostream* out) { *out << maelo::to_json(status); }
}  // namespace station::kelvo_iso

namespace {

using namespace station::kelvo_iso;
using download_test::pattern;
using download_test::read_file;
using download_test::TempDir;
using download_test::TestServer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both digests are made of letters, so changing their case alters the whole text and the
// case-folding tests cannot pass by accident.
const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(63, 'b') + "c";
const std::string kFifo = "<fifo>";  // in a table: the sidecar is a named pipe

// ---------------------------------------------------------------- cache rules

TEST(CacheRules, FileNames) {
  // 251 characters plus the four of ".iso" make 255, the longest name accepted; the table puts one
  // more "k" in front to get 256, which is refused.
  const std::string max_name = std::string(251, 'k') + ".iso";
  // The stem before ".iso" must not be empty, which is why "..iso" passes with the stem "." while
  // ".iso" fails. The name with a NUL is built with an explicit length of 6, since a plain literal
  // would end at "a" and test something else.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"kelvo-release-42.iso", true}, {"a.iso", true}, {"..iso", true}, {"a.b.iso", true},
      {"A_Z-09.iso", true}, {max_name, true},
      {"", false}, {"k" + max_name, false}, {"x.ISO", false}, {"x.iso.part", false},
      {".iso", false}, {"iso", false}, {".", false}, {"..", false}, {"a/b.iso", false},
      {"../a.iso", false}, {"a b.iso", false}, {"\xC3\xA4.iso", false},
      {std::string("a\0.iso", 6), false}, {"a\\b.iso", false}, {"x.iso ", false},
  };
  for (const auto& c : cases) {
    auto r = validate_cache_file_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << '"' << c.name << '"';
    // The error is read only when there is one, so a bad name that gets accepted shows up as a
    // failed expectation above and not as an access to a missing error.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message, "Invalid ISO cache filename");
    }
  }
}

TEST(CacheRules, NormalizeChecksum) {
  std::string upper = kDigestB;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // White space is trimmed at both ends, including Unicode spaces, and capitals are folded. The
  // case with a space in the middle is 32 + 1 + 31 = 64 characters long, so a length test alone
  // would let it through and the hex-digit rule has to refuse it.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {kDigestB, kDigestB},
      {"  " + upper + "\n", kDigestB},
      {"\xE3\x80\x80" + upper + "\xC2\xA0", kDigestB},  // ideographic and no-break spaces
      {kDigestB.substr(1), std::nullopt},
      {kDigestB + "0", std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {kDigestB.substr(0, 32) + " " + kDigestB.substr(33), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_sha256(c.text), c.want) << c.text;
}

TEST(CacheRules, ParseSidecar) {
  // The digest is the first word of the first line, and the file name after it plays no part. A
  // blank or malformed first line is final: the parser does not go on to a valid digest on the
  // second line, as the last case shows with 63 characters followed by a good line.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {kDigestA + "  kelvo.iso\n", kDigestA},
      {kDigestA, kDigestA},
      {kDigestA + "\r\n", kDigestA},
      {"\t " + kDigestA + " other-name.iso\nnext line\n", kDigestA},
      {"", std::nullopt},
      {"\n" + kDigestA + "\n", std::nullopt},
      {"   \r\n" + kDigestA, std::nullopt},
      {"abc " + kDigestA + "\n", std::nullopt},
      {kDigestA.substr(1) + "  x.iso\n" + kDigestA, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sha256sum(c.text), c.want) << c.text;
}

TEST(CacheRules, ChecksumsMatch) {
  std::string upper = kDigestB;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A missing recorded checksum matches nothing, so an image without a sidecar cannot count as
  // current.
  EXPECT_FALSE(checksums_match(std::nullopt, kDigestA));
  EXPECT_TRUE(checksums_match(upper, kDigestB));
  // Both arguments are normalized before they are compared, so white space or capitals on either
  // side do not matter.
  EXPECT_TRUE(checksums_match(kDigestA, " " + kDigestA + "\n"));
  EXPECT_FALSE(checksums_match(kDigestA, kDigestB));
  // Equal texts are not enough: "zz" is no digest, so two copies of it still do not match.
  EXPECT_FALSE(checksums_match(std::string("zz"), "zz"));
}

TEST(CacheRules, CacheDirFromHome) {
  // An empty HOME is taken as it is and gives a relative path, unlike an unset one, which is an
  // error.
  EXPECT_EQ(iso_cache_dir("/root").value(), fs::path("/root/.cache/maelo"));
  EXPECT_EQ(iso_cache_dir("").value(), fs::path(".cache/maelo"));
  // The null pointer stands for an unset HOME and the second value is not valid UTF-8; both give
  // the same text. The cast is needed because a bare nullptr next to a string literal leaves the
  // loop's list without a single element type.
  for (const char* bad : {static_cast<const char*>(nullptr), "/home/\xFF"}) {
    auto r = iso_cache_dir(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HOME environment variable not set");
  }
}

TEST(CacheRules, OneDownloadPerName) {
  IsoDownloadLock lock;
  auto first = lock.acquire("a.iso");
  ASSERT_TRUE(first);
  // The first guard is still alive here, so the name is taken and the second request fails at once
  // instead of waiting.
  auto again = lock.acquire("a.iso");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A download for this image is already in progress");
  EXPECT_TRUE(IsoDownloadLock(lock).acquire("b.iso"));  // copies share one set; b released at once
  {
    // Ownership of the name moves with the guard. The name stays taken while the new owner lives
    // and is freed at the closing brace, although the moved-from guard still exists after it.
    DownloadGuard moved = std::move(*first);
    EXPECT_FALSE(lock.acquire("a.iso"));
  }
  EXPECT_FALSE(lock.in_progress("a.iso"));
  EXPECT_TRUE(lock.acquire("a.iso"));
}

// ---------------------------------------------------------------- cache check

TEST(CacheCheck, Entries) {
  std::string upper = kDigestA;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The kinds of thing that can stand at the image's path. An image counts as cached when the path
  // leads to a regular file, directly or through a link; a directory or a dangling link does not
  // count.
  enum Image { none, file, directory, link_to_file, dangling_link };
  struct Case {
    const char* what;
    Image image;
    // No value means that no sidecar is created, which differs from a sidecar whose content cannot
    // be used: both leave the image cached but not up to date, yet they take different paths
    // through the check.
    std::optional<std::string> sidecar;
    bool cached, up_to_date;
  } cases[] = {
      {"empty cache", none, std::nullopt, false, false},
      {"sidecar without image", none, kDigestA + "  k.iso\n", false, false},
      {"image, no sidecar", file, std::nullopt, true, false},
      {"matching sidecar", file, kDigestA + "  k.iso\n", true, true},
      {"capitals and CR", file, upper + "  k.iso\r\n", true, true},
      {"another image's checksum", file, kDigestB + "  k.iso\n", true, false},
      {"blank first line", file, "\n" + kDigestA + "  k.iso\n", true, false},
      {"names another file", file, kDigestA + "  other.iso\n", true, true},
      {"not UTF-8", file, kDigestA + "  \xFF\n", true, false},
      {"directory with the name", directory, kDigestA + "  k.iso\n", false, false},
      {"link to a regular file", link_to_file, kDigestA + "  k.iso\n", true, true},
      {"dangling link", dangling_link, kDigestA + "  k.iso\n", false, false},
      {"sidecar is a pipe nobody writes", file, kFifo, true, false},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path dir = home.path() / ".cache" / "maelo";
    // The first case skips this, so it asks about a home where even the cache folder is missing.
    if (c.image != none || c.sidecar) fs::create_directories(dir);
    const fs::path image = dir / "k.iso";
    switch (c.image) {
      case none: break;
      // The content does not hash to the planted digest, yet the matching cases expect up to date:
      // the check trusts the sidecar and does not hash the image, so a large image costs nothing
      // to check.
      case file: std::ofstream(image) << "corrupt content is never read"; break;
      case directory: fs::create_directory(image); break;
      case link_to_file:
        std::ofstream(home.path() / "elsewhere.iso") << "x";
        fs::create_symlink(home.path() / "elsewhere.iso", image);
        break;
      case dangling_link: fs::create_symlink(home.path() / "missing.iso", image); break;
    }
    const fs::path sidecar = dir / "k.iso.sha256";
    // An optional without a value compares unequal to the marker, so the cases without a sidecar
    // are not taken for the pipe.
    const bool fifo = c.sidecar == kFifo;
    if (fifo)
      ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
    else if (c.sidecar)
      std::ofstream(sidecar, std::ios::binary) << *c.sidecar;
    // A check stuck opening the pipe is freed after a while by opening its other end, so a
    // regression fails here instead of hanging.
    std::atomic<bool> done{false}, rescued{false};
    std::thread watchdog;
    if (fifo)
      watchdog = std::thread([&] {
        // Fifty waits of 100 ms give the check about 5 s before it is rescued, and a check that
        // returns ends the wait within one step.
        for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) return;
        rescued = true;
        // Without O_NONBLOCK this open would itself block when no reader is there. With it, the
        // open succeeds if the check is waiting on the pipe and releases it, and otherwise fails
        // at once.
        int w = ::open(sidecar.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      });

    // The wanted checksum is passed in capitals with white space around it, so these cases also
    // show that the check normalizes its argument.
    auto r = check_kelvo_iso_update(" " + upper + "\n", "k.iso", {home.path().string()});
    done = true;
    // The thread is joined before any assertion that can leave the test, because destroying a
    // joinable thread terminates the process. The join also makes the rescued flag final before it
    // is read.
    if (watchdog.joinable()) watchdog.join();
    EXPECT_FALSE(rescued) << c.what << ": the check waited on the sidecar";
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    // The status takes up_to_date first and cached second, the reverse of the table's order. The
    // image's path is filled in even when nothing is cached there.
    EXPECT_EQ(*r, (KelvoIsoStatus{c.up_to_date, c.cached, image.string()})) << c.what;
  }
}

// A cache path that gives no folder holds no image: no error, both flags false.
TEST(CacheCheck, APathThatIsNoFolderHoldsNoImage) {
  struct Case {
    const char* what;
    const char* file;  // a plain file in the place of this part of the path
    const char* link;  // or a link of the operator's own in the place of the cache, to this
  } cases[] = {
      {"the cache is a plain file", ".cache/maelo", nullptr},
      {"its parent is a plain file", ".cache", nullptr},
      {"the cache is a link to a plain file", "elsewhere", ".cache/maelo"},
      {"the cache is a dangling link", nullptr, ".cache/maelo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    fs::create_directories(home.path() / ".cache");
    if (c.file) {
      // This matters for the case that replaces ".cache", which was just created as an empty
      // folder and has to go before a file can take its name. In the other cases there is nothing
      // to remove, which is no error.
      fs::remove(home.path() / c.file);
      std::ofstream(home.path() / c.file) << "not a folder";
    }
    // The link's target "elsewhere" exists in the third case, where the file was just written, and
    // is missing in the fourth, which makes that link dangle.
    if (c.link) fs::create_symlink(home.path() / "elsewhere", home.path() / c.link);
    auto r = check_kelvo_iso_update(kDigestA, "k.iso", {home.path().string()});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (KelvoIsoStatus{false, false, (home.path() / ".cache/maelo/k.iso").string()}));
  }
}

TEST(CacheCheck, RefusalsAndJson) {
  TempDir home;
  const CacheOptions opts{home.path().string()};
  // The name and the checksum are judged before the disk is looked at: a checksum of 63 or 65
  // characters is an error here, not merely an image that is out of date.
  struct Case {
    std::string checksum, name, error;
  } cases[] = {
      {kDigestA, "a/b.iso", "Invalid ISO cache filename"},
      {kDigestA.substr(1), "k.iso", "Vantry returned an invalid SHA-256 checksum"},
      {kDigestA + "a", "k.iso", "Vantry returned an invalid SHA-256 checksum"},
  };
  for (const auto& c : cases) {
    auto r = check_kelvo_iso_update(c.checksum, c.name, opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(fs::exists(home.path() / ".cache")) << "the check creates nothing";
  // The UI reads these texts, so member names and their order are pinned exactly. The path holds
  // quotes and a backslash to show that they are escaped.
  EXPECT_EQ(maelo::to_json(KelvoIsoStatus{false, true, "/h/\"q\"\\.iso"}),
            R"({"up_to_date":false,"cached":true,"iso_path":"/h/\"q\"\\.iso"})");
  EXPECT_EQ(maelo::to_json(DownloadProgress{5, 10, 2, "k.iso"}),
            R"({"downloaded":5,"total":10,"bytes_per_sec":2,"file_name":"k.iso"})");
}

// ---------------------------------------------------------------- downloads

struct Event {
  std::string name;
  nlohmann::json payload;
  // Taken from the steady clock, so the gaps measured between reports do not jump when the system
  // time is changed.
  Clock::time_point at;
};

// Collects progress events for inspection. The callback it hands out keeps a pointer to it, so the
// recorder has to outlive the download that uses the callback.
class Recorder {
 public:
  station::EmitFn fn() {
    return [this](std::string_view name, std::string payload) -> maelo::Result<void> {
      // The lock is needed because a download may emit from another thread than the one that reads
      // the events, as in the test with two downloads at once.
      std::lock_guard hold(mu_);
      // Parsing throws on malformed text, so a payload that is not valid JSON cannot pass
      // unnoticed.
      events_.push_back({std::string(name), nlohmann::json::parse(payload), Clock::now()});
      return {};
    };
  }
  std::vector<Event> events() const {
    // A copy is returned under the lock, so the caller can walk it while further events arrive.
    std::lock_guard hold(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class KelvoDownload : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its list of requests carries over from test to test. A
  // test that wants to show that nothing was fetched has to compare counts before and after.
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
    options_.home = home_.path().string();
    // The server's own authority is given to the client so that its https links verify; one
    // failure case swaps in another authority to see them refused.
    options_.ca_file = server_->ca_file();
    // Short enough to keep the stall cases quick: they pause for 6 s, so the client gives up after
    // about 2 s, well before the server would go on.
    options_.idle_timeout_s = 2;
    // The observer is global and captures this fixture, so TearDown clears it; a line logged later
    // would otherwise reach a destroyed object.
    station::log::set_observer([this](station::log::Level, std::string_view target, std::string_view m) {
      std::lock_guard hold(log_mu_);
      // Every line of the download names its module as the target.
      EXPECT_EQ(target, "zorvik_maelo_table_lib::kelvo_iso") << m;
      log_.emplace_back(m);
    });
  }
  void TearDown() override { station::log::set_observer(nullptr); }

  fs::path cache() const { return home_.path() / ".cache" / "maelo"; }
  std::vector<std::string> logs() {
    std::lock_guard hold(log_mu_);
    return log_;
  }
  // The server's generated body for a size is the same byte pattern, so the expected digest can be
  // computed here without asking it.
  static std::string digest_of(std::size_t size) { return station::Sha256::hex_of(pattern(size)); }
  // The cache entry as it stands, to show a failure left it untouched.
  std::vector<std::pair<std::string, std::string>> entry() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::exists(cache())) return out;
    for (const auto& e : fs::directory_iterator(cache()))
      out.emplace_back(e.path().filename().string(),
                       e.is_regular_file() ? read_file(e.path()) : std::string("<dir>"));
    // Directory iteration has no fixed order, so the list is sorted to make two snapshots
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The planted sidecar holds a digest unrelated to the image's text. That is enough here, since
  // these files serve to show whether they were replaced or left alone.
  void plant_earlier_image() {
    fs::create_directories(cache());
    std::ofstream(cache() / "k.iso") << "earlier image";
    std::ofstream(cache() / "k.iso.sha256") << kDigestB << "  k.iso\n";
  }

  static TestServer* server_;
  TempDir home_;
  DownloadOptions options_;
  Recorder events_;
  IsoDownloadLock lock_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};
TestServer* KelvoDownload::server_ = nullptr;

TEST_F(KelvoDownload, VerifiedImagesLandInTheCache) {
  // Successful transfers in different framings. A total of 0 in the event means that the length
  // was not announced, while 5000 surplus bytes after an announced length are ignored. The
  // redirect case passes with /redirect/9, and the failure table refuses /redirect/10, which
  // together pin the limit.
  constexpr std::size_t kSize = 300000;
  struct Case {
    const char* what;
    std::string url;
    std::uint64_t total;
  } cases[] = {
      {"plain", server_->http("/gen?size=300000&token=secret"), kSize},
      {"https", server_->https("/gen?size=300000"), kSize},
      {"no length", server_->http("/gen?size=300000&cl=0"), 0},
      {"chunked", server_->http("/gen?size=300000&chunked=1"), 0},
      {"chunked with trailer fields", server_->http("/gen?size=300000&chunked=1&trailer=1"), 0},
      {"more bytes than announced", server_->http("/gen?size=300000&extra=5000"), kSize},
      {"ten redirects", server_->http("/redirect/9/gen?size=300000"), kSize},
  };
  plant_earlier_image();
  // The folder starts out readable by others so that the mode test at the end shows the download
  // tightening an existing folder, not just creating a new one correctly.
  ASSERT_EQ(::chmod(cache().c_str(), 0755), 0);
  for (const auto& c : cases) {
    Recorder events;
    auto r = download_kelvo_iso(events.fn(), lock_, c.url, digest_of(kSize), "k.iso", options_);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(*r, (cache() / "k.iso").string());
    // The whole folder is compared, so this also shows that both temporary files are gone and that
    // the earlier image and sidecar were replaced.
    EXPECT_EQ(entry(), (decltype(entry()){{"k.iso", pattern(kSize)},
                                          {"k.iso.sha256", digest_of(kSize) + "  k.iso\n"}}))
        << c.what;
    auto ev = events.events();
    // These bodies arrive before the first half-second report is due, which leaves the final one.
    // That one gives the full size and a speed of 0.
    ASSERT_EQ(ev.size(), 1u) << c.what << ": a fast download reports once, at the end";
    EXPECT_EQ(ev[0].name, "iso-download-progress");
    EXPECT_EQ(ev[0].payload, (nlohmann::json{{"downloaded", kSize}, {"total", c.total},
                                             {"bytes_per_sec", 0}, {"file_name", "k.iso"}}));
    EXPECT_FALSE(lock_.in_progress("k.iso"));
  }
  auto lines = logs();
  ASSERT_GE(lines.size(), 2u);
  // The logged link has lost its query string. The first case carries a token there, and the loop
  // below makes sure that it appears in no line.
  EXPECT_EQ(lines[0], fmt::format("[KelvoIso] Downloading {} to \"{}\"", server_->http("/gen"),
                                  (cache() / "k.iso").string()));
  EXPECT_EQ(lines[1], fmt::format("[KelvoIso] Download complete and verified: {} bytes", kSize));
  for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the cache is the operator's alone";
}

TEST_F(KelvoDownload, FailuresLeaveTheEntryAsItWas) {
  constexpr std::size_t kSize = 200000;
  const std::string ok = digest_of(kSize);
  // The flip option makes the server alter the body, and this repeats the change by inverting the
  // first byte, so the mismatch text can be compared in full with the digest actually received.
  const std::string wrong = station::Sha256::hex_of([&] {
    auto p = pattern(kSize);
    p[0] = static_cast<char>(p[0] ^ 0xFF);
    return p;
  }());
  std::string upper = ok;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A text ending in ": " is matched as a prefix because the detail after it comes from the
  // network library or the system; the others are compared exactly. The redirect from https to
  // http names its target without the query string.
  struct Case {
    const char* what;
    std::string url, checksum, name;
    std::string error;  // exact, or a prefix when it ends in ": "
    std::string ca_file;
  } cases[] = {
      {"bad name", server_->http("/gen?size=1"), ok, "../k.iso", "Invalid ISO cache filename"},
      {"bad checksum", server_->http("/gen?size=1"), ok.substr(2), "k.iso",
       "Vantry returned an invalid SHA-256 checksum"},
      {"403", server_->http("/status?code=403"), ok, "k.iso",
       "Image download failed with status 403 Forbidden. Request a new download link and try again."},
      {"404 after a redirect", server_->http("/redirect/2/status?code=404"), ok, "k.iso",
       "Image download failed with status 404 Not Found. Request a new download link and try again."},
      {"500", server_->https("/status?code=500"), ok, "k.iso",
       "Image download failed with status 500 Internal Server Error. Request a new download link "
       "and try again."},
      {"wrong bytes", server_->http("/gen?size=200000&flip=1"), " " + upper, "k.iso",
       "Downloaded image checksum mismatch (expected " + ok + ", got " + wrong +
           "). The incomplete image was removed."},
      {"cut short", server_->http("/gen?size=200000&abort_at=70000"), ok, "k.iso",
       "Image download was interrupted: "},
      {"chunked cut short", server_->http("/gen?size=200000&chunked=1&abort_at=70000"), ok,
       "k.iso", "Image download was interrupted: "},
      {"stall in the body", server_->http("/gen?size=200000&stall_at=1000&stall_s=6"), ok, "k.iso",
       "Image download was interrupted: "},
      {"stall before the answer", server_->http("/gen?size=10&stall_head=6"), ok, "k.iso",
       "Image download request failed: "},
      {"eleven redirects", server_->http("/redirect/10/gen?size=10"), ok, "k.iso",
       "Image download request failed: "},
      {"redirect to ftp", server_->http("/to?loc=ftp://127.0.0.1/k.iso"), ok, "k.iso",
       "Image download request failed: "},
      {"redirect to file", server_->http("/to?loc=file:///etc/hostname"), ok, "k.iso",
       "Image download request failed: "},
      {"redirect from https to http", server_->https("/to?loc=" + server_->http("/gen%3Fsize%3D200000")), ok,
       "k.iso", "Image download request failed: redirect from https to a link that is not https refused: " +
                    server_->http("/gen")},
      {"unknown authority", server_->https("/gen?size=10"), ok, "k.iso",
       "Image download request failed: ", "other"},
      {"no server", "http://127.0.0.1:1/k.iso", ok, "k.iso", "Image download request failed: "},
      {"not a link", "::nonsense", ok, "k.iso", "Image download request failed: "},
  };
  plant_earlier_image();
  const auto before = entry();
  for (const auto& c : cases) {
    Recorder events;
    // A copy per case, so the foreign authority set for one case does not carry over to the next.
    DownloadOptions opts = options_;
    if (c.ca_file == "other") opts.ca_file = (fs::path(server_->ca_file()).parent_path() / "other-ca.pem").string();
    // Leftovers of a killed run go before the request, whatever its outcome.
    std::ofstream(cache() / "k.iso.part") << "stale";
    std::ofstream(cache() / "k.iso.sha256.part") << "stale";
    // Refusals of the name or checksum come before the cache is touched, so the stale files
    // planted above are still there afterwards and the entry would differ from the snapshot. They
    // are recognized by words in their expected text.
    const bool validated = c.error.find("Invalid") == std::string::npos &&
                           c.error.find("Vantry") == std::string::npos;

    auto r = download_kelvo_iso(events.fn(), lock_, c.url, c.checksum, c.name, opts);
    ASSERT_FALSE(r) << c.what;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
      // A prefix alone does not do: some detail has to follow it, or the operator would read a
      // text that breaks off at the colon.
      EXPECT_GT(r.error().message.size(), c.error.size()) << c.what;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    EXPECT_TRUE(events.events().empty()) << c.what << ": no failure reports progress";
    if (validated) {
      // The snapshot was taken before the stale files were planted, so equality shows two things:
      // the earlier image and sidecar are untouched, and both leftovers were removed.
      EXPECT_EQ(entry(), before) << c.what;
    }
    // Clears what the refused cases left behind; after the others there is nothing to remove.
    fs::remove(cache() / "k.iso.part");
    fs::remove(cache() / "k.iso.sha256.part");
    EXPECT_FALSE(lock_.in_progress("k.iso"));
  }
  // The success line starts with "Download complete", so this prefix also shows that no failed run
  // was logged as complete.
  for (const auto& l : logs()) EXPECT_TRUE(l.starts_with("[KelvoIso] Downloading ")) << l;
}

TEST_F(KelvoDownload, NothingIsTouchedBeforeTheRulesPass) {
  // 252 characters plus ".iso" make 256, one over the limit, so the call ends at the name rule,
  // before it creates a folder or logs a line.
  auto r = download_kelvo_iso(events_.fn(), lock_, server_->http("/gen?size=1"), kDigestA,
                              std::string(252, 'x') + ".iso", options_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(home_.path() / ".cache"));
  EXPECT_TRUE(server_->requests().empty() ||
              server_->requests().back().find(std::string(252, 'x')) == std::string::npos);
  EXPECT_TRUE(logs().empty());
}

// The blocks share one home and run in order, so a block clears away the obstacle it planted where
// a later one would trip over it.
TEST_F(KelvoDownload, FileSystemFaults) {
  const std::string ok = digest_of(1000);
  const std::string url = server_->http("/gen?size=1000");
  {  // the cache directory's place is taken by a file
    fs::create_directories(home_.path() / ".cache");
    std::ofstream(home_.path() / ".cache" / "maelo") << "not a directory";
    auto r = download_kelvo_iso(events_.fn(), lock_, url, ok, "k.iso", options_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to create ISO cache directory: ")) << r.error().message;
    fs::remove(home_.path() / ".cache" / "maelo");
  }
  {  // the final name is a directory that cannot be replaced
    // A file cannot be renamed over a directory, so the transfer and its checksum succeed and the
    // very last step for the image fails.
    fs::create_directories(cache() / "k.iso" / "inside");
    auto r = download_kelvo_iso(events_.fn(), lock_, url, ok, "k.iso", options_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to finalize downloaded ISO: ")) << r.error().message;
    EXPECT_FALSE(fs::exists(cache() / "k.iso.part"));
    fs::remove_all(cache() / "k.iso");
  }
  {  // the sidecar's name is a directory: the new image stays, the old sidecar too
    // The image is renamed into place before its sidecar, so a failure at the sidecar cannot take
    // the new image back.
    fs::create_directories(cache() / "k.iso.sha256" / "inside");
    auto r = download_kelvo_iso(events_.fn(), lock_, url, ok, "k.iso", options_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to finalize verified checksum: ")) << r.error().message;
    EXPECT_EQ(read_file(cache() / "k.iso"), pattern(1000));
    EXPECT_FALSE(fs::exists(cache() / "k.iso.sha256.part"));
    EXPECT_TRUE(fs::is_directory(cache() / "k.iso.sha256"));
  }
  {  // the disk fills up while streaming
    fs::create_directories(cache());
    std::ofstream(cache() / "k.iso") << "earlier image";
    auto r = [&] {
      // The limit of 100000 bytes is well under the 3000000 of the body, so a write fails midway.
      // It lives inside the lambda and ends with the call, so the rest of the test runs without
      // it.
      download_test::FileSizeLimit full(100000);
      return download_kelvo_iso(events_.fn(), lock_, server_->http("/gen?size=3000000"),
                                digest_of(3000000), "k.iso", options_);
    }();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to write image: ")) << r.error().message;
    EXPECT_FALSE(fs::exists(cache() / "k.iso.part"));
    EXPECT_EQ(read_file(cache() / "k.iso"), "earlier image");
  }
  {  // a stale part file that cannot be removed
    // The folder is not empty, so removing it as a leftover file fails, and the download stops
    // there instead of going on with a name it cannot use.
    fs::create_directories(cache() / "j.iso.part" / "inside");
    auto r = download_kelvo_iso(events_.fn(), lock_, url, ok, "j.iso", options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Failed to remove stale temporary file " +
                                          (cache() / "j.iso.part").string() + ": ", 0), 0u)
        << r.error().message;
  }
  // Even the run that had already replaced the image reported nothing, so the final progress event
  // is sent after the sidecar is in place as well.
  EXPECT_TRUE(events_.events().empty());
}

// A checksum file that cannot be written once the image has been replaced leaves the new
// image with none at all, never with the earlier image's: asked with either checksum, the
// check answers not up to date, and the page downloads again. The cache runs out of inodes
// between the two: the earlier image and its checksum file are still held open (a write of
// the image to a drive, a check reading it), so replacing them frees none.
TEST_F(KelvoDownload, AChecksumFileThatCannotBeWrittenLeavesNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs with few inodes as the cache";
  fs::create_directories(cache());
  // Its root, the earlier image and its checksum file; the new image's part file takes the last.
  ASSERT_EQ(::mount("tmpfs", cache().c_str(), "tmpfs", 0, "nr_inodes=4,mode=0700"), 0) << std::strerror(errno);
  // Unmounts on any way out, including a failed assertion, and before the fixture removes the home
  // folder around the mount. The lazy form works even while a file there is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{cache()};
  const std::string earlier = digest_of(1000), fresh = digest_of(3000);
  std::ofstream(cache() / "k.iso") << pattern(1000);
  std::ofstream(cache() / "k.iso.sha256") << earlier << "  k.iso\n";
  // An open descriptor keeps a file's inode in use after its name is gone, and this is what keeps
  // the file system full during the download.
  maelo::UniqueFd image(::open((cache() / "k.iso").c_str(), O_RDONLY | O_CLOEXEC));
  maelo::UniqueFd sidecar(::open((cache() / "k.iso.sha256").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(image && sidecar);

  // The four inodes are the root, the two earlier files and the new part file. Renaming the part
  // file over the image and dropping the old sidecar free none of them, so creating the new
  // sidecar's temporary file would take a fifth and fails for lack of space.
  auto r = download_kelvo_iso(events_.fn(), lock_, server_->http("/gen?size=3000"), fresh, "k.iso", options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to record verified checksum: No space left on device");
  EXPECT_TRUE(read_file(cache() / "k.iso") == pattern(3000)) << "the new image is in place";
  EXPECT_FALSE(fs::exists(cache() / "k.iso.sha256")) << "the earlier image's checksum file is still there";
  EXPECT_FALSE(fs::exists(cache() / "k.iso.sha256.part"));
  // Cached but not up to date, which is the answer that leads to another download.
  const KelvoIsoStatus stale{false, true, (cache() / "k.iso").string()};
  for (const auto& [what, checksum] :
       {std::pair{"the earlier image's", earlier}, std::pair{"the new image's", fresh}}) {
    auto checked = check_kelvo_iso_update(checksum, "k.iso", options_);
    ASSERT_TRUE(checked) << what << ": " << checked.error().message;
    EXPECT_EQ(*checked, stale) << "asked with " << what << " checksum";
  }

  // With the inodes back, the next download records its checksum again.
  image.reset();
  sidecar.reset();
  // With both descriptors closed, the root and the new image are the two inodes in use, which
  // leaves room for a part file and then a new sidecar.
  auto again = download_kelvo_iso(events_.fn(), lock_, server_->http("/gen?size=3000"), fresh, "k.iso", options_);
  ASSERT_TRUE(again) << again.error().message;
  auto checked = check_kelvo_iso_update(fresh, "k.iso", options_);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->up_to_date);
}

// On a shared home another user may have made the cache folder, or put a link
// of theirs in its place, with a verified-looking image in it: they could swap
// the image after any check. The check and the download refuse such a cache
// with a text that names it, and write nothing into it.
TEST_F(KelvoDownload, ACacheOfAnotherUserIsRefusedAndNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the cache to another user";
  constexpr uid_t kOther = 65534;
  const std::string ok = digest_of(1000);
  const fs::path elsewhere = home_.path() / "their-cache";
  // The two cases reach another user's folder in different ways, and the refusal has to tell them
  // apart: the first names the folder's owner, the second the link and its owner.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string refusal;
  } cases[] = {
      {"their folder, open to all",
       [&] {
         fs::create_directories(cache());
         ASSERT_EQ(::chown(cache().c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod(cache().c_str(), 0777), 0);
       },
       "it belongs to another user (uid 65534)"},
      {"their link to a folder of theirs",
       [&] {
         fs::create_directories(home_.path() / ".cache");
         fs::create_directories(elsewhere);
         ASSERT_EQ(::chown(elsewhere.c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
         fs::create_directory_symlink(elsewhere, cache());
         // Changes the owner of the link itself; chown would follow it and leave the link
         // belonging to the user who runs the test.
         ASSERT_EQ(::lchown(cache().c_str(), kOther, kOther), 0);
       },
       fmt::format("it is reached through \"{}\", a link of another user (uid 65534)", cache().string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // What they left there looks like a verified image of the release.
    const fs::path real = fs::is_symlink(cache()) ? elsewhere : cache();
    std::ofstream(real / "k.iso") << pattern(1000);
    std::ofstream(real / "k.iso.sha256") << ok << "  k.iso\n";
    const std::string refused = fmt::format("Refused the folder \"{}\": {}", cache().string(), c.refusal);
    const auto before = entry();
    // Counted before the calls because the server also remembers requests from earlier tests.
    const auto requests = server_->requests().size();

    // The planted sidecar matches the digest asked for, so without the test of ownership this
    // would come back as up to date.
    auto checked = check_kelvo_iso_update(ok, "k.iso", options_);
    ASSERT_FALSE(checked) << "their image was taken as the verified one";
    EXPECT_EQ(checked.error().message, refused);

    auto r = download_kelvo_iso(events_.fn(), lock_, server_->http("/gen?size=1000"), ok, "k.iso", options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to create ISO cache directory: " + refused);
    // The two calls leave exactly two log lines, and the download's line wraps the same refusal in
    // its own text.
    EXPECT_EQ(logs(), (std::vector<std::string>{"[KelvoIso] " + refused,
                                                "[KelvoIso] Failed to create ISO cache directory: " + refused}));
    {
      std::lock_guard hold(log_mu_);
      // Emptied so that the exact comparison of the log holds for the next case too.
      log_.clear();
    }
    EXPECT_EQ(entry(), before) << "nothing was written into their folder";
    EXPECT_EQ(server_->requests().size(), requests) << "nothing was fetched for it";
    EXPECT_FALSE(lock_.in_progress("k.iso"));
    // If the cache is a link, this removes the link and not its target, so the target is removed
    // separately.
    fs::remove_all(cache());
    fs::remove_all(elsewhere);
  }
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(KelvoDownload, ProgressEveryHalfSecondAfterAChunk) {
  // 24 chunks of 4 KiB, one every 100 ms: about 2.4 s of body.
  constexpr std::size_t kSize = 24 * 4096;
  auto r = download_kelvo_iso(events_.fn(), lock_,
                              server_->http("/gen?size=98304&chunk=4096&delay_ms=100"),
                              digest_of(kSize), "slow.iso", options_);
  ASSERT_TRUE(r) << r.error().message;
  auto ev = events_.events();
  // About 2.4 s of body with a report each half second gives some four reports and the final one;
  // three is the least accepted, to leave room for a slow machine.
  ASSERT_GE(ev.size(), 3u);
  std::uint64_t last = 0;
  // The last event is left out because it follows other rules: it may come soon after the one
  // before, and its speed is 0.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    const auto& p = ev[i].payload;
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
    last = p["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(p["total"], kSize);
    EXPECT_GT(p["bytes_per_sec"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(p["file_name"], "slow.iso");
    if (i > 0) {
      // 50 ms under the nominal half second, so small differences in when the callback is timed do
      // not fail the test.
      EXPECT_GE(ev[i].at - ev[i - 1].at, std::chrono::milliseconds(450));
    }
  }
  EXPECT_EQ(ev.back().payload, (nlohmann::json{{"downloaded", kSize}, {"total", kSize},
                                               {"bytes_per_sec", 0}, {"file_name", "slow.iso"}}));
}

// A stream that pauses: while it waits, every byte received so far is in the part file, and
// the last progress report is no older than the half-second cadence allows.
TEST_F(KelvoDownload, StalledStreamKeepsDiskAndProgressCurrent) {
  // Bursts of 64 KiB, one every 100 ms; after the eighth the server waits 1.2 s, then sends two more.
  constexpr std::size_t kBurst = 65536, kBefore = 8 * kBurst, kSize = 10 * kBurst;
  // The stall position is 8 x 65536 = 524288 and the size 10 x 65536 = 655360, matching the
  // constants above, so the pause falls exactly between the eighth and the ninth burst.
  const std::string target = "/gen?size=655360&chunk=65536&delay_ms=100&stall_at=524288&stall_s=1.2";
  DownloadOptions opts = options_;
  // Well above the pause of 1.2 s, so the stall is waited out and does not end the download as an
  // idle connection.
  opts.idle_timeout_s = 10;
  // Both transports are tried, since bytes could be held back in a different place when they pass
  // through decryption.
  for (const std::string& url : {server_->http(target), server_->https(target)}) {
    SCOPED_TRACE(url);
    const fs::path part = cache() / "stall.iso.part";
    struct Report {
      Clock::time_point at;
      std::uint64_t downloaded;
      std::uintmax_t on_disk;
    };
    std::mutex mu;
    std::vector<Report> reports;
    station::EmitFn emit = [&](std::string_view, std::string payload) -> maelo::Result<void> {
      const auto p = nlohmann::json::parse(payload);
      std::error_code ec;
      const auto size = fs::file_size(part, ec);  // gone at the final report, after the rename
      std::lock_guard hold(mu);
      // A failed size query is recorded as 0, because the call's own error value is the largest
      // number there is and would look like a full file.
      reports.push_back({Clock::now(), p["downloaded"].get<std::uint64_t>(), ec ? 0 : size});
      return {};
    };
    // The part file's size, sampled every few milliseconds.
    std::vector<std::pair<Clock::time_point, std::uintmax_t>> samples;
    std::atomic<bool> done{false};
    std::thread poller([&] {
      while (!done) {
        std::error_code ec;
        const auto size = fs::file_size(part, ec);
        if (!ec) samples.emplace_back(Clock::now(), size);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto r = download_kelvo_iso(emit, lock_, url, digest_of(kSize), "stall.iso", opts);
    done = true;
    // Joined before the first assertion that can leave the test, since the thread uses local
    // variables and must not outlive them.
    poller.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(cache() / "stall.iso"), pattern(kSize));

    // The pause, as seen on disk: the time the part file held exactly what came before it.
    std::optional<Clock::time_point> pause_begin, pause_end;
    // Kept for the failure text: it tells how far the file got if the bytes before the pause were
    // not written in full.
    std::uintmax_t most_before = 0;
    for (const auto& [at, size] : samples) {
      if (size <= kBefore) most_before = std::max(most_before, size);
      // The pause starts at the first sample with exactly the bytes of eight bursts and ends at
      // the first larger one. Data still held in memory would leave the file short of that size,
      // and no start would be found.
      if (size == kBefore && !pause_begin) pause_begin = at;
      if (size > kBefore && pause_begin && !pause_end) pause_end = at;
    }
    ASSERT_TRUE(pause_begin && pause_end) << "the part file never held the " << kBefore
                                          << " bytes received before the pause; at most " << most_before;
    // The server waits 1.2 s; 800 ms leaves 400 ms for late samples and scheduling.
    EXPECT_GE(*pause_end - *pause_begin, std::chrono::milliseconds(800));

    std::lock_guard hold(mu);
    ASSERT_GE(reports.size(), 2u);
    // Stops before the final report, which is made after the rename, when the part file is gone
    // and its size was recorded as 0.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i)
      EXPECT_LE(reports[i].downloaded, reports[i].on_disk) << "report " << i << " counts bytes not yet written";
    const Report* last_before = nullptr;  // the last report made before the pause ended
    for (const auto& rep : reports)
      if (rep.downloaded <= kBefore) last_before = &rep;
    ASSERT_NE(last_before, nullptr);
    // A chunk that arrives half a second after a report brings the next one, so the bytes
    // received before the pause all came within 500 ms of the last report (plus polling slack).
    EXPECT_LE(*pause_begin - last_before->at, std::chrono::milliseconds(700))
        << "last report " << last_before->downloaded << " bytes";
    EXPECT_EQ(reports.back().downloaded, kSize);
  }
}

TEST_F(KelvoDownload, OneDownloadPerNameAtATime) {
  constexpr std::size_t kSize = 20 * 4096;
  const std::string slow = server_->http("/gen?size=81920&chunk=4096&delay_ms=50");
  // Starts as a failure, so the assertion after the join can pass only if the thread stored a
  // successful result.
  maelo::Result<std::string> first = maelo::fail("not run");
  std::thread runner([&] {
    first = download_kelvo_iso(events_.fn(), lock_, slow, digest_of(kSize), "k.iso", options_);
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The part file shows that the first download holds the name. Its body takes about 20 x 50 ms =
  // 1 s, which leaves time to start the second while it is still running.
  while (!fs::exists(cache() / "k.iso.part") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(cache() / "k.iso.part"));

  Recorder other_events;
  // The name has to be refused before leftovers are cleared, because to the second call the
  // running download's part file would look like a stale one.
  auto second = download_kelvo_iso(other_events.fn(), lock_, slow, digest_of(kSize), "k.iso", options_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A download for this image is already in progress");
  EXPECT_TRUE(fs::exists(cache() / "k.iso.part")) << "the running download keeps its file";
  // Another name runs side by side.
  auto side = download_kelvo_iso(other_events.fn(), lock_, server_->http("/gen?size=1000"),
                                 digest_of(1000), "other.iso", options_);
  EXPECT_TRUE(side) << side.error().message;
  // The result belongs to the other thread until it ends, so it is read after the join.
  runner.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(read_file(cache() / "k.iso"), pattern(kSize));
  // The refused call and the side download use the other recorder, so any other name here would
  // mean that events went to the wrong callback.
  for (const auto& e : events_.events()) EXPECT_EQ(e.payload["file_name"], "k.iso");
  // The name is free again once the first call ended.
  EXPECT_TRUE(download_kelvo_iso(nullptr, lock_, server_->http("/gen?size=1000"), digest_of(1000),
                                 "k.iso", options_));
}

}  // namespace
