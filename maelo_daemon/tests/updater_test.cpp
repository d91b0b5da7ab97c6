/*
 * Drives the update worker end to end on real Debian packages, inside a temporary tree that stands
 * for the file system root. A test puts a package in the drop directory, picks how the fake
 * systemd-run behaves, runs one hand-off to its end or stops it midway, then checks the log lines,
 * the events sent to the sink and the files left behind. The packages and the signing key are
 * shared by the whole process, while the tree, runtime and sink belong to one test. Tests that
 * loop over cases keep one tree, so each round first clears what the round before could have left.
 * The last part runs this same binary again under strace, to check an order of system calls that
 * the end state cannot show.
 */
#include "workers/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "fixtures/jobs/job_harness.hpp"
#include "flash_client/text.hpp"
#include "signing_key.hpp"
#include "root_only.hpp"

namespace maelo {
namespace {

using namespace maelo::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Tiny real packages, built once: the station's own, signed by the station's
// key, the same unsigned, and another one signed by the station's key.
class Packages {
 public:
  // The first of these accessors to be called builds all the packages and the key; later calls
  // return the same files. Tests must only read them and work on copies, since a hand-off may
  // delete the package it was given.
  static const fs::path& station() { return instance().station_; }
  static const fs::path& unsigned_station() { return instance().unsigned_station_; }
  static const fs::path& other() { return instance().other_; }
  static const maelo::test::SigningKey& key() { return instance().key_; }

 private:
  // Built on first use, not at program start. If dpkg-deb fails, the constructor throws in the
  // test that asked first, and the next call tries again, because a static whose initialiser threw
  // counts as not yet initialised.
  static Packages& instance() {
    static Packages p;
    return p;
  }
  Packages() {
    // The order matters: key_.sign() changes the file in place, so the unsigned copy has to be
    // taken between the build and the signing. Both files then hold the same package and differ by
    // the signature alone.
    station_ = build("zorvik-maelo-table");
    unsigned_station_ = dir_ / "unsigned.deb";
    fs::copy_file(station_, unsigned_station_);
    key_.sign(station_);
    other_ = build("other-tool");
    key_.sign(other_);
  }
  // Writes the smallest tree dpkg-deb accepts with one documentation file, and packs it as
  // <name>.deb. The name goes into the Package field as well, which is what the worker compares,
  // so "other-tool" gives a well-formed package that is refused for its name only.
  fs::path build(const std::string& name) {
    fs::path tree = dir_ / name;
    write_file(tree / "DEBIAN/control", "Package: " + name +
                                            "\nVersion: 1.0\nArchitecture: all\nMaintainer: Station <s@example.com>\n"
                                            "Description: test package\n");
    write_file(tree / "usr/share/doc" / name / "README", "test\n");
    fs::path out = dir_ / (name + ".deb");
    // The paths are wrapped in single quotes for the shell, so a name passed to build() must not
    // hold a single quote itself.
    std::string cmd = "dpkg-deb --root-owner-group --build '" + tree.string() + "' '" + out.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dpkg-deb --build failed");
    return out;
  }
  // Declared first because the constructor builds inside it; it is also destroyed last, after the
  // key.
  TempDir dir_;
  maelo::test::SigningKey key_;
  fs::path station_, unsigned_station_, other_;
};

// GoogleTest makes a new fixture object for each test, so changes a test makes to the tool paths,
// the caller or the sink do not reach the next one.
class UpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    MAELO_SKIP_UNLESS_ROOT("the hand-off opens the package with the caller's ids, which only root may take");
    install_fake("fake_systemd_run", bin() / "systemd-run");
    // The key is trusted under the same root that paths() passes as its last entry, so the
    // verifier is pointed at this tree and not at the machine's own keys.
    Packages::key().trust_in(tmp.path());
    fs::create_directories(drop());
    answer("ok");
  }

  fs::path bin() const { return tmp / "bin"; }
  fs::path drop() const { return tmp / "var/tmp"; }
  fs::path staging() const { return tmp / "var/lib/maelo/update"; }
  // Put together anew at each hand-off, so a test can point dpkg_deb or verifier at a script of
  // its own just by assigning the member before it spawns the worker. The bare default names are
  // left for a PATH lookup, while systemd-run is given by its full path to the fake.
  UpdaterPaths paths() const {
    return UpdaterPaths{drop().string() + "/", staging().string(), (bin() / "systemd-run").string(), dpkg_deb,
                        verifier, tmp.path().string()};
  }
  // Selects the fake's behaviour through a file beside it; SetUp leaves it at "ok", and a later
  // call replaces the choice.
  void answer(std::string_view how) { write_file(bin() / "systemd-run.behaviour", how); }
  // Copies the bytes into a new file, so the shared package survives a hand-off that deletes its
  // input. The default mode 0644 matters: a file that group or others may write is refused before
  // its content counts.
  void place(const std::string& rel, const fs::path& package, fs::perms perms = fs::perms(0644)) {
    write_file(tmp / rel, read_file(package), perms);
  }

  // Runs one hand-off to its end. A fatal assertion in here leaves only this helper, not the test
  // that called it, so after a timeout the caller's own checks still run and may fail as well.
  void hand_off(std::string file_name) {
    auto handle =
        UpdateWorker::spawn(runtime.executor(), DbusHandle(sink), {std::move(file_name)}, caller, paths());
    ASSERT_TRUE(runtime.run_until([&] { return handle.finished(); }));
  }

  // The "error_event" a hand-off that ended with `error` (the start of the
  // text it logs after "Updater error: ") sent.
  void expect_error_event(const std::string& error) {
    // For errors that end the run outside the verifier and systemd-run: the reason is in the
    // message itself, and stderr is null. Failures of those two tools carry a fixed message with
    // the reason in stderr instead, and are checked separately.
    const auto events = sink->events();
    // Fatal on purpose, since events[0] is read next; it also catches an error that was reported
    // twice.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "error_event");
    auto sent = read_record<ErrorResponse>(events[0].payload);
    ASSERT_TRUE(sent.has_value()) << events[0].payload;
    EXPECT_EQ(sent->worker, "updater");
    EXPECT_TRUE(sent->message.starts_with(error)) << sent->message;
    EXPECT_EQ(sent->action, std::nullopt);
    EXPECT_EQ(sent->stderr, std::nullopt);
  }

  // Declared before the runtime, so it is destroyed after it and the directory is still there
  // while the runtime shuts down.
  TempDir tmp;
  std::string dpkg_deb = "dpkg-deb";
  std::string verifier = "debsig-verify";
  std::optional<Caller> caller = test::ROOT_CALLER;
  Runtime runtime;
  // Tests with several cases put a new sink here before each round, so events of earlier rounds
  // are not counted.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(UpdaterTest, AcceptsOnlyTheStationPackageInTheDropDirectory) {
  // One row per name a caller may ask for. The error is compared as a prefix, and the paths that
  // must still exist are relative to the temporary root, so a row can also name files outside the
  // drop directory.
  struct Case {
    std::string label;
    std::function<void(UpdaterTest&)> setup;
    std::string file_name;
    std::string error;          // empty: handed off
    std::vector<std::string> still_there;
  };
  const std::string root = tmp.path().string();
  // The returned function captures by value because it is called after station_at has returned; a
  // reference to rel or perms would dangle by then.
  auto station_at = [](std::string rel, fs::perms perms = fs::perms(0644)) {
    return [rel, perms](UpdaterTest& t) { t.place(rel, Packages::station(), perms); };
  };
  // The name is resolved before its place is judged, which decides the wording expected.
  // "../a.deb" resolves to var/a.deb, an existing file outside var/tmp, and gives "Path rejected"
  // with the resolved path; "../b.deb" does not exist and fails in resolving, though it would lie
  // outside too. An empty name resolves to the drop directory itself. Names ending in ".DEB" or
  // ".deb.bak", or consisting of ".deb" alone, are rejected for their form.
  const Case cases[] = {
      {"plain", station_at("var/tmp/a.deb"), "a.deb", "", {"var/tmp/a.deb"}},
      {"sub-directory", station_at("var/tmp/sub/a.tar.deb"), "sub/a.tar.deb", "",
       {"var/tmp/sub/a.tar.deb"}},
      // A final link is never followed: its target is not the file the name names.
      {"link inside", [](UpdaterTest& t) {
         t.place("var/tmp/real.deb", Packages::station());
         fs::create_symlink(t.drop() / "real.deb", t.drop() / "in.deb");
       }, "in.deb", "Failed to canonicalize: Too many levels of symbolic links (os error 40)",
       {"var/tmp/in.deb", "var/tmp/real.deb"}},
      {"directory link inside", [](UpdaterTest& t) {
         // Links in the middle of a path are followed, unlike a final one: in/a.deb resolves to
         // real/a.deb, still inside the drop directory, so it is handed off.
         t.place("var/tmp/real/a.deb", Packages::station());
         fs::create_symlink(t.drop() / "real", t.drop() / "in");
       }, "in/a.deb", "", {"var/tmp/in", "var/tmp/real/a.deb"}},
      {"directory link outside", [](UpdaterTest& t) {
         // The same kind of link, now leading out of the drop directory. The error shows the
         // resolved path under elsewhere, which proves the check is made on the target and not on
         // the name as given.
         t.place("elsewhere/x.deb", Packages::station());
         fs::create_symlink(t.tmp / "elsewhere", t.drop() / "out");
       }, "out/x.deb", "Path rejected: \"" + root + "/elsewhere/x.deb\"", {"var/tmp/out", "elsewhere/x.deb"}},
      {"parent", station_at("var/a.deb"), "../a.deb", "Path rejected: \"" + root + "/var/a.deb\"", {"var/a.deb"}},
      {"missing", [](UpdaterTest&) {}, "../b.deb", "Failed to canonicalize: No such file or directory (os error 2)",
       {}},
      {"empty", [](UpdaterTest&) {}, "", "Path rejected: \"" + root + "/var/tmp\"", {}},
      {"upper case", station_at("var/tmp/a.DEB"), "a.DEB", "Path rejected: \"" + root + "/var/tmp/a.DEB\"",
       {"var/tmp/a.DEB"}},
      {"dot name", station_at("var/tmp/.deb"), ".deb", "Path rejected: \"" + root + "/var/tmp/.deb\"",
       {"var/tmp/.deb"}},
      {"backup", station_at("var/tmp/a.deb.bak"), "a.deb.bak", "Path rejected: \"" + root + "/var/tmp/a.deb.bak\"",
       {"var/tmp/a.deb.bak"}},
      {"link outside", [](UpdaterTest& t) {
         t.place("elsewhere/x.deb", Packages::station());
         fs::create_symlink(t.tmp / "elsewhere/x.deb", t.drop() / "out.deb");
       }, "out.deb", "Failed to canonicalize: Too many levels of symbolic links (os error 40)",
       {"var/tmp/out.deb", "elsewhere/x.deb"}},
      {"NUL", [](UpdaterTest&) {}, std::string("a\0.deb", 6), "Failed to canonicalize: path holds a NUL byte",
       {}},
      {"other package", [](UpdaterTest& t) { t.place("var/tmp/o.deb", Packages::other()); }, "o.deb",
       "Path rejected: \"" + root + "/var/tmp/o.deb\": the package is \"other-tool\", not zorvik-maelo-table",
       {"var/tmp/o.deb"}},
      {"writable by others", station_at("var/tmp/w.deb", fs::perms(0666)), "w.deb",
       "Path rejected: \"" + root + "/var/tmp/w.deb\": the file is writable by group or others",
       {"var/tmp/w.deb"}},
      {"hard link", [](UpdaterTest& t) {
         // The second name alone is enough for a refusal: h.deb is an ordinary package with the
         // right mode, but its link count is 2.
         t.place("var/tmp/h.deb", Packages::station());
         fs::create_hard_link(t.drop() / "h.deb", t.drop() / "h2.deb");
       }, "h.deb", "Path rejected: \"" + root + "/var/tmp/h.deb\": the file has more than one link",
       {"var/tmp/h.deb"}},
      {"FIFO", [](UpdaterTest& t) { ::mkfifo((t.drop() / "f.deb").c_str(), 0644); }, "f.deb",
       "Path rejected: \"" + root + "/var/tmp/f.deb\": not a regular file", {"var/tmp/f.deb"}},
      {"directory", [](UpdaterTest& t) { fs::create_directories(t.drop() / "d.deb"); }, "d.deb",
       "Path rejected: \"" + root + "/var/tmp/d.deb\": not a regular file", {"var/tmp/d.deb"}},
      {"not UTF-8", station_at("var/tmp/b\xff.deb"), "b\xff.deb", "", {"var/tmp/b\xff.deb"}},
      {"truncated UTF-8", station_at("var/tmp/c\xe2\x82.deb"), "c\xe2\x82.deb", "",
       {"var/tmp/c\xe2\x82.deb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rounds share one tree. A systemd-run.argv left by a round that succeeded would fail the
    // next refusal, and could let a later success pass without the fake having run.
    fs::remove_all(drop());
    fs::remove_all(staging());
    fs::remove(bin() / "systemd-run.argv");
    fs::remove(bin() / "handed.deb");
    fs::create_directories(drop());
    // Comes after the drop directory is made again, because some setups create links directly in
    // it.
    c.setup(*this);
    sink = std::make_shared<RecordingSink>();
    LogCapture logs;
    StdinFrom stdin_file(tmp / "stdin-of-daemon");
    hand_off(c.file_name);

    auto lines = logs.messages();
    // Guards the fixed positions read below: the first two lines, the last one, and the one before
    // the last.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Updater starting...");
    // The log shows the name as it was asked for, before resolving, with bytes that are not valid
    // text escaped: a NUL becomes \0 and the byte 0xFF becomes \xFF. The escaping is for the log
    // only, as the two names that are not UTF-8 are still handed off.
    EXPECT_EQ(lines[1], "Installing deb file: \"" + root + "/var/tmp/" +
                            (c.label == "NUL"         ? std::string("a\\0.deb")
                             : c.label == "not UTF-8" ? std::string("b\\xFF.deb")
                             : c.label == "truncated UTF-8" ? std::string("c\\xE2\\x82.deb")
                                                      : c.file_name) +
                            "\"");
    EXPECT_EQ(lines.back(), "Updater stopped");
    // Looks at the entry itself, so a symbolic link counts as kept even if its target were gone.
    for (const auto& rel : c.still_there) EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / rel))) << rel;
    if (c.error.empty()) {
      // A fresh name of the copy's own, whatever the package's name was.
      EXPECT_THAT(read_argv(bin() / "systemd-run.argv"),
                  ElementsAre("--no-block", "--unit=maelo-update", "--collect", "apt", "install", "-y",
                              "--allow-downgrades", MatchesRegex(staging().string() + "/update-[0-9a-f]{24}\\.deb")));
      EXPECT_EQ(read_file(bin() / "systemd-run.stdin"), stdin_file.seen_by_child());
      // Compares whole contents, because the name handed over is a random one and says nothing
      // about which package was copied.
      EXPECT_EQ(read_file(bin() / "handed.deb"), read_file(Packages::station()));
      // The staging folder must be exactly 0700: no other user may put a file in it or swap the
      // copy before apt reads it.
      EXPECT_EQ(fs::status(staging()).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_TRUE(contains(lines, "Update handed off to systemd \u2014 daemon restarting on completion"));
      EXPECT_TRUE(contains(lines, "Monitor progress with: journalctl -u maelo-update.service"));
      EXPECT_THAT(sink->events(), IsEmpty());
    } else {
      EXPECT_FALSE(fs::exists(bin() / "systemd-run.argv"));
      // "Updater stopped" is the last line, so the error has to be the one just before it.
      EXPECT_TRUE(lines[lines.size() - 2].starts_with("Updater error: " + c.error)) << lines[lines.size() - 2];
      // The UI that asked hears why, or its card would wait on "Installing".
      expect_error_event(c.error);
    }
  }
}

TEST_F(UpdaterTest, AFailedHandOffIsReportedAndDeletesThePackage) {
  const std::string root = tmp.path().string();
  // The expected JSON is spelled out by hand, which also pins the order of the fields and the null
  // action. The argument must already be a JSON value with its quotes: R"("")" stands for an empty
  // string, which differs from null.
  auto event = [](std::string stderr_json) {
    return Event{"error_event", R"({"worker":"updater","message":"Failed to hand off update to systemd",)"
                                R"("action":null,"stderr":)" + stderr_json + "}"};
  };
  // Each behaviour is a systemd-run that started and then failed. What it wrote to stderr appears
  // in both the event and the log; a silent exit, output that is not UTF-8 and a death by signal
  // all give an empty text.
  struct Case {
    std::string behaviour;
    std::string file_name;
    Event event;
    std::string log;
  } cases[] = {
      {"fail", "a.deb",
       event(R"("Failed to start transient service unit: Unit maelo-update.service was already loaded or has a fragment file.\n")"),
       "Failed to hand off update to systemd: Failed to start transient service unit: Unit maelo-update.service was "
       "already loaded or has a fragment file.\n"},
      {"fail-silent", "a.deb", event(R"("")"), "Failed to hand off update to systemd: "},
      {"fail-invalid-utf8", "a.deb", event(R"("")"), "Failed to hand off update to systemd: "},
      {"killed", "a.deb", event(R"("")"), "Failed to hand off update to systemd: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour + " " + c.file_name);
    fs::remove_all(drop());
    fs::create_directories(drop());
    // Placed again each round, because a hand-off that fails at this stage deletes the package.
    place("var/tmp/a.deb", Packages::station());
    answer(c.behaviour);
    sink = std::make_shared<RecordingSink>();
    LogCapture logs;
    hand_off(c.file_name);
    EXPECT_THAT(sink->events(), ElementsAre(c.event));
    EXPECT_TRUE(contains(logs.messages(), c.log));
    EXPECT_FALSE(fs::exists(fs::symlink_status(drop() / c.file_name)));
    // The private copy has to go too, or each failed try would leave one more package in the
    // staging folder.
    EXPECT_TRUE(fs::is_empty(staging()));
  }
}

// Between the check and the deletion (while systemd-run runs) the operator
// renames what lies on the package's way: the deletion still acts on the
// checked file through the directory that held it, or on nothing; a
// root-only file the new names lead to stays.
TEST_F(UpdaterTest, AFailedHandOffDeletesOnlyTheCheckedPackage) {
  const std::string root = tmp.path().string();
  // The first row shows the rule: x/d becomes x/d.old and x/d turns into a link to victim.
  // Deleting by the full path would now remove victim/p.deb; deleting through the directory opened
  // earlier removes x/d.old/p.deb. In the other rows the old name leads to a different file or to
  // nothing, so nothing is deleted and the log says why.
  struct Case {
    std::string label;
    std::string swap;  // shell commands run in the drop directory by systemd-run
    std::vector<std::string> gone;
    std::vector<std::pair<std::string, std::string>> left;  // kept, with their contents
    std::string log;   // empty: none about the package
  } cases[] = {
      {"directory swapped for a link to another", "mv x/d x/d.old && ln -s '" + root + "/victim' x/d",
       {"var/tmp/x/d.old/p.deb"}, {{"victim/p.deb", "secret"}}, ""},
      {"another file under the package's name", "mv x/d/p.deb x/d/p.old && echo other > x/d/p.deb", {},
       {{"var/tmp/x/d/p.deb", "other\n"}, {"victim/p.deb", "secret"}},
       "Package \"" + root + "/var/tmp/x/d/p.deb\" left in place: its name now names another file"},
      {"package removed", "rm x/d/p.deb", {}, {{"victim/p.deb", "secret"}},
       "Package \"" + root + "/var/tmp/x/d/p.deb\" left in place: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(drop());
    fs::remove_all(tmp / "victim");
    place("var/tmp/x/d/p.deb", Packages::station());
    write_file(tmp / "victim/p.deb", "secret", fs::perms(0600));
    fs::permissions(tmp / "victim", fs::perms(0700));
    // The swap runs as a script of the fake's, which places it after the package was checked and
    // copied and before the failure that leads to the deletion.
    write_file(bin() / "systemd-run.before", "#!/bin/sh\ncd '" + drop().string() + "' && " + c.swap + "\n",
               fs::perms(0755));
    // Only a failed hand-off deletes the package, so the fake must fail for the deletion to be
    // tried at all.
    answer("fail");
    sink = std::make_shared<RecordingSink>();
    LogCapture logs;
    hand_off("x/d/p.deb");
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].type, "error_event");
    for (const auto& rel : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / rel))) << rel;
    for (const auto& [rel, content] : c.left) EXPECT_EQ(read_file(tmp / rel), content) << rel;
    // An empty text means that the row makes no claim about the log, not that the log is checked
    // to be silent.
    if (!c.log.empty()) {
      EXPECT_TRUE(contains(logs.messages(), c.log)) << c.log;
    }
    EXPECT_TRUE(fs::is_empty(staging()));
  }
  fs::remove(bin() / "systemd-run.before");
}

// A systemd-run that cannot be started is treated differently from one that ran and failed: the
// package stays in the drop directory for another try, while the staged copy is still removed. The
// event has the system's error text in stderr, and the log has it without the fixed message.
TEST_F(UpdaterTest, AMissingSystemdRunLeavesThePackage) {
  place("var/tmp/a.deb", Packages::station());
  fs::remove(bin() / "systemd-run");
  LogCapture logs;
  hand_off("a.deb");
  EXPECT_THAT(sink->events(),
              ElementsAre(Event{"error_event", to_json(ErrorResponse{"updater", "Failed to hand off update to systemd",
                                                                     std::nullopt,
                                                                     "No such file or directory (os error 2)"})}));
  EXPECT_TRUE(contains(logs.messages(), "Updater error: No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::exists(drop() / "a.deb"));
  EXPECT_TRUE(fs::is_empty(staging()));
}

// Root runs nothing that reads inside a package (dpkg-deb unpacks its whole
// control member to read one field) before the package's signature held, and
// what it unpacks then stays in a folder of the hand-off's own.
TEST_F(UpdaterTest, NothingReadsInsideAPackageBeforeItsSignatureHeld) {
  const std::string root = tmp.path().string();
  dpkg_deb = (bin() / "dpkg-deb").string();
  // A wrapper that notes the TMPDIR of each run on a line of its own, exits with 97 if that folder
  // does not exist at that moment, and then becomes the real dpkg-deb found through PATH. The
  // notes prove both whether dpkg-deb ran and where it was told to unpack.
  write_file(bin() / "dpkg-deb",
             "#!/bin/sh\nprintf '%s\\n' \"$TMPDIR\" >> \"$(dirname \"$0\")/dpkg-deb.tmpdir\"\n"
             "ls -d \"$TMPDIR\" >/dev/null || exit 97\nexec dpkg-deb \"$@\"\n",
             fs::perms(0755));
  const std::string signature_refused = "Signature check failed: the package is not signed";
  // At most one of event_stderr and error is set in a row. The first stands for a refusal by the
  // signature check, the second for one made after it, and both empty for a hand-off.
  struct Case {
    std::string label;
    std::function<void(UpdaterTest&)> setup;
    std::string event_stderr;  // empty: an event of the run's error, or none when handed off
    std::string error;         // empty: handed off
    bool dpkg_deb_ran;
    // The two refusals differ here: a package that fails the signature check is deleted, while one
    // with a good signature and the wrong name is kept.
    bool package_kept;
  } cases[] = {
      {"unsigned station package", [](UpdaterTest& t) { t.place("var/tmp/a.deb", Packages::unsigned_station()); },
       signature_refused, "", false, false},
      {"not a package", [](UpdaterTest& t) { write_file(t.drop() / "a.deb", "junk"); },
       "Signature check failed: debsig-verify failed (internal error)\ndebsig: findMember: unexpected end of package",
       "", false, false},
      {"another package, signed", [](UpdaterTest& t) { t.place("var/tmp/a.deb", Packages::other()); }, "",
       "Path rejected: \"" + root + "/var/tmp/a.deb\": the package is \"other-tool\", not zorvik-maelo-table", true,
       true},
      {"the station's package, signed", [](UpdaterTest& t) { t.place("var/tmp/a.deb", Packages::station()); }, "", "",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(drop());
    fs::remove_all(staging());
    fs::create_directories(drop());
    fs::remove(bin() / "dpkg-deb.tmpdir");
    fs::remove(bin() / "systemd-run.argv");
    c.setup(*this);
    sink = std::make_shared<RecordingSink>();
    LogCapture logs;
    hand_off("a.deb");

    if (!c.event_stderr.empty()) {
      ASSERT_EQ(sink->events().size(), 1u);
      auto sent = read_record<ErrorResponse>(sink->events()[0].payload);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->message, "Failed to hand off update to systemd");
      EXPECT_TRUE(sent->stderr && sent->stderr->starts_with(c.event_stderr)) << sink->events()[0].payload;
    } else if (!c.error.empty()) {
      expect_error_event(c.error);
    } else {
      EXPECT_THAT(sink->events(), IsEmpty());
      EXPECT_TRUE(fs::exists(bin() / "systemd-run.argv"));
    }
    EXPECT_EQ(fs::exists(drop() / "a.deb"), c.package_kept);
    // The file was removed before the round, so an empty result means that the wrapper never ran.
    // The pattern used for the other case has to match the whole text, so it accepts a single run
    // and no second line.
    const std::string tmpdir = read_file(bin() / "dpkg-deb.tmpdir");
    if (!c.dpkg_deb_ran) {
      EXPECT_EQ(tmpdir, "");
    } else {
      // A folder of the root-only staging folder's own, made for this hand-off and gone after it.
      EXPECT_THAT(tmpdir, MatchesRegex(staging().string() + "/update-[0-9a-f]{24}\\.tmp\n"));
      EXPECT_FALSE(fs::exists(std::string(text::trim(tmpdir))));
    }
    // Nothing but the copy handed over stays in the staging folder.
    std::size_t left = 0;
    // The iterator throws if the folder does not exist, so this also requires that the staging
    // folder was made in each case, the refused ones included.
    for (const auto& e : fs::directory_iterator(staging())) {
      EXPECT_TRUE(fs::is_regular_file(e.path())) << e.path();
      ++left;
    }
    // One file stays after a hand-off, because apt reads the copy after the worker has ended; a
    // refusal leaves none.
    EXPECT_EQ(left, c.error.empty() && c.event_stderr.empty() ? 1u : 0u);
  }
}

// A hand-off whose copy cannot be made, however it fails, tells the UI why
// and leaves the package and nothing of its copy.
TEST_F(UpdaterTest, AFailedCopyIsReportedAndLeavesThePackage) {
  const std::string root = tmp.path().string();
  struct Case {
    std::string label;
    bool needs_root;
    std::function<void(UpdaterTest&)> setup;  // the package is var/tmp/a.deb
    std::function<void(UpdaterTest&)> undo;
    std::string error;
  } cases[] = {
      {"the staging folder cannot be made", false,
       [](UpdaterTest& t) {
         t.place("var/tmp/a.deb", Packages::station());
         // The parent of the staging folder is replaced by a plain file, so creating the folder
         // below it fails even for root, whom permission bits would not stop.
         fs::remove_all(t.tmp / "var/lib/maelo");
         write_file(t.tmp / "var/lib/maelo", "a file in the folder's place");
       },
       [](UpdaterTest& t) { fs::remove(t.tmp / "var/lib/maelo"); },
       "Failed to create " + root + "/var/lib/maelo/update: Not a directory (os error 20)"},
      // The kernel's file size limit: a write of the copy fails part way.
      {"a write fails", false,
       [](UpdaterTest& t) {
         t.place("var/tmp/a.deb", Packages::station());
         ::signal(SIGXFSZ, SIG_IGN);
         // Only the soft limit is lowered, to 100 bytes, so that undo can raise it again. With
         // SIGXFSZ ignored, a write past the limit returns an error; by default the signal would
         // end the whole test process.
         const struct rlimit small {100, RLIM_INFINITY};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [](UpdaterTest&) {
         const struct rlimit none {RLIM_INFINITY, RLIM_INFINITY};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "Failed to copy the package: File too large (os error 27)"},
      // A kernel file says it is empty and then gives bytes: the room was
      // found for the size the package had when it was checked.
      {"the package grows while it is copied", true,
       [](UpdaterTest& t) {
         // A bind mount needs an existing file to cover. This empty file is also what the check
         // finds at the end, once the mount is gone.
         write_file(t.drop() / "a.deb", "");
         ASSERT_EQ(::mount("/proc/version", (t.drop() / "a.deb").c_str(), nullptr, MS_BIND, nullptr), 0);
       },
       [](UpdaterTest& t) { ::umount2((t.drop() / "a.deb").c_str(), MNT_DETACH); },
       "Failed to copy the package: File too large (os error 27): it grew past its 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] " << c.label << ": needs root to bind-mount a kernel file\n";
      continue;
    }
    fs::remove_all(drop());
    fs::remove_all(staging());
    fs::create_directories(drop());
    c.setup(*this);
    sink = std::make_shared<RecordingSink>();
    LogCapture logs;
    hand_off("a.deb");
    // Undone before anything is checked: the size limit holds for the whole process, and a drop
    // directory with a mount in it could not be removed in the next round.
    c.undo(*this);
    EXPECT_TRUE(contains(logs.messages(), "Updater error: " + c.error)) << c.error;
    expect_error_event(c.error);
    EXPECT_FALSE(fs::exists(bin() / "systemd-run.argv"));
    EXPECT_TRUE(fs::exists(drop() / "a.deb"));
    // In the first case the folder was never made, and is_empty would throw on a path that does
    // not exist.
    if (fs::is_directory(staging())) {
      EXPECT_TRUE(fs::is_empty(staging()));
    }
  }
}

// A verifier that cannot give its verdict refuses too: the update fails closed.
TEST_F(UpdaterTest, AVerifierWithoutAVerdictRefusesThePackage) {
  // Three ways to end without an answer: an exit status that reports an internal error, a death by
  // signal, and a program that cannot be started. Each has to refuse the package just as a bad
  // signature does.
  const struct {
    std::string label;
    std::string script;  // empty: no verifier at that path
    std::string stderr_text;
  } cases[] = {
      {"internal error", "#!/bin/sh\necho 'debsig: gpg not found' >&2\nexit 14\n",
       "Signature check failed: debsig-verify failed (internal error)\ndebsig: gpg not found"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "Signature check failed: debsig-verify ended (signal: 9 (SIGKILL))"},
      {"missing", "",
       "Signature check failed: debsig-verify could not run: No such file or directory (os error 2)"},
  };
  verifier = (bin() / "debsig-verify").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(bin() / "debsig-verify");
    if (!c.script.empty()) write_file(bin() / "debsig-verify", c.script, fs::perms(0755));
    // Needed in each round, since the refusal deletes the package.
    place("var/tmp/a.deb", Packages::station());
    sink = std::make_shared<RecordingSink>();
    hand_off("a.deb");
    // The verifier's output is expected without its final newline, although the script's echo
    // writes one; the text taken from systemd-run keeps its own.
    EXPECT_THAT(sink->events(),
                ElementsAre(Event{"error_event", to_json(ErrorResponse{"updater", "Failed to hand off update to systemd",
                                                                       std::nullopt, c.stderr_text})}));
    EXPECT_FALSE(fs::exists(bin() / "systemd-run.argv"));
    EXPECT_FALSE(fs::exists(drop() / "a.deb"));
    EXPECT_TRUE(fs::is_empty(staging()));
  }
}

// A stop while the signature is checked ends the verifier, and nothing is handed off.
TEST_F(UpdaterTest, AStopDuringTheSignatureCheckEndsIt) {
  verifier = (bin() / "debsig-verify").string();
  // The script writes its process number and then turns into sleep through exec, which keeps that
  // number. The process watched later is therefore the one that really has to be ended, not a
  // shell around it.
  write_file(bin() / "debsig-verify", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/verifier.pid\"\nexec sleep 60\n",
             fs::perms(0755));
  place("var/tmp/a.deb", Packages::station());
  LogCapture logs;
  auto handle = UpdateWorker::spawn(runtime.executor(), DbusHandle(sink), {"a.deb"}, caller, paths());
  // Waits for content and not just for the file, because the shell creates the file before it
  // writes the number. From then on the stop is certain to fall within the signature check.
  ASSERT_TRUE(runtime.run_until([&] { return !read_file(bin() / "verifier.pid").empty(); }));
  const pid_t verifier_pid = std::stoi(read_file(bin() / "verifier.pid"));
  ASSERT_TRUE(runtime.stop(std::move(handle)));
  // A stop is written to the log as an error but sends no event, unlike the failures in the other
  // tests.
  EXPECT_THAT(sink->events(), IsEmpty());
  EXPECT_TRUE(contains(logs.messages(), "Updater error: Update cancelled"));
  // Polled, because the process may take a moment to disappear after it was killed.
  EXPECT_TRUE(runtime.run_until([&] { return maelo::test::process_gone(verifier_pid); }));
  EXPECT_FALSE(fs::exists(bin() / "systemd-run.argv"));
  EXPECT_TRUE(fs::is_empty(staging()));
}

TEST_F(UpdaterTest, AStopBeforeTheHandOffKillsSystemdRunAndDeletesThePackage) {
  place("var/tmp/a.deb", Packages::station());
  answer("hang");
  LogCapture logs;
  auto handle = UpdateWorker::spawn(runtime.executor(), DbusHandle(sink), {"a.deb"}, caller, paths());
  // The fake records its arguments when it runs and then hangs, so this file shows that
  // systemd-run has started and has not ended; the stop lands between the two.
  ASSERT_TRUE(runtime.run_until([&] { return fs::exists(bin() / "systemd-run.argv"); }));
  ASSERT_TRUE(runtime.stop(std::move(handle)));
  EXPECT_THAT(sink->events(), IsEmpty());
  auto lines = logs.messages();
  EXPECT_TRUE(contains(lines, "Update cancelled before systemd handoff"));
  EXPECT_TRUE(contains(lines, "Updater error: Update cancelled"));
  EXPECT_FALSE(contains(lines, "Task didn't stop gracefully"));
  EXPECT_FALSE(fs::exists(drop() / "a.deb"));
}

}  // namespace
}  // namespace maelo

namespace maelo {
namespace {

// The package goes before systemd-run does: a stop deletes it and only then
// kills the child, seen in a system call trace of a stopped hand-off.
TEST(UpdaterStopOrder, DeletesThePackageBeforeKillingSystemdRun) {
  MAELO_SKIP_UNLESS_ROOT("the hand-off opens the package with the caller's ids, which only root may take");
  // A trial run, because strace may be absent or may not be allowed to trace, as in some
  // containers.
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  TempDir out;
  // Starts this same binary again through /proc, with a filter that leaves just the disabled test
  // below. The process number is written out because /proc/self would name whichever process opens
  // the path. Leak detection is off because LeakSanitizer does not work under a tracer.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 MAELO_JOBS_INNER=1 strace -f -qq -e trace=unlinkat,kill,execve -o '" +
                              (out / "trace").string() + "' /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_also_run_disabled_tests --gtest_filter=UpdaterTest.DISABLED_StopUnderTrace"
                              " >'" + (out / "log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(out / "log");
  const std::string trace = read_file(out / "trace");
  // Returns the whole line around an offset. On the first line rfind finds nothing, and npos + 1
  // wraps to 0, the start of the text; on a last line without a newline, substr stops at the end
  // of the text.
  const auto line_at = [&](std::size_t at) {
    const auto start = trace.rfind('\n', at) + 1;
    return trace.substr(start, trace.find('\n', at) - start);
  };
  // The package goes through its directory's descriptor, by its name there.
  // A call another thread's call interrupts in the trace is split in two
  // lines, "<unfinished ...>" and "<... unlinkat resumed>": the call has
  // ended where its result is.
  const auto unlinked = trace.find("\"a.deb\", 0");
  ASSERT_NE(unlinked, std::string::npos) << trace;
  auto ended = unlinked;
  if (const std::string line = line_at(unlinked); line.find("<unfinished ...>") != std::string::npos) {
    // The thread's number is padded with spaces to strace's column.
    const std::string thread = line.substr(0, line.find(' '));
    ended = std::string::npos;
    // Walks the lines after the call and looks for the same thread's second half. The space in the
    // comparison keeps thread 71 from matching a line of thread 712. From then on "ended" marks
    // the line with the result, which is the moment that counts for the order.
    for (auto at = trace.find('\n', unlinked); at != std::string::npos; at = trace.find('\n', at + 1)) {
      const std::string next = line_at(at + 1);
      if (next.starts_with(thread + " ") && next.find("<... unlinkat resumed>") != std::string::npos) {
        ended = at + 1;
        break;
      }
    }
    ASSERT_NE(ended, std::string::npos) << trace;
  }
  // The deletion must also have succeeded; a failed call in the right place would prove nothing.
  EXPECT_NE(line_at(ended).find("= 0"), std::string::npos) << trace;
  // The kill of systemd-run's own group; the dpkg-deb before it was only
  // tidied up after its exit.
  const auto exec_at = trace.find("/bin/systemd-run\", [");
  ASSERT_NE(exec_at, std::string::npos) << trace;
  // With -f and an output file, strace starts each line with the process number. If systemd-run
  // was started as 4321, the search is for "kill(-4321, SIGKILL", where the minus sign addresses
  // the whole process group.
  const std::string pid = line_at(exec_at).substr(0, line_at(exec_at).find(' '));
  const auto killed = trace.find("kill(-" + pid + ", SIGKILL");
  ASSERT_NE(killed, std::string::npos) << trace;
  // Offsets can stand for time here, because the trace is written in the order in which strace saw
  // the calls.
  EXPECT_LT(ended, killed) << trace;
}

// The traced half of the test above. It is disabled so that an ordinary run passes over it, and
// the variable checked first makes it fail if someone enables it outside the tracer.
TEST_F(UpdaterTest, DISABLED_StopUnderTrace) {
  ASSERT_NE(std::getenv("MAELO_JOBS_INNER"), nullptr);
  place("var/tmp/a.deb", Packages::station());
  answer("hang");
  auto handle = UpdateWorker::spawn(runtime.executor(), DbusHandle(sink), {"a.deb"}, caller, paths());
  ASSERT_TRUE(runtime.run_until([&] { return fs::exists(bin() / "systemd-run.argv"); }));
  ASSERT_TRUE(runtime.stop(std::move(handle)));
  // Under the tracer a slow machine may let the job outlive the stop's wait; it still ends on its own.
  EXPECT_TRUE(runtime.run_until([&] { return !fs::exists(drop() / "a.deb"); }, 10s));
}

}  // namespace
}  // namespace maelo
