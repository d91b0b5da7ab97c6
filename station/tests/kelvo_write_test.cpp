// What the station knows of a Kelvo write it relayed: the relayed start and
// stop, the daemon's events, and the daemon going away.
#include "kelvo_write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The two start payloads differ only in device_path, so the drive a case expects shows which of
// two starts is in force.
const std::string START_SDZ = R"({"iso_path":"/home/op/.cache/maelo/k.iso","device_path":"/dev/sdz"})";
const std::string START_SDY = R"({"iso_path":"/home/op/.cache/maelo/k.iso","device_path":"/dev/sdy"})";
// In these events the payload is a string that itself holds JSON, hence the escaped quotes.
const std::string PROGRESS = R"({"event_type":"kelvo_flash_progress","payload":"{\"bytes_written\":1,\"total_bytes\":4}"})";
const std::string WRITTEN_SDZ =
    R"({"event_type":"kelvo_flash_event","payload":"{\"success\":true,\"device_path\":\"/dev/sdz\",\"message\":null}"})";
const std::string WRITTEN_SDY =
    R"({"event_type":"kelvo_flash_event","payload":"{\"success\":true,\"device_path\":\"/dev/sdy\",\"message\":null}"})";
const std::string FAILED =
    R"({"event_type":"error_event","payload":"{\"worker\":\"kelvo_flasher\",\"message\":\"Failed to write to device: EIO\",\"action\":null,\"stderr\":null}"})";
// Shares its event_type and worker with FAILED; only the message and action tell a refused start
// from a write that broke off.
const std::string REFUSED =
    R"({"event_type":"error_event","payload":"{\"worker\":\"kelvo_flasher\",\"message\":\"Kelvo flasher already running\",\"action\":\"Wait for the current flash to finish or cancel it.\",\"stderr\":null}"})";
const std::string OTHER_WORKER =
    R"({"event_type":"error_event","payload":"{\"worker\":\"flasher\",\"message\":\"boom\",\"action\":null,\"stderr\":null}"})";

struct Step {
  enum Kind { start, start_fails, stop, event, gone } kind;
  // The start payload for start and start_fails, the whole event for event, and empty for stop and
  // gone, which take no text.
  std::string text;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Expected state after the last step; what the steps before it left behind is not checked.
  bool running;
  std::string drive;
};

TEST(KelvoWrite, FollowsTheRelayedWriteToItsEnd) {
  // REFUSED has opposite outcomes depending on what came before it. After one start it ends the
  // write, giving false and "". After starts on sdz and then sdy it counts against the second, so
  // the state stays true with /dev/sdz, and a later WRITTEN_SDZ still ends it.
  const std::vector<Case> cases = {
      {"a relayed start runs on its drive", {{Step::start, START_SDZ}}, true, "/dev/sdz"},
      {"progress changes nothing", {{Step::start, START_SDZ}, {Step::event, PROGRESS}}, true, "/dev/sdz"},
      {"the written event ends it", {{Step::start, START_SDZ}, {Step::event, PROGRESS}, {Step::event, WRITTEN_SDZ}},
       false, ""},
      {"the worker's error ends it", {{Step::start, START_SDZ}, {Step::event, FAILED}}, false, ""},
      {"another worker's error does not", {{Step::start, START_SDZ}, {Step::event, OTHER_WORKER}}, true, "/dev/sdz"},
      {"a start the relay could not send", {{Step::start_fails, START_SDZ}}, false, ""},
      {"a relayed stop ends it", {{Step::start, START_SDZ}, {Step::stop, ""}}, false, ""},
      {"the daemon going ends it", {{Step::start, START_SDZ}, {Step::gone, ""}}, false, ""},
      {"a second start keeps the first drive and its refusal is not the end",
       {{Step::start, START_SDZ}, {Step::start, START_SDY}, {Step::event, REFUSED}}, true, "/dev/sdz"},
      {"the first write's end still ends it after a refused second",
       {{Step::start, START_SDZ}, {Step::start, START_SDY}, {Step::event, REFUSED}, {Step::event, WRITTEN_SDZ}}, false,
       ""},
      {"a failed second start leaves the first running",
       {{Step::start, START_SDZ}, {Step::start_fails, START_SDY}}, true, "/dev/sdz"},
      {"its own start refused (a write of another client runs)", {{Step::start, START_SDZ}, {Step::event, REFUSED}},
       false, ""},
      {"another drive's end is not this write's", {{Step::start, START_SDZ}, {Step::event, WRITTEN_SDY}}, true,
       "/dev/sdz"},
      {"a payload the daemon cannot read starts nothing", {{Step::start, "{\"iso_path\":1}"}}, false, ""},
      {"events without a write", {{Step::event, WRITTEN_SDZ}, {Step::event, "not json"}}, false, ""},
      {"a new write after the end", {{Step::start, START_SDZ}, {Step::event, WRITTEN_SDZ}, {Step::start, START_SDY}},
       true, "/dev/sdy"},
  };
  for (const auto& c : cases) {
    // A new object for each case, so no write carries over from the case before.
    station::KelvoWrite write;
    for (const auto& s : c.steps) {
      switch (s.kind) {
        // The returned value matters only to start_failed, so a start that was sent drops it.
        case Step::start: (void)write.starting(s.text); break;
        // Handing back what starting returned ties the failure to that one start: when sdy fails
        // after sdz was started, sdz is still running.
        case Step::start_fails: write.start_failed(write.starting(s.text)); break;
        case Step::stop: write.stopped(); break;
        case Step::event: write.daemon_event(s.text); break;
        case Step::gone: write.daemon_gone(); break;
      }
    }
    const auto now = write.snapshot();
    // EXPECT rather than ASSERT, so one failing case does not hide the rest; the name says which
    // it was.
    EXPECT_EQ(now.running, c.running) << c.name;
    EXPECT_EQ(now.drive, c.drive) << c.name;
  }
}

TEST(KelvoWrite, StatusText) {
  // The text is compared exactly, so key order and spacing count too. With no write the drive is
  // null, not an empty string.
  EXPECT_EQ(station::kelvo_write_json({}), R"({"running":false,"drive":null})");
  EXPECT_EQ(station::kelvo_write_json({true, "/dev/sdz"}), R"({"running":true,"drive":"/dev/sdz"})");
}

}  // namespace
