// The dock's listing, board packages, dock cycle, settle wait and scan warnings,
// all on fixture trees.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "flash_client/records.hpp"
#include "nvme_fixture.hpp"
#include "runtime/log.hpp"
#include "workers/nvme_scan.hpp"

namespace maelo {
namespace {

using test::DockTree;
using test::FixtureDrive;
namespace fs = std::filesystem;

// The fields the listing table compares. Serial, model, size and state are left out here and have
// their own test, so a case stays readable. The defaulted comparison lets whole vectors be
// compared at once.
struct Listed {
  std::uint32_t bay;
  std::string device;
  std::string by_path;
  bool ready;
  std::optional<std::string> note;
  bool operator==(const Listed&) const = default;
};

// Keeps the order of the input, so a comparison of the result checks the order of the bays as well
// as their contents.
std::vector<Listed> brief(const std::vector<NvmeBay>& bays) {
  std::vector<Listed> out;
  for (auto& b : bays) out.push_back({b.bay, b.device, b.by_path, b.ready, b.note});
  return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. A
// missing note prints as "-", which keeps it apart from an empty one.
void PrintTo(const Listed& l, std::ostream* os) {
  *os << l.bay << " " << l.device << " " << l.by_path << " " << l.ready << " " << l.note.value_or("-");
}

// One tree and the listing it must give. The setup is a std::function and not a plain function
// pointer because one of the cases captures a local.
struct ListingCase {
  std::string name;
  std::function<void(DockTree&)> setup;
  std::vector<Listed> expected;
};

TEST(NvmeListing, RulesOfTheListing) {
  const std::string in_use_mount = "drive is in use: a partition is mounted";
  const std::vector<ListingCase> cases = {
      {"bays follow by-path byte order, not kernel names",
       [](DockTree& t) {
         // The by-path names run against the kernel names on purpose: 0a sorts before 0b, so
         // nvme1n1 becomes bay 1 and nvme0n1 bay 2. Sorting by kernel name would give the
         // opposite.
         t.add_drive({.name = "nvme0n1", .by_path = "pci-0000:0b:00.0-nvme-1"});
         t.add_drive({.name = "nvme1n1", .by_path = "pci-0000:0a:00.0-nvme-1"});
       },
       {{1, "nvme1n1", "pci-0000:0a:00.0-nvme-1", true, {}}, {2, "nvme0n1", "pci-0000:0b:00.0-nvme-1", true, {}}}},
      {"a mounted partition hides its namespace only",
       [](DockTree& t) {
         t.add_drive({.name = "nvme0n1", .by_path = "a"});
         t.add_drive({.name = "nvme0n10", .by_path = "b"});
         t.add_drive({.name = "nvme0n2", .by_path = "c"});
         t.add_drive({.name = "nvme0n3", .by_path = "d"});
         // nvme0n1p2 stands for the namespace nvme0n1. A plain prefix match would hide nvme0n10
         // too, which only shares its first characters. Bays are numbered after hiding: the drive
         // at "b" is bay 1, not bay 2.
         test::write_file(t.paths.proc_mounts, "/dev/nvme0n1p2 /mnt ext4 rw 0 0\n/dev/nvme0n3p1 /x vfat rw 0 0\n");
       },
       {{1, "nvme0n10", "b", true, {}}, {2, "nvme0n2", "c", true, {}}}},
      {"/dev/nvme0n10p1 hides nvme0n10 only",
       [](DockTree& t) {
         t.add_drive({.name = "nvme0n1", .by_path = "a"});
         t.add_drive({.name = "nvme0n10", .by_path = "b"});
         // The reverse of the case before: the mounted name is the longer one, and the shorter
         // nvme0n1 must stay.
         test::write_file(t.paths.proc_mounts, "/dev/nvme0n10p1 /mnt ext4 rw 0 0\n");
       },
       {{1, "nvme0n1", "a", true, {}}}},
      {"no link, or only a -part link: not listed",
       [](DockTree& t) {
         // An empty by_path gives the drive no link at all, and without a link there is no stable
         // place to number it by.
         t.add_drive({.name = "nvme0n1", .by_path = ""});
         t.add_drive({.name = "nvme1n1", .by_path = "pci-x-nvme-1-part1"});
         t.add_drive({.name = "nvme2n1", .by_path = "z"});
         // This drive has two links, and "a-part2" sorts before "z". The listing must still report
         // "z", so partition links are dropped before a link is chosen, not only when they are the
         // sole one.
         t.link("a-part2", "nvme2n1");
       },
       {{1, "nvme2n1", "z", true, {}}}},
      {"partitions and other block devices are no candidates",
       [](DockTree& t) {
         // These three do have usable links, so only their names can keep them out: a partition, a
         // disk of another kind, and the per-controller path form that NVMe multipath uses.
         t.add_drive({.name = "nvme0n1p1", .by_path = "a"});
         t.add_drive({.name = "sda", .by_path = "b"});
         t.add_drive({.name = "nvme0c0n1", .by_path = "c"});
       },
       {}},
      {"readiness notes",
       [](DockTree& t) {
         // A drive that is not ready stays in the listing and keeps its bay number, with a note
         // giving the reason. That differs from a mounted drive found by name, which disappears
         // from the listing.
         t.add_drive({.name = "nvme0n1", .by_path = "a", .size = "0"});
         t.add_drive({.name = "nvme1n1", .by_path = "b", .state = "resetting"});
         // With no state file the state is told as "unknown", and the drive counts as not ready.
         t.add_drive({.name = "nvme2n1", .by_path = "c", .state = std::nullopt});
         // A size that is no number reads as 0, so it ends in the same note as a real size of 0.
         t.add_drive({.name = "nvme3n1", .by_path = "d", .size = "junk"});
       },
       {{1, "nvme0n1", "a", false, "namespace reports 0 bytes -- reconnect the dock"},
        {2, "nvme1n1", "b", false, "controller state is resetting"},
        {3, "nvme2n1", "c", false, "controller state is unknown"},
        {4, "nvme3n1", "d", false, "namespace reports 0 bytes -- reconnect the dock"}}},
      {"a partition mounted by device number makes the drive busy",
       [&](DockTree& t) {
         t.add_drive({.name = "nvme0n1", .by_path = "a"});
         t.add_partition("nvme0n1", "nvme0n1p1");
         t.add_drive({.name = "nvme1n1", .by_path = "b"});
         // The source column says /dev/root, which names no drive, so the match can only come from
         // the major:minor number. A drive found this way is listed as busy, whereas one named in
         // proc_mounts is left out.
         test::write_file(t.paths.proc_mountinfo,
                          "22 1 " + t.dev_number("nvme0n1", "nvme0n1p1") + " / /srv rw - ext4 /dev/root rw\n");
       },
       {{1, "nvme0n1", "a", false, in_use_mount}, {2, "nvme1n1", "b", true, {}}}},
      {"swap and holders make the drive busy",
       [](DockTree& t) {
         t.add_drive({.name = "nvme0n1", .by_path = "a"});
         t.add_drive({.name = "nvme1n1", .by_path = "b"});
         t.add_partition("nvme1n1", "nvme1n1p1");
         // The holder sits under the partition and not under the disk, so the check has to go down
         // into the partitions of a drive.
         test::write_file(t.paths.block_dir() / "nvme1n1/nvme1n1p1/holders/dm-0", "");
         t.add_drive({.name = "nvme2n1", .by_path = "c"});
         // No partition nvme0n1p3 is added to the tree. The swap entry is tied to its drive by
         // name alone, the p3 being cut off.
         test::write_file(t.paths.proc_swaps, "Filename Type Size Used Priority\n/dev/nvme0n1p3 partition 1024 0 -2\n");
       },
       {{1, "nvme0n1", "a", false, "drive is in use: active swap"},
        {2, "nvme1n1", "b", false, "drive is in use: held by another device (LVM, RAID or crypt)"},
        {3, "nvme2n1", "c", true, {}}}},
  };
  // A fresh tree for each case, so mounts and links of one case cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockTree tree;
    c.setup(tree);
    EXPECT_EQ(brief(nvme::list_drives(tree.paths)), c.expected);
  }
}

TEST(NvmeListing, DebugLinesNameWhatWasLeftOut) {
  // Lets debug lines through for this one target and leaves the others at info. The filter is
  // shared by the whole process, so the test puts info back at the end.
  log::init(*log::parse_filter("maelo_daemon::workers::nvme_farm=debug,info"), false);
  DockTree tree;
  tree.add_drive({.name = "nvme0n1", .by_path = "a"});
  tree.add_drive({.name = "nvme1n1", .by_path = ""});
  // With the serial missing, the line must read "serial: None", not an empty string.
  tree.add_drive({.name = "nvme2n1", .by_path = "c", .serial = std::nullopt});
  test::write_file(tree.paths.proc_mounts, "/dev/nvme0n1p1 / ext4 rw 0 0\n");
  std::vector<std::string> lines;
  // The observer holds a reference to the local vector, so it has to be removed before this
  // function returns. Other levels are dropped here, to keep the exact comparison below to debug
  // lines.
  log::set_observer([&](log::Level l, std::string_view, std::string_view m) {
    if (l == log::Level::debug) lines.emplace_back(m);
  });
  nvme::list_drives(tree.paths);
  log::set_observer(nullptr);
  log::init(log::Filter::info(), false);
  // The two skipped drives use up no number, so nvme2n1 is bay 1 although it comes third. The size
  // is in bytes: 1000 sectors of 512 give 512000.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[nvme] skipping nvme0n1: has a mounted filesystem",
                       "[nvme] skipping nvme1n1: no /dev/disk/by-path link",
                       R"([nvme] NvmeBay { bay: 1, device: "nvme2n1", by_path: "c", serial: None, )"
                       R"(model: Some("MODEL"), size_bytes: 512000, state: "live", ready: true, note: None })"}));
}

TEST(NvmeListing, FieldsReadFromSysfs) {
  // Each case sets only the sysfs files it is about and lets the fixture's defaults stand for the
  // rest, such as "SN" and "MODEL" in the last row.
  struct Case {
    FixtureDrive drive;
    std::uint64_t size;
    std::optional<std::string> serial;
    std::optional<std::string> model;
  };
  // Sizes are counted in 512-byte sectors: "  +8 \n" is trimmed, the plus sign is accepted, and 8
  // * 512 gives 4096. The largest 64-bit value parses, but its product does not fit, and the
  // result must be 0 and not the wrapped 18446744073709551104. A missing or negative size is 0
  // too. An empty serial stays an empty string, while one that is not valid UTF-8 counts as
  // missing.
  const std::vector<Case> cases = {
      {{.size = "  +8 \n", .serial = "  S1 ", .model = "M"}, 4096, "S1", "M"},
      {{.size = "18446744073709551615", .serial = "", .model = std::nullopt}, 0, "", std::nullopt},
      {{.size = std::nullopt, .serial = std::string("\xff\xfe"), .model = "ok"}, 0, std::nullopt, "ok"},
      {{.size = "-1"}, 0, "SN", "MODEL"},
  };
  for (const auto& c : cases) {
    DockTree tree;
    // A copy, because the table is const. Name and link are filled in here since they are the same
    // for all rows, and without a link the drive would not be listed.
    FixtureDrive d = c.drive;
    d.name = "nvme0n1";
    d.by_path = "pci-0";
    tree.add_drive(d);
    auto bays = nvme::list_drives(tree.paths);
    // Must be an ASSERT: the checks below index the first element and would read past the end of
    // an empty vector.
    ASSERT_EQ(bays.size(), 1u);
    EXPECT_EQ(bays[0].size_bytes, c.size);
    EXPECT_EQ(bays[0].serial, c.serial);
    EXPECT_EQ(bays[0].model, c.model);
    EXPECT_EQ(bays[0].state, "live");
  }
}

// Missing roots are no error. Both calls give an empty list, so a machine without a dock or
// packages reports nothing instead of failing.
TEST(NvmeListing, UnreadableTreesListNothing) {
  NvmePaths paths;
  paths.sys_root = "/nonexistent/sys";
  paths.dev_root = "/nonexistent/dev";
  paths.proc_mounts = "/nonexistent/mounts";
  paths.packages_root = "/nonexistent/opt";
  EXPECT_TRUE(nvme::list_drives(paths).empty());
  EXPECT_TRUE(nvme::installed_boards(paths).empty());
}

TEST(NvmeBoards, PackagesUnderBothRoots) {
  DockTree tree;
  tree.add_board(true, "orinnano");
  // The marker may also lie in this deeper directory. The same board name now exists under both
  // roots, and both entries must be reported.
  tree.add_board(false, "orinnano", "tools/kernel_flash/images/external/flash.idx");
  tree.add_board(false, "agx");
  // An empty marker path leaves the directory without a marker, so it is not taken for a package.
  tree.add_board(true, "nomarker", "");
  // The file name is right but the directory is not one of the accepted places, so this one is
  // left out as well.
  tree.add_board(false, "deepdir", "tools/kernel_flash/flash.idx");
  // Traced: e2 82 is one cut-off sequence and gives one replacement, while c0 and 80 are bad one
  // by one and give two.
  tree.add_board(false, "x\xe2\x82" "y\xc0\x80");  // names are mended, one U+FFFD per bad subsequence
  test::write_file(tree.paths.packages_root / "unencrypted/full_packages/plainfile", "x");
  // A link to a directory is followed. It is listed under the link's own name and path, and the
  // root it was found in decides whether it counts as encrypted, not the root of its target.
  fs::create_symlink(tree.paths.packages_root / "unencrypted/full_packages/agx",
                     tree.paths.packages_root / "encrypted/full_packages/linked");

  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (auto& b : nvme::installed_boards(tree.paths)) got.emplace_back(b.name, b.path, b.encrypted);
  const auto enc = (tree.paths.packages_root / "encrypted/full_packages").string();
  const auto unenc = (tree.paths.packages_root / "unencrypted/full_packages").string();
  // Sorted by name. For an equal name the unencrypted package comes first, although its path sorts
  // after the encrypted one, so sorting by path would break this. The path is mended in the same
  // way as the name.
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"agx", unenc + "/agx", false},
      {"linked", enc + "/linked", true},
      {"orinnano", unenc + "/orinnano", false},
      {"orinnano", enc + "/orinnano", true},
      {"x\uFFFDy\uFFFD\uFFFD", unenc + "/x\uFFFDy\uFFFD\uFFFD", false},
  };
  EXPECT_EQ(got, expected);
}

TEST(NvmeText, NamespaceNamesAndMountedNames) {
  // Both numbers need at least one digit, nothing may follow the second, and only ASCII digits
  // count, which the last entry checks with two other bytes in the digit's place.
  const std::vector<std::pair<std::string, bool>> names = {
      {"nvme0n1", true}, {"nvme12n34", true},  {"nvme0n1p1", false}, {"nvme0n", false},
      {"nvmen1", false}, {"nvme0c0n1", false}, {"sda", false},       {"nvme\xd9\xa1n1", false},
  };
  for (auto& [n, ok] : names) EXPECT_EQ(nvme::is_namespace_name(n), ok) << n;

  // The partition suffix is cut only from NVMe names: nvme0n1p2 becomes nvme0n1, but sda1 stays
  // sda1. Leading blanks are ignored, and sources outside /dev and empty lines give no entry.
  EXPECT_EQ(nvme::mounted_names("/dev/nvme0n1p2 / ext4 rw 0 0\n"
                                "  /dev/sda1 /boot vfat rw 0 0\n"
                                "tmpfs /tmp tmpfs rw 0 0\n"
                                "/dev/nvme3n1 /x ext4 rw 0 0\n"
                                "\n"),
            (std::vector<std::string>{"nvme0n1", "sda1", "nvme3n1"}));
}

TEST(NvmeDock, RouterCycle) {
  DockTree tree;
  // 0-0 and 1-0 are host routers and must not be touched. The other three are cycled, including
  // domain1, so the choice does not rest on a device-like name.
  for (auto name : {"0-0", "1-0", "0-1", "0-301", "domain1"}) tree.add_router(name);
  tree.add_router("0-2", true, false);
  tree.add_router("0-3", false, true);
  // Here "authorized" is a directory and not a file. Like 0-2 and 0-3, this entry must be passed
  // over in silence: it appears in no log line and does not fail the cycle.
  fs::create_directories(tree.paths.thunderbolt_dir() / "0-4/authorized");
  test::write_file(tree.paths.thunderbolt_dir() / "0-4/unique_id", "u");
  // A cycled router would end with "1", so a surviving "keep" proves that nothing was written to
  // these.
  for (auto name : {"0-0", "1-0", "0-2"}) test::write_file(tree.paths.thunderbolt_dir() / name / "authorized", "keep");

  std::vector<std::string> lines;
  log::set_observer([&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  auto r = nvme::cycle_dock(tree.paths);
  log::set_observer(nullptr);

  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The observer takes messages of any level, so this is the full log. All deauthorizations come
  // before the first reauthorization: the routers are down together, not toggled one after
  // another. Within both halves they go in byte order of their names.
  EXPECT_EQ(lines, (std::vector<std::string>{"[nvme] 0-1: deauthorized", "[nvme] 0-301: deauthorized",
                                             "[nvme] domain1: deauthorized", "[nvme] 0-1: reauthorized",
                                             "[nvme] 0-301: reauthorized", "[nvme] domain1: reauthorized"}));
  for (auto name : {"0-1", "0-301", "domain1"}) EXPECT_EQ(tree.authorized(name), "1") << name;
  for (auto name : {"0-0", "1-0", "0-2"}) EXPECT_EQ(tree.authorized(name), "keep") << name;
}

TEST(NvmeDock, CycleFailures) {
  struct Case {
    std::string name;
    // No value means the variable is not set at all, which differs from a value that does not
    // switch the cycle off.
    std::optional<std::string> env;
    std::vector<std::string> routers;
    bool failing_router;
    std::optional<std::string> error_prefix;  // none: success
  };
  // Only the exact value "1" switches the cycle off. "1 " with a trailing blank and "true" do not,
  // so the value is neither trimmed nor read as a boolean.
  const std::vector<Case> cases = {
      {"switched off", "1", {"0-1"}, false, "disabled by MAELO_NVME_NO_TB_CYCLE"},
      {"other switch values cycle", "1 ", {"0-1"}, false, std::nullopt},
      {"a word cycles", "true", {"0-1"}, false, std::nullopt},
      {"no router", std::nullopt, {}, false, "no Thunderbolt device routers under /sys/bus/thunderbolt/devices"},
      {"only host routers",
       std::nullopt,
       {"0-0"},
       false,
       "no Thunderbolt device routers under /sys/bus/thunderbolt/devices"},
      {"a failing router does not stop the others", std::nullopt, {"0-1", "0-3"}, true, "deauthorize 0-2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockTree tree;
    // The switch goes into the tree's own list and not into the process environment, so it cannot
    // leak into other tests.
    if (c.env) tree.env.push_back({"MAELO_NVME_NO_TB_CYCLE", *c.env});
    for (auto& r : c.routers) tree.add_router(r);
    if (c.failing_router) {
      // Writes to this kernel file fail, even for root.
      tree.add_router("0-2", false, true);
      fs::create_symlink("/proc/version", tree.paths.thunderbolt_dir() / "0-2/authorized");
      // Gives 0-1 a value that no cycle writes, so the "1" checked below must have come from this
      // run.
      test::write_file(tree.paths.thunderbolt_dir() / "0-1/authorized", "x");
    }
    auto r = nvme::cycle_dock(tree.paths);
    if (!c.error_prefix) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, as the system's error text follows it. The error told is the
    // first one, from deauthorizing, even if the same router fails again later.
    EXPECT_TRUE(r.error().message.starts_with(*c.error_prefix)) << r.error().message;
    if (c.failing_router) {
      // 0-1 comes before the failing router in order and 0-3 after it. Both must be authorized
      // again, or one bad router would leave the others cut off.
      EXPECT_EQ(tree.authorized("0-1"), "1");
      EXPECT_EQ(tree.authorized("0-3"), "1");
    } else if (!c.routers.empty()) {
      // The fixture writes "1" with a newline and the cycle writes it without, so the newline
      // shows that the file was left alone.
      EXPECT_EQ(tree.authorized(c.routers[0]), "1\n");  // untouched
    }
  }
}

// The settle wait driven by a scripted sequence of listings and a fake clock.
TEST(NvmeSettle, PassCounting) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> listings;  // by pass; the last repeats
    int expected_passes;
    // Numbers of the listings, counted from 0, before which a rescan was asked for.
    std::vector<int> rescans;
    bool timed_out;
  };
  // A run is settled once three listings in a row equal the one before them. With {"A"} throughout
  // that takes 1 + 3 = 4 passes. When B joins at pass 1, passes 2, 3 and 4 confirm it, which makes
  // 5. An empty listing never counts as settled: 30 s in steps of 500 ms are 60 sleeps and so 61
  // passes. A rescan comes before every fourth pass, starting with the first.
  const std::vector<Case> cases = {
      {"a new drive restarts the run", {{"A"}, {"A", "B"}}, 5, {0, 4}, false},
      {"steady from the start", {{"A"}}, 4, {0}, false},
      {"changes keep resetting", {{"A"}, {"B"}, {"A"}, {"A"}, {"A"}, {"A"}}, 6, {0, 4}, false},
      {"an empty dock waits for the deadline",
       {{}},
       61,
       {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that the first listing is pass 0. A rescan made before it then records pass
    // + 1 = 0.
    int pass = -1;
    std::vector<int> rescans;
    // Moves only when the sleep hook is called, so the 30 s case takes no real time and the number
    // of passes is exact.
    std::chrono::steady_clock::time_point now{};
    nvme::SettleHooks hooks{
        .list =
            [&] {
              ++pass;
              const auto& names = c.listings[std::min<std::size_t>(pass, c.listings.size() - 1)];
              std::vector<NvmeBay> out;
              // Only by_path is filled in, so two listings can differ in nothing else.
              for (auto& n : names) out.push_back(NvmeBay{.by_path = n});
              return out;
            },
        .rescan = [&] { rescans.push_back(pass + 1); },
        .now = [&] { return now; },
        .sleep = [&](std::chrono::milliseconds d) { now += d; },
    };
    std::vector<std::string> warnings;
    log::set_observer([&](log::Level l, std::string_view, std::string_view m) {
      if (l == log::Level::warn) warnings.emplace_back(m);
    });
    nvme::wait_for_stable_drives(hooks, std::chrono::seconds(30), std::chrono::milliseconds(500));
    log::set_observer(nullptr);
    EXPECT_EQ(pass + 1, c.expected_passes);
    EXPECT_EQ(rescans, c.rescans);
    // Running out of time gives exactly one warning and a normal return; a settled run gives none.
    EXPECT_EQ(warnings, c.timed_out ? std::vector<std::string>{"[nvme] drives did not settle within 30s"}
                                    : std::vector<std::string>{});
  }
}

TEST(NvmeScan, WarningsInOrder) {
  const std::string cycle_prefix = "Could not reconnect the dock (";
  const std::string no_drives =
      "No drives found in the dock. Check the Thunderbolt cable and that drives are seated, then try again.";
  const std::string no_packages = "No full packages found under /opt/maelo.";
  const std::string none_ready = "No drive is ready to flash.";
  struct Case {
    std::string name;
    // True asks for a dock cycle and a settle wait before the listing. False only lists what is
    // there.
    bool refresh;
    std::function<void(DockTree&)> setup;
    std::vector<std::string> warnings;
  };
  // The order is fixed: failed cycle, no drives, no packages, none ready. The last is given only
  // when there are drives, so an empty station gets two warnings and not three. A failed cycle
  // does not end the scan; the listing still follows.
  const std::vector<Case> cases = {
      {"empty station", false, [](DockTree&) {}, {no_drives, no_packages}},
      {"drives but none ready",
       false,
       [](DockTree& t) {
         t.add_drive({.name = "nvme0n1", .by_path = "a", .size = "0"});
         t.add_board(false, "b");
       },
       {none_ready}},
      {"all fine",
       false,
       [](DockTree& t) {
         t.add_drive({.name = "nvme0n1", .by_path = "a"});
         t.add_board(false, "b");
       },
       {}},
      {"refresh with the dock unplugged",
       true,
       [](DockTree& t) { t.add_board(false, "b"); },
       {cycle_prefix + "no Thunderbolt device routers under /sys/bus/thunderbolt/devices); showing what the kernel "
                       "already had, which may be out of date.",
        no_drives}},
      {"refresh switched off",
       true,
       [](DockTree& t) {
         t.env.push_back({"MAELO_NVME_NO_TB_CYCLE", "1"});
         // A router is present, so the cycle could have gone ahead and the switch alone explains
         // the failure.
         t.add_router("0-1");
         t.add_drive({.name = "nvme0n1", .by_path = "a", .state = "dead"});
       },
       {cycle_prefix + "disabled by MAELO_NVME_NO_TB_CYCLE); showing what the kernel already had, which may be out of "
                       "date.",
        no_packages, none_ready}},
      {"refresh that cycles and settles",
       true,
       [](DockTree& t) {
         // The tree has no PCI rescan file, so the rescan fails here, yet no warning is expected:
         // that failure goes to the log and not into the result.
         t.add_router("0-1");
         t.add_drive({.name = "nvme0n1", .by_path = "a"});
         t.add_board(true, "b");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockTree tree;
    c.setup(tree);
    auto r = nvme::scan(c.refresh, tree.paths);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

TEST(NvmeScan, RefreshCyclesTheDockAndRescans) {
  DockTree tree;
  tree.add_router("0-1");
  // The quote in the serial checks that the JSON output escapes it.
  tree.add_drive({.name = "nvme0n1", .by_path = "pci-0000:05:00.0-nvme-1", .serial = "S\"1", .model = "Fast"});
  tree.add_board(false, "orin");
  // The file has to exist beforehand, as the scan does not create it.
  test::write_file(tree.paths.pci_rescan_file(), "");
  auto r = nvme::scan(true, tree.paths);
  EXPECT_EQ(test::read_file(tree.paths.pci_rescan_file()), "1");
  EXPECT_EQ(tree.authorized("0-1"), "1");
  const auto pkg = (tree.paths.packages_root / "unencrypted/full_packages/orin").string();
  // Compared as text, which fixes the order of the keys, the lack of blanks and the null for a
  // missing note. The path is pasted in unescaped, so the temporary directory must have no
  // characters that JSON escapes.
  EXPECT_EQ(to_json(r), R"({"bays":[{"bay":1,"device":"nvme0n1","by_path":"pci-0000:05:00.0-nvme-1","serial":"S\"1",)"
                        R"("model":"Fast","size_bytes":512000,"state":"live","ready":true,"note":null}],)"
                        R"("boards":[{"name":"orin","path":")" +
                            pkg + R"(","encrypted":false}],"warnings":[]})");
}

TEST(NvmeScan, FailedRescanIsOnlyAWarning) {
  DockTree tree;
  tree.add_router("0-1");
  tree.add_drive({.name = "nvme0n1", .by_path = "a"});
  std::vector<std::string> warnings;
  log::set_observer([&](log::Level l, std::string_view, std::string_view m) {
    if (l == log::Level::warn) warnings.emplace_back(m);
  });
  auto r = nvme::scan(true, tree.paths);  // no rescan file in the tree
  log::set_observer(nullptr);
  EXPECT_EQ(r.bays.size(), 1u);
  ASSERT_FALSE(warnings.empty());
  // Only the first warning is compared, since a rescan may be repeated and fail again.
  EXPECT_EQ(warnings[0], "[nvme] PCI rescan failed: No such file or directory (os error 2)");
}

// A dock that drops its drives while deauthorized and brings them back one by
// one after reauthorization: the refresh must wait for all of them.
TEST(NvmeScan, RefreshWaitsForTheDockToComeBack) {
  DockTree tree;
  tree.add_router("0-1");
  const std::vector<std::pair<std::string, std::string>> drives = {
      {"pci-a", "nvme0n1"}, {"pci-b", "nvme1n1"}, {"pci-c", "nvme2n1"}};
  for (auto& [link, name] : drives) tree.add_drive({.name = name, .by_path = link});
  tree.add_board(false, "orin");
  // The pause leaves the dock thread, which looks every 2 ms, ample time to see the "0" and take
  // the links away.
  tree.paths.cycle_pause = std::chrono::milliseconds(200);
  // The three links return about 20 ms apart, well within one interval. A listing that catches
  // only some of them is followed by a different one, which restarts the count before it can pass
  // as settled.
  tree.paths.settle_interval = std::chrono::milliseconds(150);
  tree.paths.settle_limit = std::chrono::seconds(10);

  std::atomic<bool> done{false};
  std::thread dock([&] {
    // Makes the thread act once per change and not on every look while the value stays the same.
    bool present = true;
    while (!done) {
      const auto a = tree.authorized("0-1");
      if (present && a == "0") {
        for (auto& d : drives) tree.remove_link(d.first);
        present = false;
      } else if (!present && a == "1") {
        for (auto& [link, name] : drives) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          tree.link(link, name);
        }
        present = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto r = nvme::scan(true, tree.paths);
  // Set before the join, or the thread would loop for ever. The join must come before the locals
  // it refers to are destroyed.
  done = true;
  dock.join();
  std::vector<std::string> links;
  for (auto& b : r.bays) links.push_back(b.by_path);
  EXPECT_EQ(links, (std::vector<std::string>{"pci-a", "pci-b", "pci-c"}));
  EXPECT_TRUE(r.warnings.empty());
}

}  // namespace
}  // namespace maelo
