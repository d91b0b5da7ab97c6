// The built daemon on a private system bus with the shipped policy: its
// start-up, replies, events, log lines and exits, seen from outside.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <string>

#include "flash_client/records.hpp"
#include "private_bus.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using maelo::test::DaemonOptions;
using maelo::test::DaemonProcess;
using maelo::test::EventRecorder;
using maelo::test::PrivateBus;
using maelo::test::shell_quoted;

namespace {

// Spelled out as literals rather than taken from the client header, so a changed bus name, path or
// interface in the daemon fails here even if the header changes with it.
const std::string NAME = "ai.zorvik.flashworker";
const std::string PATH = "/ai/zorvik/flashworker";
const std::string IFACE = "ai.zorvik.flashworker.FlashInterface";
// Events are compared byte for byte, so key order, spacing and the nested quoting count. The
// payload is itself JSON text carried in a string, which is why an empty one is "{}" in quotes.
const std::string READY = R"({"event_type":"daemon_ready","payload":"{}"})";
// The payload is a whole JSON object escaped once more. Its unset fields are expected as null, not
// left out.
const std::string NOTICE =
    R"({"event_type":"error_event","payload":"{\"worker\":\"usb_monitor\",\"message\":\"USB monitor failed. Auto Restarting.\",\"action\":null,\"stderr\":null}"})";

// Runs a shell command line (bounded by `timeout`) and returns its output and status.
std::pair<std::string, int> sh(const std::string& cmd) {
  // `timeout` runs a program, not a shell expression, so `cmd` must begin with a program name.
  // Standard error is merged in so that callers can match error text in the returned output.
  std::string full = "timeout 10 " + cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Reading to the end before pclose matters: a child that fills the pipe would otherwise block
  // while it is being waited for.
  int status = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // -1 stands for a shell that did not exit normally. It cannot be mistaken for an exit status,
  // which lies between 0 and 255.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL target: message", plain.
bool plain_line(const std::string& line, const std::string& level_field, const std::string& rest) {
  // 27 characters of timestamp and the space after it. This keeps line[i] below and substr(27)
  // within the string.
  if (line.size() < 28) return false;
  // A 'd' takes a digit and each other character must match itself. Only the shape is checked, so
  // a month of 99 would pass.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for a negative char, which a byte above 127
    // may be.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  // The level field is five wide, so callers pass " INFO" with its padding and the line has two
  // spaces after the Z. The comparison runs to the end of the line, so trailing text or a colour
  // code makes it fail.
  return line.substr(27) == " " + level_field + " " + rest;
}

// A private bus with a recorder, a daemon and a client on it. Members are destroyed in reverse
// order, so the bus has to stay declared first to outlive everything connected to it. Call ready()
// before using the rest: if the bus did not start, the optionals are empty and the client is null.
struct Daemon {
  PrivateBus bus;
  std::optional<EventRecorder> events;
  std::optional<DaemonProcess> daemon;
  std::shared_ptr<maelo::bus::Connection> client;

  explicit Daemon(DaemonOptions options = {}) {
    if (!bus.ok()) return;
    // The recorder comes before the daemon because the daemon sends its first events while
    // starting up, and a later listener could miss them.
    events.emplace(bus);
    daemon.emplace(bus, std::move(options));
    if (auto c = bus.connect()) client = *c;
  }
  // The order of the conditions matters: daemon and events hold a value only if the bus started.
  // Waiting for both start-up events gives tests a fixed base, so whatever a test causes begins at
  // the third event.
  bool ready() { return bus.ok() && client && daemon->wait_ready() && events->wait_for_count(2, 5s).size() >= 2; }

  // Needs a connected client, so call it only after ready(). It blocks until the reply or error
  // comes, for at most 10 s.
  maelo::bus::CallResult<std::string> execute(const std::string& text) {
    return client->call_method(NAME, PATH, IFACE, "ExecuteCommand", text, maelo::bus::Timeout::after(10s));
  }
};

}  // namespace

TEST(DaemonService, AnnouncesReadyThenTheMonitorNoticeFromTheNameOwner) {
  Daemon d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.start_error();
  ASSERT_TRUE(d.ready());
  // Asks for one event more than expected, so the wait runs its full 500 ms and shows that nothing
  // follows the first two.
  auto events = d.events->wait_for_count(3, 500ms);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_json, READY);
  EXPECT_EQ(events[1].event_json, NOTICE);
  auto owner = d.client->get_name_owner(NAME);
  ASSERT_TRUE(owner);
  // A signal carries its sender's unique connection name, not the well-known one, hence the lookup
  // of the owner to compare with.
  EXPECT_EQ(events[0].sender, *owner);
  EXPECT_EQ(events[1].sender, *owner);
  auto lines = d.daemon->out().lines();
  // Only the first three lines are pinned, and more may follow. The assertion also protects the
  // indexing below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(plain_line(lines[0], " INFO", "maelo_daemon::daemon: Starting flash worker")) << lines[0];
  EXPECT_TRUE(plain_line(lines[1], " INFO", "maelo_daemon::dbus: Setting up DBus connection")) << lines[1];
  EXPECT_TRUE(plain_line(lines[2], " INFO", "maelo_daemon::dbus: DBus task is running")) << lines[2];
  EXPECT_TRUE(d.daemon->err().lines().empty());
}

TEST(DaemonService, ExecuteCommandReplies) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  // Expected messages come from the same record reader, so these cases check that its message is
  // passed on with the prefix, not how it is worded. `text` must be one the reader rejects, since
  // error() is taken unchecked. The "{}" case alone pins the wording literally, with column 2 as
  // the end of its two characters.
  auto reader_error = [](const std::string& text) {
    return "Failed to deserialize command: " + maelo::read_record<maelo::DaemonCommand>(text).error().message;
  };
  // 200,000 nested arrays in a field the command does not have. A reader that recursed once per
  // level could run out of stack, yet the command must still be forwarded.
  std::string deep = R"({"command_type":"nvme_farm_stop","payload":"{}","extra":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}";
  struct Case {
    std::string command;
    std::string error;  // "" = "Command forwarded"
  };
  // "Command forwarded" promises only that the text was read as a command. An unknown type, or a
  // payload lacking what its worker needs, is still accepted here and shows up in the log later,
  // as the next test checks.
  const Case cases[] = {
      {R"({"command_type":"stop_all_workers","payload":"{}"})", ""},
      {R"({"command_type":"no_such_type","payload":"{}"})", ""},
      {R"({"command_type":"update_app_start","payload":"{}"})", ""},
      {R"({"payload":"{}","command_type":"nvme_farm_stop","other":1})", ""},
      {"{\n\"command_type\":\r\"nvme_farm_stop\",\t\"payload\":\"{}\"}", ""},
      {deep, ""},
      {"{}", "Failed to deserialize command: missing field `command_type` at line 1 column 2"},
      {R"({"command_type":"x"})", reader_error(R"({"command_type":"x"})")},
      {"not json", reader_error("not json")},
      {"", reader_error("")},
      {R"({"command_type":1,"payload":"{}"})", reader_error(R"({"command_type":1,"payload":"{}"})")},
      {R"(["stop_all_workers"])", reader_error(R"(["stop_all_workers"])")},
  };
  for (const auto& c : cases) {
    // The deeply nested case is over 400,000 characters long, so the trace shows only the start.
    SCOPED_TRACE(c.command.substr(0, 80));
    auto r = d.execute(c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().name << ": " << r.error().message;
      EXPECT_EQ(*r, "Command forwarded");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().name, "org.freedesktop.DBus.Error.Failed");
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Still serving, and every call logged on one line.
  auto last = d.execute(R"({"command_type":"nvme_farm_stop","payload":"{}"})");
  EXPECT_TRUE(last);
  // The raw newline and carriage return inside the command must appear as the two-character
  // escapes \n and \r, or one call would spread over several log lines.
  auto line = d.daemon->out().wait_for_text("Executing command: {\\n\"command_type\":\\r", 2s);
  ASSERT_TRUE(line);
  // The tab of the same command is escaped too, and is looked for on the same line.
  EXPECT_NE(line->find("\\t\"payload\":\"{}\"}"), std::string::npos);
}

TEST(DaemonService, BadCommandsAreLoggedAndTheNextRuns) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  struct Case {
    std::string command;
    // The lines expected before the marker's own, in order. An empty list means that the command
    // logs nothing of its own.
    std::vector<std::pair<std::string, std::string>> lines;  // level field, "target: message"
  };
  // The capital S shows that types are matched with case. The last two cases show that the stop
  // commands do not fail on a payload that is not valid JSON.
  const Case cases[] = {
      {R"({"command_type":"Stop_all_workers","payload":"{}"})",
       {{"ERROR", "maelo_daemon::workers: Unknown command type!"},
        {"ERROR", "maelo_daemon::daemon: Failed to handle command: Unknown command type!"}}},
      {R"({"command_type":"update_app_start","payload":"{}"})",
       {{"ERROR", "maelo_daemon::daemon: Failed to handle command: " +
                      maelo::read_record<maelo::StartAppUpdatePayload>("{}").error().message}}},
      {R"({"command_type":"flash_worker_stop_flash","payload":"not json"})", {}},
      {R"({"command_type":"stop_all_workers","payload":"["})",
       {{" INFO", "maelo_daemon::workers: All background workers stopped"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Lines from this index on belong to this case. That holds because the previous round waited
    // for its marker's line before ending.
    auto before = d.daemon->out().lines().size();
    ASSERT_TRUE(d.execute(c.command));
    // A marker command after it shows when the loop has passed it.
    ASSERT_TRUE(d.execute(R"({"command_type":"stop_all_workers","payload":"{}"})"));
    for (int i = 0; i < 200; ++i) {
      auto all = d.daemon->out().lines();
      std::size_t stops = 0;
      for (std::size_t k = before; k < all.size(); ++k)
        if (all[k].find("All background workers stopped") != std::string::npos) ++stops;
      // A case that is itself stop_all_workers logs the stop line once for itself and once for the
      // marker, so two are awaited. "Stop_all_workers" does not contain the lower-case text and
      // counts as one. After 200 rounds of 10 ms the checks below run on whatever has arrived.
      if (stops >= (c.command.find("stop_all_workers") != std::string::npos ? 2u : 1u)) break;
      std::this_thread::sleep_for(10ms);
    }
    auto all = d.daemon->out().lines();
    std::vector<std::string> got;
    for (std::size_t k = before; k < all.size(); ++k) {
      // The line logged for each call is left out, so where it falls among the command loop's
      // lines does not matter.
      if (all[k].find("Executing command") != std::string::npos) continue;
      got.push_back(all[k]);
    }
    // One more than expected, for the marker's stop line. As that line must come directly after
    // the expected ones, an extra line pushes it back and fails the case.
    ASSERT_GE(got.size(), c.lines.size() + 1);
    for (std::size_t k = 0; k < c.lines.size(); ++k)
      EXPECT_TRUE(plain_line(got[k], c.lines[k].first, c.lines[k].second)) << got[k];
    EXPECT_NE(got[c.lines.size()].find("All background workers stopped"), std::string::npos);
  }
  EXPECT_EQ(d.events->events().size(), 2u);  // none of these sends an event
}

TEST(DaemonService, IntrospectionAndOtherMembers) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  auto [xml, rc] = sh("busctl --system call " + NAME + " " + PATH +
                      " org.freedesktop.DBus.Introspectable Introspect --json=short");
  ASSERT_EQ(rc, 0) << xml;
  // With --json=short the XML arrives inside a JSON string, so its quotes and newlines are still
  // escaped, and the expected text is written in that form.
  const std::string expected =
      "  <interface name=\\\"ai.zorvik.flashworker.FlashInterface\\\">\\n"
      "    <method name=\\\"ExecuteCommand\\\">\\n"
      "      <arg name=\\\"command\\\" type=\\\"s\\\" direction=\\\"in\\\"/>\\n"
      "      <arg type=\\\"s\\\" direction=\\\"out\\\"/>\\n"
      "    </method>\\n"
      "    <signal name=\\\"Event\\\">\\n"
      "      <arg name=\\\"event_json\\\" type=\\\"s\\\"/>\\n"
      "    </signal>\\n"
      "  </interface>\\n";
  EXPECT_NE(xml.find(expected), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<property"), std::string::npos);

  struct Case {
    std::string args;
    std::string output;
  };
  const std::string send = "dbus-send --system --print-reply --dest=" + NAME + " " + PATH + " ";
  // Member names must match in full and in case: "executeCommand" and "Execute" are both unknown.
  // Outputs are compared as prefixes, so for a wrong argument type only the error name is fixed.
  const Case cases[] = {
      {IFACE + ".executeCommand string:x", "Error org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'executeCommand'"},
      {IFACE + ".Execute string:x", "Error org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'Execute'"},
      {"org.freedesktop.DBus.Properties.Get string:" + IFACE + " string:Version",
       "Error org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Version'"},
      {"org.freedesktop.DBus.Properties.Set string:" + IFACE + " string:Mode variant:string:x",
       "Error org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Mode'"},
      {"org.freedesktop.DBus.Properties.GetAll string:" + IFACE, "   array [\n   ]"},
      {IFACE + ".ExecuteCommand int32:1", "Error org.freedesktop.DBus.Error.InvalidArgs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [out, status] = sh(send + c.args);
    // A successful dbus-send prints a header line about the reply first, which is cut off here. An
    // error has no such line and is kept whole.
    auto body = out.substr(out.find('\n') == std::string::npos || out.starts_with("Error") ? 0 : out.find('\n') + 1);
    EXPECT_TRUE(body.starts_with(c.output)) << out;
  }
  auto [ping, ping_rc] = sh(send + "org.freedesktop.DBus.Peer.Ping");
  EXPECT_EQ(ping_rc, 0) << ping;
}

TEST(DaemonService, SetUpFailuresPrintErrorAndExitOne) {
  {  // the name is held by a peer that does not allow replacement
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    auto holder = bus.connect();
    ASSERT_TRUE(holder);
    // Without queueing, the request either gets the name at once or fails. The holder must own it
    // before the daemon starts.
    auto held = (*holder)->request_name(NAME, maelo::bus::NAME_DO_NOT_QUEUE);
    ASSERT_TRUE(held);
    ASSERT_EQ(*held, maelo::bus::NameReply::primary_owner);
    EventRecorder events(bus);
    DaemonProcess daemon(bus);
    EXPECT_EQ(daemon.wait_exit(10s), 1);
    // The process can be gone before all its output has been read, so the stream's end is awaited
    // before its lines are compared.
    EXPECT_TRUE(daemon.err().wait_closed(5s));
    EXPECT_EQ(daemon.err().lines(), std::vector<std::string>{"Error: name already taken on the bus"});
    // Leaves time for a stray event to arrive before the recorder is checked to be empty.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events.events().empty());
  }
  {  // no bus at all
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    // The bus is started and then killed, so the daemon is given the address of a bus that no
    // longer answers.
    bus.kill_bus();
    DaemonProcess daemon(bus);
    EXPECT_EQ(daemon.wait_exit(10s), 1);
    EXPECT_TRUE(daemon.err().wait_closed(5s));
    EXPECT_TRUE(daemon.out().wait_closed(5s));
    auto err = daemon.err().lines();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(err[0].starts_with("Error: ")) << err[0];
    auto out = daemon.out().lines();
    // Exactly two: the daemon must not get as far as logging that its DBus task is running.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(plain_line(out[0], " INFO", "maelo_daemon::daemon: Starting flash worker"));
    EXPECT_TRUE(plain_line(out[1], " INFO", "maelo_daemon::dbus: Setting up DBus connection"));
  }
}

// Without the bus nobody can reach the daemon or hear it: it ends with an
// error instead of living on without its name (the service manager then
// starts it anew).
TEST(DaemonService, ALostBusEndsTheDaemonWithAnError) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  // The daemon is already serving at this point, so this covers the loss of a working connection,
  // unlike the start-up failures above.
  d.bus.kill_bus();
  EXPECT_EQ(d.daemon->wait_exit(10s), 1);
  EXPECT_TRUE(d.daemon->err().wait_closed(5s));
  EXPECT_EQ(d.daemon->err().lines(), std::vector<std::string>{"Error: lost the connection to the bus"});
}

namespace {

// The longest a Peer.Ping of the name's owner waits while a call with `text`
// goes to it from another connection and is answered.
std::chrono::milliseconds ping_held_by(const PrivateBus& bus, const std::string& text) {
  // Separate connections let the pings go on while the long call is still unanswered.
  auto pinger = bus.connect();
  auto caller = bus.connect();
  // 1h marks a failed measurement. No real one comes near it, since a ping gives up after 60 s.
  if (!pinger || !caller) return 1h;
  std::atomic<bool> done{false}, stop{false};
  // Not atomic: only the ping thread touches it until join(), and it is read after that.
  std::chrono::steady_clock::duration longest{};
  std::thread pings([&] {
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      if (!(*pinger)->ping(NAME, maelo::bus::Timeout::after(60s))) longest = 1h;
      longest = std::max(longest, std::chrono::steady_clock::now() - t0);
      std::this_thread::sleep_for(5ms);
    }
  });
  // Lets pings get under way, so that one is in flight or about to be when the call goes out.
  std::this_thread::sleep_for(300ms);
  (*caller)->call_method_async(NAME, PATH, IFACE, "ExecuteCommand", text, maelo::bus::Timeout::after(120s),
                               [&](maelo::bus::CallResult<std::string>) { done = true; });
  // 12,000 rounds of 10 ms make 120 s, the same as the call's own timeout. An error answer ends
  // the wait too, because the callback does not look at the result.
  for (int i = 0; i < 12000 && !done; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  stop = true;
  // join() also waits for a ping still in flight, so a delay that outlasts the answer is counted.
  pings.join();
  if (!done) return 1h;
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

}  // namespace

// A 64 MiB command holds up the daemon's bus thread no longer than it holds
// up a service that only receives it, plus 200 ms: nothing of it is escaped,
// formatted or read there. (The bus itself stalls a while on such a message.)
// Only meaningful, and only fast enough, without sanitizers: their realloc
// makes sd-bus's reading of one large message quadratic (minutes for 64 MiB).
// Run it in a release tree with MAELO_HUGE_CALL_TEST=1; the test run covers
// the same ground with BusObject.ALargeCommandIsLoggedCutAndOffTheBusThread.
TEST(DaemonService, AHugeCommandDoesNotHoldUpTheBusThread) {
  if (!std::getenv("MAELO_HUGE_CALL_TEST")) GTEST_SKIP() << "set MAELO_HUGE_CALL_TEST=1 in a release build";
  constexpr std::size_t size = 64 * 1024 * 1024;
  // The bus's message limit is set to twice the text, which leaves room for what the message
  // carries besides it.
  PrivateBus bus(maelo::test::PrivateBusOptions{.max_message_size = 2 * size});
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  // Control characters: the most expensive text to escape for a log line.
  const std::string head = R"({"command_type":"no_such_command","payload":")";
  // The 2 is the closing quote and brace, which makes the text exactly `size` bytes long.
  const std::string text = head + std::string(size - head.size() - 2, '\x01') + R"("})";

  std::chrono::milliseconds receiving{};
  {  // the same text to a service that only receives it
    // This service must be gone before the daemon starts, because it holds the same name and does
    // not allow replacement. Leaving the block closes its connection, and the bus then frees the
    // name.
    auto service = bus.connect();
    ASSERT_TRUE(service);
    auto object = (*service)->add_object(PATH, [](const maelo::bus::IncomingCall& call) {
      if (call.message().member() != "ExecuteCommand") return false;
      auto received = call.message().read_string();
      // Answers even when reading fails, since the measurement waits for an answer.
      call.reply_string(received ? "received" : "unreadable");
      return true;
    });
    ASSERT_TRUE(object);
    ASSERT_TRUE((*service)->request_name(NAME, maelo::bus::NAME_DO_NOT_QUEUE));
    receiving = ping_held_by(bus, text);
  }
  DaemonProcess daemon(bus);
  ASSERT_TRUE(daemon.wait_ready());
  auto held = ping_held_by(bus, text);
  // The limit moves with the machine: if receiving alone holds a ping for 900 ms, the daemon may
  // take up to 1100 ms.
  EXPECT_LE(held, receiving + 200ms) << "a service that only receives it: " << receiving.count() << " ms";
  RecordProperty("ping_held_ms", std::to_string(held.count()));
  RecordProperty("ping_held_by_receiving_only_ms", std::to_string(receiving.count()));
  // Logged cut, with its length.
  EXPECT_TRUE(daemon.out().wait_for_text("(" + std::to_string(text.size()) + " bytes in all)", 20s));
}

TEST(DaemonService, SecondDaemonTakesTheNameAndASignalEndsIt) {
  Daemon first;
  ASSERT_TRUE(first.ready());
  auto owner1 = first.client->get_name_owner(NAME);
  ASSERT_TRUE(owner1);
  // Starts on the same bus while the first daemon still runs and owns the name. It can take over
  // only because that daemon, unlike the holder in the set-up test, allows replacement.
  DaemonProcess second(first.bus);
  ASSERT_TRUE(second.wait_ready());
  // Two start-up events from each daemon, so indices 2 and 3 belong to the second one.
  auto events = first.events->wait_for_count(4, 30s);
  ASSERT_EQ(events.size(), 4u);
  auto owner2 = first.client->get_name_owner(NAME);
  ASSERT_TRUE(owner2);
  EXPECT_NE(*owner1, *owner2);
  EXPECT_EQ(events[2].sender, *owner2);

  second.signal(SIGTERM);
  // A death by signal is reported as 128 plus the signal's number, so SIGTERM gives 143.
  EXPECT_EQ(second.wait_exit(5s), 128 + SIGTERM);
  EXPECT_TRUE(second.out().wait_closed(5s));
  for (const auto& l : second.out().lines()) EXPECT_EQ(l.find("shutting down"), std::string::npos) << l;
}

TEST(DaemonService, LogFilterAndColourFromTheEnvironment) {
  struct Case {
    const char* name;
    // An empty optional leaves the variable unset, while an empty string sets it to nothing. The
    // cases below depend on the difference: no filter still logs, an empty one silences
    // everything.
    std::optional<std::string> maelo_log, no_color;
    bool any_line, coloured;
  };
  const Case cases[] = {
      {"empty filter writes nothing", "", "1", false, false},
      {"NO_COLOR unset is coloured", std::nullopt, std::nullopt, true, true},
      {"NO_COLOR empty is coloured", "info", "", true, true},
      {"unparsable filter is info", "loud", "1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions opts;
    opts.maelo_log = c.maelo_log;
    opts.no_color = c.no_color;
    Daemon d(opts);
    ASSERT_TRUE(d.ready());  // the events arrive whatever the log says
    ASSERT_TRUE(d.execute(R"({"command_type":"stop_all_workers","payload":"{}"})"));
    // Gives the command's log lines time to arrive, and in the silent case gives an unwanted line
    // time to show up.
    std::this_thread::sleep_for(300ms);
    auto lines = d.daemon->out().lines();
    EXPECT_EQ(!lines.empty(), c.any_line);
    // Terminal colour sequences begin with the escape character. Each line must agree with the
    // case, not just one of them.
    for (const auto& l : lines) EXPECT_EQ(l.find('\x1b') != std::string::npos, c.coloured) << l;
  }
}

TEST(DaemonService, PolicyRefusesCallersOutsideIt) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Daemon d;
  ASSERT_TRUE(d.ready());
  // The lone "s" is the argument's D-Bus signature. The JSON is shell-quoted because the whole
  // line goes through a shell in sh().
  const std::string call = "busctl --system call " + NAME + " " + PATH + " " + IFACE + " ExecuteCommand s " +
                           shell_quoted(R"({"command_type":"stop_all_workers","payload":"{}"})");
  auto [root_out, root_rc] = sh(call);
  EXPECT_EQ(root_rc, 0) << root_out;
  EXPECT_EQ(root_out, "s \"Command forwarded\"");
  // Dropping the supplementary groups matters: changing only the user and group ids would leave
  // the caller with those of root.
  auto [other_out, other_rc] = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + call);
  EXPECT_NE(other_rc, 0);
  EXPECT_NE(other_out.find("Access denied"), std::string::npos) << other_out;
  // Runs only where the machine has this group. The ids are the same as in the refused call, so
  // the group membership alone makes the difference.
  if (auto* g = ::getgrnam("maelo")) {
    auto [member_out, member_rc] =
        sh("setpriv --reuid=65534 --regid=65534 --groups=" + std::to_string(g->gr_gid) + " " + call);
    EXPECT_EQ(member_rc, 0) << member_out;
  }
}

TEST(DaemonService, CommandsReachTheBuiltInWorkers) {
  // Two jobs that are harmless on any machine: a writer given an image that
  // does not exist, and a scan without dock cycle.
  Daemon d;
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.execute(
      R"({"command_type":"kelvo_flasher_start","payload":"{\"iso_path\":\"/nonexistent/maelo/x.iso\",\"device_path\":\"/dev/null\"}"})"));
  ASSERT_TRUE(d.execute(R"({"command_type":"nvme_farm_scan","payload":"{\"refresh\":false}"})"));
  EXPECT_TRUE(d.daemon->out().wait_for_text("maelo_daemon::workers::kelvo_flasher: Kelvo flasher starting...", 5s));
  EXPECT_TRUE(d.daemon->out().wait_for_text("maelo_daemon::workers::kelvo_flasher: Kelvo flasher stopped", 5s));
  std::vector<std::string> types;
  // Up to 100 rounds of 50 ms, about 5 s. The list is rebuilt from all events each time, so it
  // must be cleared or earlier ones would be counted again.
  for (int i = 0; i < 100; ++i) {
    types.clear();
    for (const auto& e : d.events->events()) {
      auto env = maelo::read_record<maelo::DaemonEvent>(e.event_json);
      ASSERT_TRUE(env) << e.event_json;
      types.push_back(env->event_type);
    }
    if (std::count(types.begin(), types.end(), "nvme_scan_event") == 1 &&
        std::count(types.begin(), types.end(), "error_event") >= 2)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "nvme_scan_event"), 1);
  EXPECT_GE(std::count(types.begin(), types.end(), "error_event"), 2);  // the notice and the writer's failure
}

TEST(Packaging, UnitStartsTheDaemonOnTheBusAndHidesNothingTheJobsUse) {
  std::ifstream unit(std::string(MAELO_SOURCE_DIR) + "/packaging/systemd/maelo_daemon.service");
  ASSERT_TRUE(unit);
  // A multimap, because a unit file may repeat a key and a plain map would hide the second entry.
  std::multimap<std::string, std::string> keys;
  for (std::string line; std::getline(unit, line);) {
    // Section headers are skipped, so a key is found whichever section it stands in.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    auto eq = line.find('=');
    // Splits at the first '=' only: "Environment=NO_COLOR=1" becomes the key "Environment" with
    // the value "NO_COLOR=1".
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  // A key that is missing or given more than once yields a marker such as "<Type?>", which fails
  // the comparison and names the key.
  auto value = [&](const std::string& k) { return keys.count(k) == 1 ? keys.find(k)->second : "<" + k + "?>"; };
  // With this type systemd counts the service as started once BusName is owned on the bus, so the
  // two settings belong together.
  EXPECT_EQ(value("Type"), "dbus");
  EXPECT_EQ(value("BusName"), NAME);
  EXPECT_EQ(value("ExecStart"), "/usr/bin/maelo_daemon");  // install(TARGETS ... bin) under the prefix /usr
  EXPECT_EQ(value("Environment"), "NO_COLOR=1");
  // A daemon that lost the bus exits with an error and is started anew; its
  // jobs never outlive it.
  EXPECT_EQ(value("Restart"), "on-failure");
  // Stopping the unit then kills every process left in its control group, the tools started by
  // jobs included.
  EXPECT_EQ(value("KillMode"), "control-group");
  // Each of these would hide or freeze /var/tmp, the operator's cache, sysfs,
  // block devices or /etc from the jobs, or take root away from them.
  for (const char* k : {"PrivateTmp", "ProtectHome", "ProtectSystem", "ProtectKernelTunables", "PrivateDevices",
                        "DevicePolicy", "ReadOnlyPaths", "InaccessiblePaths", "TemporaryFileSystem", "DynamicUser",
                        "User", "RootDirectory", "RootImage"})
    EXPECT_EQ(keys.count(k), 0u) << k;
}
