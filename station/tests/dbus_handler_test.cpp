// The daemon link and the command relay against a stand-in daemon on a private bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>

#include "dbus_handler.hpp"
#include "flash_client/json.hpp"
#include "log.hpp"
#include "private_bus.hpp"

// Drives the station's D-Bus link from both ends: commands go through send_dbus_command and a
// proxy to a daemon process on a private bus, and the daemon's signals come back through a
// recording UI sink. FakeDaemon takes JSON operations on its standard input and reports on its
// standard output, so a test can script replies, emit events and read what arrived on the wire. Ui
// and Logs collect what the station hands out through callbacks and guard it with a mutex. Waits
// are bounded and return what has arrived so far, so a short result shows up in the assertions
// after them.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in daemon: a python3-dbus program driven line by line.
class FakeDaemon {
 public:
  // Construction returns after the script's READY line or after 10 s. The text behind READY is
  // kept as the daemon's unique bus name, which the presence test compares with the reported
  // owner.
  FakeDaemon() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. The two dup2 actions below make
    // copies on 0 and 1 that survive the exec, so the script sees just its standard input and
    // output.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(STATION_FIXTURES) + "/fake_daemon.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
    // The child gets the current environment, so variables a test sets before creating the daemon
    // apply to it as well.
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    // One thread reads standard output for the daemon's whole life. A read may end in the middle
    // of a line, so the tail stays in buf until its newline arrives; "DONE 1\nCA" yields "DONE 1"
    // and keeps "CA" for the next chunk.
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          lines_.add(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
      }
      ::close(fd);
      // End of file means the daemon has gone. Closing the collector marks that no further lines
      // will come.
      lines_.close();
    });
    auto ready = lines_.wait_for_text("READY ", 10s);
    EXPECT_TRUE(ready) << "the stand-in daemon did not start";
    if (ready) unique_name_ = ready->substr(6);
  }
  // The order matters: the kill closes the last write end of the output pipe, which gives the
  // reader its end of file. Joining before the kill could block for good, and the join must come
  // before lines_ is destroyed because the thread writes to it.
  ~FakeDaemon() {
    ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
  }
  const std::string& unique_name() const { return unique_name_; }

  // Sends one operation and waits until it was carried out.
  void op(const std::string& json) {
    std::string line = json + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto count = done_seen_ + 1;
    // The predicate counts DONE lines from the start, including those of earlier operations. With
    // done_seen_ at 2 it waits for the third DONE, so an old confirmation can't be taken for this
    // one. A failed ASSERT leaves op but not the calling test.
    ASSERT_TRUE(lines_.wait_for([&, seen = std::size_t(0)](const std::string& l) mutable {
      return l.starts_with("DONE ") && ++seen == count;
    }, 10s));
    done_seen_ = count;
  }
  void reply_ok() { op(R"({"op":"reply","mode":"ok"})"); }
  // The texts are JSON-encoded because one operation must stay on one line: a raw newline inside a
  // text would split it. Two texts a and b give {"op":"emit","texts":["a","b"]}.
  void emit(const std::vector<std::string>& texts) {
    std::string list;
    for (const auto& t : texts) {
      if (!list.empty()) list += ',';
      maelo::json::append_string(list, t);
    }
    op(R"({"op":"emit","texts":[)" + list + "]}");
  }

  // Waits until at least `n` calls were reported (the report may trail the reply).
  std::vector<std::string> wait_calls(std::size_t n) const {
    // Polls for at most 500 times 5 ms, about 2.5 s, then returns whatever is there. Callers
    // compare the size or contents themselves.
    for (int i = 0; i < 500 && calls().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return calls();
  }

  // The ExecuteCommand arguments received so far, decoded.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& l : lines_.lines()) {
      if (!l.starts_with("CALL ")) continue;
      auto v = maelo::json::parse(l.substr(5));
      // A report that isn't a JSON string still takes a place in the list, so the counts stay
      // right and a comparison fails with a visible marker.
      out.push_back(v && v->as_string() ? *v->as_string() : "<undecodable>");
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  maelo::test::LineCollector lines_;
  std::string unique_name_;
  std::size_t done_seen_ = 0;
};

// The UI side of the events: what "dbus-event" delivered, in order, and
// beside it what "daemon-presence" did.
struct Ui {
  // Guards the three vectors below. The sink fills them while the test waits on cv, so direct
  // access from a test needs this lock too.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;    // decoded "dbus-event" payloads
  std::vector<std::string> presence;  // "daemon-presence" payloads as sent
  std::vector<std::string> both;      // "presence <payload>" and "event <text>", in arrival order

  station::EmitFn sink() {
    // The callback keeps a plain pointer to this Ui, so the Ui must outlive the link or
    // subscription that uses it. The tests declare it first, which destroys it last.
    return [this](std::string_view name, std::string payload) -> maelo::Result<void> {
      std::lock_guard l(mu);
      if (name == "daemon-presence") {
        both.push_back("presence " + payload);
        presence.push_back(std::move(payload));
      } else {
        EXPECT_EQ(name, "dbus-event");
        // An event payload is the daemon's text encoded as a JSON string. It is decoded here so
        // that tests compare with the text they emitted; a payload that fails to decode is
        // recorded raw besides failing the test.
        auto v = maelo::json::parse(payload);
        EXPECT_TRUE(v && v->as_string()) << payload;
        events.push_back(v && v->as_string() ? *v->as_string() : payload);
        both.push_back("event " + events.back());
      }
      cv.notify_all();
      return {};
    };
  }
  std::vector<std::string> wait_for_presence(std::size_t n) {
    std::unique_lock l(mu);
    // Gives up after 20 s and returns what there is. With n = 0 it returns at once, which serves
    // as a locked read of the current list.
    cv.wait_for(l, 20s, [&] { return presence.size() >= n; });
    return presence;
  }
  // Emits probes until one is forwarded (the owner change has then been seen), then forgets them.
  void sync_with(FakeDaemon& daemon) {
    // A signal sent before the link has noticed the new owner is dropped, so one probe isn't
    // enough. Up to 100 probes go out with 100 ms of waiting after each. The events list must be
    // empty on entry, or the first check succeeds on an old event.
    for (int i = 0; i < 100; ++i) {
      daemon.emit({"probe"});
      std::unique_lock l(mu);
      if (cv.wait_for(l, 100ms, [&] { return !events.empty(); })) break;
    }
    // More than one probe may be under way when the first arrives. The pause lets the stragglers
    // in before the list is cleared; otherwise they would mix with the events the test checks.
    // presence and both are left as they are.
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(mu);
    EXPECT_FALSE(events.empty()) << "the owner's events never arrived";
    events.clear();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return events.size() >= n; });
    return events;
  }
};

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  Logs() {
    // The observer refers to this object, so the destructor removes it before lines and mu go
    // away. Tests that need two collectors use them one after the other, in separate scopes.
    station::log::set_observer([this](station::log::Level level, std::string_view target, std::string_view msg) {
      std::lock_guard l(mu);
      // Levels other than error are written as INFO, so an expected line reads like "INFO target
      // message".
      lines.push_back(fmt::format("{} {} {}", level == station::log::Level::error ? "ERROR" : "INFO", target, msg));
    });
  }
  ~Logs() { station::log::set_observer(nullptr); }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return lines;
  }
};

// What a "usb_worker_restart" puts on the wire under the default configuration. The payload is
// itself JSON inside a JSON string, hence the escaped quotes, and holds the bays 1 to 3 on 1-1 to
// 1-3.
const std::string DEFAULT_BAYS_COMMAND =
    R"({"command_type":"usb_worker_restart","payload":"{\"bays\":{\"bays\":[{\"bay\":1,\"usbid\":\"1-1\"},)"
    R"({\"bay\":2,\"usbid\":\"1-2\"},{\"bay\":3,\"usbid\":\"1-3\"}]}}"})";

// Each test gets a fresh fixture, so changes to the bus, the configuration or the saved file don't
// carry over to the next one.
class DaemonLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.start_error();
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/station-relay-XXXXXX";
    root = ::mkdtemp(tmpl);
    config = std::make_shared<station::ConfigState>(station::Config::defaults(), station::StationPaths::under(root));
  }
  void TearDown() override { fs::remove_all(root); }

  std::shared_ptr<maelo::FlashInterfaceProxy> proxy() {
    auto c = bus.connect();
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::make_shared<maelo::FlashInterfaceProxy>(*c);
  }

  maelo::test::PrivateBus bus;
  fs::path root;
  std::shared_ptr<station::ConfigState> config;
};

// Folds success and failure into one string so that a table can hold either outcome. An empty
// success stays "", while an error begins with "ERR ".
std::string result_text(const maelo::Result<std::string>& r) { return r ? *r : "ERR " + r.error().message; }

// Shows which commands stay local and which reach the daemon, with the exact bytes sent.
// "get_config" and "update_config" cause no call; other types are wrapped in an object with
// command_type and payload.
TEST_F(DaemonLinkTest, RelayTable) {
  FakeDaemon daemon;
  auto p = proxy();
  Logs logs;
  const std::string forwarded = "Command forwarded";
  struct Case {
    std::string type, payload;
    std::string result;                   // reply, or "ERR " + error
    std::optional<std::string> on_wire;   // what the daemon received; nullopt: no call
  };
  // Types match exactly: "Get_config" and "get_config " with a trailing space are forwarded like
  // unknown ones. "usb_worker_restart" ignores its payload, even garbage, and sends the configured
  // bays. The truncated update is 8 characters long, hence column 8 in its error, and the closing
  // "get_config" shows that it left the defaults in place.
  const Case cases[] = {
      {"get_config", "ignored", station::to_pretty_json(station::Config::defaults()), std::nullopt},
      {"usb_worker_restart", "{}", forwarded, DEFAULT_BAYS_COMMAND},
      {"usb_worker_restart", "garbage", forwarded, DEFAULT_BAYS_COMMAND},
      {"usb_worker_restart", "", forwarded, DEFAULT_BAYS_COMMAND},
      {"kelvo_flasher_stop", "{}", forwarded, R"({"command_type":"kelvo_flasher_stop","payload":"{}"})"},
      {"nvme_farm_scan", R"({"refresh":false})", forwarded,
       R"({"command_type":"nvme_farm_scan","payload":"{\"refresh\":false}"})"},
      {"Get_config", "x", forwarded, R"({"command_type":"Get_config","payload":"x"})"},
      {"get_config ", "", forwarded, R"({"command_type":"get_config ","payload":""})"},
      {"no_such_command", "\"é\"\n", forwarded, "{\"command_type\":\"no_such_command\",\"payload\":\"\\\"é\\\"\\n\"}"},
      {"update_config", "{\"bays\":", "ERR EOF while parsing a value at line 1 column 8", std::nullopt},
      // Bytes that are not UTF-8 never reach the bus as such.
      {"kelvo_flasher_start", "{\"iso_path\":\"\xff\"}", forwarded,
       "{\"command_type\":\"kelvo_flasher_start\",\"payload\":\"{\\\"iso_path\\\":\\\"\xEF\xBF\xBD\\\"}\"}"},
      {"get_config", "", station::to_pretty_json(station::Config::defaults()), std::nullopt},
  };
  for (const auto& c : cases) {
    // The table shares one daemon, so calls accumulate and a case is judged by the growth since
    // this count.
    auto before = daemon.calls().size();
    EXPECT_EQ(result_text(station::send_dbus_command(p, config, c.type, c.payload)), c.result) << c.type;
    auto calls = c.on_wire ? daemon.wait_calls(before + 1) : daemon.calls();
    if (c.on_wire) {
      ASSERT_EQ(calls.size(), before + 1) << c.type;
      EXPECT_EQ(calls.back(), *c.on_wire) << c.type;
    } else {
      EXPECT_EQ(calls.size(), before) << c.type;
    }
  }
  EXPECT_TRUE(logs.all().empty());  // at Info nothing of this is logged
}

// An update replaces the configuration in memory and on disk, and a later restart sends the new
// bays. The unknown key "comment" is dropped, and the missing nvme_preflashed is written out as
// false.
TEST_F(DaemonLinkTest, UpdateThenGetAndTheBaysSent) {
  FakeDaemon daemon;
  auto p = proxy();
  const std::string update =
      R"({"bays":{"bays":[{"bay":9,"usbid":"3-1.4"}]},"comment":"dropped","sticker":{"hardware_version":"h",)"
      R"("hardware_number":"n","input_voltage":"i","current_draw":"c","printer_usb_location":"p","ip":"a","port":"1"}})";
  ASSERT_EQ(result_text(station::send_dbus_command(p, config, "update_config", update)), "");
  auto shown = station::send_dbus_command(p, config, "get_config", "");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, station::to_pretty_json(*station::read_config(update)));
  std::ifstream file(config->paths.config_file(), std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, *shown);  // the reply is what a save writes, byte for byte
  EXPECT_EQ(saved.find("comment"), std::string::npos);
  EXPECT_NE(saved.find("\"nvme_preflashed\": false"), std::string::npos);

  ASSERT_TRUE(station::send_dbus_command(p, config, "usb_worker_restart", "{}"));
  EXPECT_EQ(daemon.wait_calls(1).back(),
            R"({"command_type":"usb_worker_restart","payload":"{\"bays\":{\"bays\":[{\"bay\":9,\"usbid\":\"3-1.4\"}]}}"})");

  // An empty bay list is a valid configuration: the restart then sends "bays":[] and doesn't fall
  // back to the default three.
  ASSERT_EQ(result_text(station::send_dbus_command(p, config, "update_config",
                                                   R"({"bays":{"bays":[]},"sticker":)" +
                                                       maelo::to_json(station::default_sticker_config()) + "}")),
            "");
  ASSERT_TRUE(station::send_dbus_command(p, config, "usb_worker_restart", "{}"));
  EXPECT_EQ(daemon.wait_calls(2).back(), R"({"command_type":"usb_worker_restart","payload":"{\"bays\":{\"bays\":[]}}"})");
}

// The new values stay in force although the save fails: the caller gets the file error, yet the
// next "get_config" shows the changed configuration. A plain file named config blocks the
// directory the save needs.
TEST_F(DaemonLinkTest, SaveFailureKeepsTheNewValuesInMemory) {
  FakeDaemon daemon;
  auto p = proxy();
  { std::ofstream(root / "config") << "a file where the directory should be"; }
  station::Config changed = station::Config::defaults();
  changed.nvme_preflashed = true;
  EXPECT_EQ(result_text(station::send_dbus_command(p, config, "update_config", maelo::to_json(changed))),
            "ERR Not a directory");
  EXPECT_EQ(result_text(station::send_dbus_command(p, config, "get_config", "")), station::to_pretty_json(changed));
}

// Bus errors come back as "name: message", and an empty message becomes "no details". Line breaks
// in a message pass through unchanged.
TEST_F(DaemonLinkTest, DaemonFailuresAreReturnedAsTheBusErrorText) {
  auto p = proxy();
  Logs logs;
  // Nobody owns the name yet: the bus answers for the daemon.
  auto absent = station::send_dbus_command(p, config, "kelvo_flasher_stop", "{}");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message.starts_with("org.freedesktop.DBus.Error.ServiceUnknown: ")) << absent.error().message;
  auto restart = station::send_dbus_command(p, config, "usb_worker_restart", "{}");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, absent.error().message);
  EXPECT_TRUE(station::send_dbus_command(p, config, "get_config", ""));  // the link exists: answered locally
  // Two commands failed but one line was logged: the failed "usb_worker_restart" returns the same
  // error to its caller without a log entry.
  EXPECT_EQ(logs.all(), std::vector<std::string>{
                            "ERROR zorvik_maelo_table_lib::dbus_handler Command execution failed: " +
                            absent.error().message});

  FakeDaemon daemon;
  struct Case {
    // Holds the whole operation line for the daemon, not just the mode word.
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {R"({"op":"reply","mode":"error","name":"org.freedesktop.DBus.Error.Failed","message":"queue is full"})",
       "org.freedesktop.DBus.Error.Failed: queue is full"},
      {R"({"op":"reply","mode":"error","name":"org.freedesktop.DBus.Error.Failed","message":""})",
       "org.freedesktop.DBus.Error.Failed: no details"},
      {R"({"op":"reply","mode":"error","name":"ai.zorvik.Refused","message":"multi\nline"})",
       "ai.zorvik.Refused: multi\nline"},
  };
  // The reply mode stays set until the next operation, so one op covers both calls. They take
  // different paths, the plain relay and the restart that reads the configuration, and must report
  // the same error.
  for (const auto& c : cases) {
    daemon.op(c.mode);
    EXPECT_EQ(result_text(station::send_dbus_command(p, config, "nvme_farm_stop", "{}")), "ERR " + c.error);
    EXPECT_EQ(result_text(station::send_dbus_command(p, config, "usb_worker_restart", "{}")), "ERR " + c.error);
  }
}

// The check for a link comes before the type is looked at, so even "get_config", which needs no
// daemon, fails without a proxy.
TEST_F(DaemonLinkTest, NoLinkMeansMissingStateForEveryType) {
  for (const char* type : {"get_config", "update_config", "usb_worker_restart", "kelvo_flasher_stop"}) {
    auto r = station::send_dbus_command(nullptr, config, type, "{}");
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().message, station::missing_state_error("proxy", "send_dbus_command"));
  }
  EXPECT_EQ(station::missing_state_error("proxy", "send_dbus_command"),
            "state `proxy` is not available yet for command `send_dbus_command`");
}

// "usb_worker_restart" holds the configuration until the daemon answers: an
// "update_config" sent meanwhile waits, and the bays sent are the old ones.
TEST_F(DaemonLinkTest, RestartHoldsTheConfigurationUntilTheDaemonAnswers) {
  FakeDaemon daemon;
  auto p = proxy();
  daemon.op(R"({"op":"reply","mode":"delay","ms":800})");
  // Runs on its own thread because the call blocks for the 800 ms the daemon delays its answer.
  // The time is taken there as well, right after the call returns.
  auto restart = std::async(std::launch::async, [&] {
    auto r = station::send_dbus_command(p, config, "usb_worker_restart", "{}");
    return std::pair(r, std::chrono::steady_clock::now());
  });
  // Wait until the call reached the daemon, so the lock is surely held.
  for (int i = 0; i < 200 && daemon.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(daemon.calls().size(), 1u);
  station::Config changed = station::Config::defaults();
  changed.bays.bays = {{5, "9-9"}};
  // Blocks on the configuration until the restart has its answer. If the restart let go earlier,
  // this would finish within the delay and the time comparison below would fail.
  auto update = station::send_dbus_command(p, config, "update_config", maelo::to_json(changed));
  auto update_done = std::chrono::steady_clock::now();
  auto [restart_result, restart_done] = restart.get();
  EXPECT_EQ(result_text(restart_result), "Command forwarded");
  EXPECT_EQ(result_text(update), "");
  EXPECT_GE(update_done, restart_done);
  EXPECT_EQ(daemon.calls()[0], DEFAULT_BAYS_COMMAND);
}

// The call waits as long as the daemon takes: the bus library's default time
// limit (shortened to 1 s here) does not apply.
TEST_F(DaemonLinkTest, ExecuteCommandHasNoTimeLimit) {
  ::setenv("SYSTEMD_BUS_TIMEOUT", "1", 1);
  FakeDaemon daemon;
  // The delay of 2.5 s lies well above the 1 s limit, so a call under that limit must fail and a
  // call without one must succeed.
  daemon.op(R"({"op":"reply","mode":"delay","ms":2500})");
  auto p = proxy();
  // Control: a plain call with the library's default limit gives up.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_system(&raw), 0);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Proves that the shortened limit is in effect. Without this failing call, the success below
  // could simply mean that the variable had no influence.
  int rc = sd_bus_call_method(raw, "ai.zorvik.flashworker", "/ai/zorvik/flashworker",
                              "ai.zorvik.flashworker.FlashInterface", "ExecuteCommand", &err, &reply, "s", "{}");
  EXPECT_LT(rc, 0);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(raw);

  auto r = p->execute_command(R"({"command_type":"stop_all_workers","payload":"{}"})");
  ::unsetenv("SYSTEMD_BUS_TIMEOUT");
  EXPECT_EQ(result_text(r), "Command forwarded");
}

TEST_F(DaemonLinkTest, EventsOfTheCurrentOwnerOnlyUnchangedAndInOrder) {
  Ui ui;
  Logs logs;
  // Subscribed before any daemon runs: the owner is picked up when it appears.
  auto link_proxy = proxy();
  auto sub = station::forward_daemon_events(*link_proxy, ui.sink());
  ASSERT_TRUE(sub) << sub.error().message;

  std::vector<std::string> expected;
  {
    FakeDaemon daemon;
    ui.sync_with(daemon);  // the owner change travels as a signal too
    // Both impostor signals come from a connection that doesn't own the daemon's name. The one
    // addressed to the link's unique name matters most: the bus delivers it whatever match rules
    // the link has set, so the link has to check the sender itself.
    daemon.op(R"({"op":"impostor","text":"spoofed broadcast","dest":null})");
    daemon.op(R"({"op":"impostor","text":"spoofed unicast","dest":")" + link_proxy->connection()->unique_name() +
              "\"}");
    // Neither this signal nor the next may reach the UI. They are sent before the burst, so a
    // forwarded one would stand ahead of it and break the exact comparison.
    daemon.op(R"({"op":"emit_int","value":5})");
    daemon.op(R"({"op":"emit_two"})");
    // The texts are opaque to the link: JSON, plain words, quotes, a backslash, a newline and a
    // tab must arrive as sent. With the 200 numbered ones added below, 203 events also show that a
    // burst loses and reorders nothing.
    std::vector<std::string> burst = {R"({"event_type":"daemon_ready","payload":"{}"})", "not JSON at all",
                                      "caf\u00e9 \"quoted\" \\ \n tab\t"};
    for (int i = 0; i < 200; ++i) burst.push_back(fmt::format(R"({{"event_type":"nvme_farm_progress","n":{}}})", i));
    daemon.emit(burst);
    expected = burst;
    auto got = ui.wait_for(expected.size());
    EXPECT_EQ(got, expected);
  }
  // A restarted daemon has a new unique name; its events still arrive.
  FakeDaemon restarted;
  {
    // sync_with stops at the first event it finds, so the old daemon's events have to go before it
    // can detect the new owner.
    std::lock_guard l(ui.mu);
    ui.events.clear();
  }
  ui.sync_with(restarted);
  restarted.emit({R"({"event_type":"daemon_ready","payload":"{}"})"});
  EXPECT_EQ(ui.wait_for(1), std::vector<std::string>{R"({"event_type":"daemon_ready","payload":"{}"})"});
  EXPECT_TRUE(logs.all().empty());
}

// A connection attempt logs one line whether it succeeds or fails. The link comes up with no
// daemon on the bus, since it needs the bus and not the owner; an unreachable bus yields a null
// link.
TEST_F(DaemonLinkTest, ConnectDaemonLogsOnceAndLinks) {
  Ui ui;
  {
    Logs logs;
    auto link = station::connect_daemon(ui.sink());
    ASSERT_TRUE(link);
    EXPECT_EQ(logs.all(), std::vector<std::string>{"INFO zorvik_maelo_table_lib DBus proxy initialized"});
    FakeDaemon daemon;
    ui.sync_with(daemon);
    daemon.emit({"hello"});
    EXPECT_EQ(ui.wait_for(1), std::vector<std::string>{"hello"});
    EXPECT_EQ(result_text(station::send_dbus_command(link->proxy(), config, "stop_all_workers", "{}")),
              "Command forwarded");
  }
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied before the setenv below, which may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  Logs logs;
  EXPECT_EQ(station::connect_daemon(ui.sink()), nullptr);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", keep.c_str(), 1);
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR zorvik_maelo_table_lib Failed to create proxy: ")) << lines[0];
}

// The real daemon built in this tree: its start-up announcements reach the UI
// unchanged and it confirms relayed commands.
TEST_F(DaemonLinkTest, RealDaemon) {
  auto binary = maelo::test::built_program("maelo_daemon/maelo_daemon");
  if (!fs::exists(binary)) GTEST_SKIP() << "maelo_daemon is not built";
  Ui ui;
  auto p = proxy();
  // Subscribed before the daemon starts, because its announcements are signals and a late
  // subscriber would miss them.
  auto sub = station::forward_daemon_events(*p, ui.sink());
  ASSERT_TRUE(sub);
  maelo::test::DaemonProcess daemon(bus);
  ASSERT_EQ(daemon.start_error(), "");
  ASSERT_TRUE(daemon.wait_ready());
  auto events = ui.wait_for(2);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"event_type":"daemon_ready","payload":"{}"})");
  EXPECT_TRUE(events[1].starts_with(R"({"event_type":"error_event","payload":")")) << events[1];
  // "Command forwarded" confirms that the daemon took the command, not that it knows it: an
  // unknown type gets the same answer, and the daemon prints its complaint on its own output.
  EXPECT_EQ(result_text(station::send_dbus_command(p, config, "no_such_command", "{}")), "Command forwarded");
  EXPECT_EQ(result_text(station::send_dbus_command(p, config, "kelvo_flasher_stop", "{}")), "Command forwarded");
  EXPECT_TRUE(daemon.out().wait_for_text("Unknown command type!", 5s));
}

// The owner of the daemon's name as the core reports it: a daemon that goes
// away and one that comes back are each one "daemon-presence", the new one's
// before its first event, and the answer to the UI's question is the last of them.
TEST_F(DaemonLinkTest, PresenceFollowsARealDaemonLeavingAndComingBack) {
  auto binary = maelo::test::built_program("maelo_daemon/maelo_daemon");
  if (!fs::exists(binary)) GTEST_SKIP() << "maelo_daemon is not built";
  Ui ui;
  auto link = station::connect_daemon(ui.sink());
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->presence);
  // Cut off just before the sequence number, so the expected text is this plus a number plus the
  // tail in up.
  const std::string absent =
      R"({"present":false,"owner":null,"reason":"No process owns ai.zorvik.flashworker on the system bus.","seq":)";
  const std::string up = R"(,"link":"up"})";
  // Known before connect_daemon returns, which is before the window loads the UI.
  ASSERT_EQ(ui.wait_for_presence(1), std::vector<std::string>{absent + "1" + up});
  EXPECT_EQ(station::presence_json(link->presence->snapshot()), absent + "1" + up);

  // Yields an empty string when the owner is null or the text doesn't parse, which then fails the
  // check for a leading colon.
  auto owner_of = [](const std::string& presence) {
    auto v = maelo::json::parse(presence);
    const maelo::json::Value* owner = v ? v->find("owner") : nullptr;
    return owner && owner->as_string() ? *owner->as_string() : std::string();
  };
  std::string first_owner;
  for (int round = 0; round < 2; ++round) {
    // Presence entries pile up over the rounds. Round 0 starts with 1, so the daemon appears as
    // number 2 and leaves as 3; round 1 starts with 3 and gives 4 and 5. The sequence numbers
    // follow the same count.
    const std::size_t before = ui.wait_for_presence(0).size();
    {
      maelo::test::DaemonProcess daemon(bus);
      ASSERT_EQ(daemon.start_error(), "");
      ASSERT_TRUE(daemon.wait_ready());
      auto seen = ui.wait_for_presence(before + 1);
      ASSERT_EQ(seen.size(), before + 1) << "round " << round;
      const std::string owner = owner_of(seen.back());
      ASSERT_TRUE(owner.starts_with(":")) << seen.back();
      EXPECT_EQ(seen.back(),
                fmt::format(R"({{"present":true,"owner":"{}","reason":null,"seq":{},"link":"up"}})", owner, before + 1));
      if (round == 0) first_owner = owner;
      else EXPECT_NE(owner, first_owner) << "a daemon that came back is a new owner";
      EXPECT_EQ(station::presence_json(link->presence->snapshot()), seen.back());
      // The new owner's start-up announcements follow its presence.
      std::unique_lock l(ui.mu);
      // The combined list isn't cleared between rounds, so the target grows: two events in round
      // 0, four by the end of round 1.
      ui.cv.wait_for(l, 10s, [&] {
        return std::ranges::count_if(ui.both, [](const std::string& e) { return e.starts_with("event "); }) >=
               2 * (round + 1);
      });
      // The entry right after this presence must be the daemon's first event. Had the event
      // overtaken the presence, it would stand before it.
      auto at = std::ranges::find(ui.both, "presence " + seen.back());
      ASSERT_NE(at, ui.both.end());
      ASSERT_NE(std::next(at), ui.both.end());
      EXPECT_EQ(*std::next(at), R"(event {"event_type":"daemon_ready","payload":"{}"})");
      // Released before the daemon is killed, as the sink needs this mutex to record the
      // departure.
      l.unlock();
      // SIGKILL leaves the daemon no chance to give up its name, so the departure is noticed
      // through the bus dropping its connection.
      daemon.signal(SIGKILL);
      ASSERT_TRUE(daemon.wait_exit(10s));
    }
    auto gone = ui.wait_for_presence(before + 2);
    ASSERT_EQ(gone.size(), before + 2) << "round " << round;
    EXPECT_EQ(gone.back(), absent + std::to_string(before + 2) + up);
    EXPECT_EQ(station::presence_json(link->presence->snapshot()), gone.back());
  }
}

// Builds the presence text for a bus without the daemon; doubled braces are literal ones in the
// format string. The owner is null here whatever the link state.
std::string presence_text(std::uint64_t seq, std::string_view link, std::string_view reason) {
  return fmt::format(R"({{"present":false,"owner":null,"reason":"{}","seq":{},"link":"{}"}})", reason, seq, link);
}
const std::string NO_OWNER = "No process owns ai.zorvik.flashworker on the system bus.";

// The bus is replaced under the link (killed and started again at the same
// address): the link says it is reconnecting and relays fail with that text
// meanwhile; the new connection reports the daemon on the new bus, forwards
// its events and relays to it.
TEST_F(DaemonLinkTest, ALinkWhoseBusIsReplacedReconnectsAndFollowsTheDaemonThere) {
  Ui ui;
  auto link = station::connect_daemon(ui.sink());
  ASSERT_TRUE(link);
  ASSERT_EQ(ui.wait_for_presence(1), std::vector<std::string>{presence_text(1, "up", NO_OWNER)});
  // Kept across the loss to show that an old proxy reports the link's own text. Callers should ask
  // the link for its proxy again after a reconnect, since it hands out a different one.
  const auto lost_proxy = link->proxy();

  bus.kill_bus();
  auto seen = ui.wait_for_presence(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], presence_text(2, "reconnecting", station::BUS_LOST_RECONNECTING));
  EXPECT_EQ(link->unreachable(), station::BUS_LOST_RECONNECTING);
  // A proxy taken before the loss says so too, not the bus library's words.
  for (const char* type : {"kelvo_flasher_stop", "usb_worker_restart"})
    EXPECT_EQ(result_text(station::send_dbus_command(lost_proxy, config, type, "{}")),
              "ERR " + std::string(station::BUS_LOST_RECONNECTING))
        << type;

  ASSERT_TRUE(bus.restart_bus()) << bus.start_error();
  seen = ui.wait_for_presence(3);
  // The new bus is first seen without an owner, because the daemon is started after this check.
  // Sequence numbers run on across the reconnect rather than starting again at 1.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], presence_text(3, "up", NO_OWNER));
  EXPECT_EQ(link->unreachable(), "");

  FakeDaemon daemon;
  seen = ui.wait_for_presence(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], fmt::format(R"({{"present":true,"owner":"{}","reason":null,"seq":4,"link":"up"}})",
                                 daemon.unique_name()));
  ui.sync_with(daemon);
  daemon.emit({R"({"event_type":"daemon_ready","payload":"{}"})"});
  EXPECT_EQ(ui.wait_for(1), std::vector<std::string>{R"({"event_type":"daemon_ready","payload":"{}"})"});
  EXPECT_NE(link->proxy(), lost_proxy);
  EXPECT_EQ(result_text(station::send_dbus_command(link->proxy(), config, "kelvo_flasher_stop", "{}")),
            "Command forwarded");
  EXPECT_EQ(daemon.wait_calls(1), std::vector<std::string>{R"({"command_type":"kelvo_flasher_stop","payload":"{}"})"});
}

// A bus that does not come back within the link's patience: the link stops
// trying and says that only a restart of the application reaches the daemon again.
TEST_F(DaemonLinkTest, ALinkThatCannotReconnectSaysToRestartTheApplication) {
  Ui ui;
  // Ends the retries after 300 ms, far inside the 20 s that wait_for_presence allows, so the test
  // sees the final state quickly.
  const station::ReconnectPolicy brief{.first_wait = 10ms, .longest_wait = 40ms, .give_up_after = 300ms};
  auto link = station::connect_daemon(ui.sink(), brief);
  ASSERT_TRUE(link);
  ASSERT_EQ(ui.wait_for_presence(1).size(), 1u);
  bus.kill_bus();
  auto seen = ui.wait_for_presence(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], presence_text(2, "reconnecting", station::BUS_LOST_RECONNECTING));
  EXPECT_EQ(seen[2], presence_text(3, "lost", station::BUS_LOST_FOR_GOOD));
  EXPECT_EQ(station::presence_json(link->presence->snapshot()), seen[2]);
  EXPECT_EQ(link->unreachable(), station::BUS_LOST_FOR_GOOD);
}

// The Kelvo write the link relayed, as the core tells a page loaded later:
// running on its drive from the relayed start, ended by the daemon's report,
// and ended when the daemon goes away mid-write.
TEST_F(DaemonLinkTest, TheRelayedKelvoWriteIsKnownUntilItsEnd) {
  Ui ui;
  auto link = station::connect_daemon(ui.sink());
  ASSERT_TRUE(link);
  const std::string start = R"({"iso_path":"/home/op/.cache/maelo/kelvo.iso","device_path":"/dev/sdz"})";
  const auto status = [&] { return station::kelvo_write_json(link->kelvo_write->snapshot()); };
  const std::string running = R"({"running":true,"drive":"/dev/sdz"})";
  const std::string idle = R"({"running":false,"drive":null})";
  const auto wait_status = [&](const std::string& want) {
    // Polls for up to 10 s, because the status is a snapshot without a notification. The last
    // value is returned, so a timeout shows the actual state in the failure.
    for (int i = 0; i < 2000 && status() != want; ++i) std::this_thread::sleep_for(5ms);
    return status();
  };
  {
    FakeDaemon daemon;
    ui.sync_with(daemon);
    EXPECT_EQ(status(), idle);
    ASSERT_EQ(result_text(station::send_dbus_command(link->proxy(), config, "kelvo_flasher_start", start,
                                                     link->kelvo_write)),
              "Command forwarded");
    // Checked without waiting: the write counts as running by the time the relay call returns,
    // before the daemon has emitted an event about it.
    EXPECT_EQ(status(), running);
    daemon.emit({R"({"event_type":"kelvo_flash_progress","payload":"{\"bytes_written\":1,\"total_bytes\":2}"})"});
    daemon.emit({R"({"event_type":"kelvo_flash_event","payload":"{\"success\":true,\"device_path\":\"/dev/sdz\",\"message\":null}"})"});
    EXPECT_EQ(wait_status(idle), idle);

    // A second start after a finished write must count again. This one gets no closing report; the
    // daemon's departure has to end it.
    ASSERT_EQ(result_text(station::send_dbus_command(link->proxy(), config, "kelvo_flasher_start", start,
                                                     link->kelvo_write)),
              "Command forwarded");
    EXPECT_EQ(status(), running);
  }  // the daemon is killed mid-write
  EXPECT_EQ(wait_status(idle), idle);

  // A start the daemon's bus refuses (no owner) is no write.
  EXPECT_TRUE(station::send_dbus_command(link->proxy(), config, "kelvo_flasher_start", start, link->kelvo_write)
                  .error()
                  .message.starts_with("org.freedesktop.DBus.Error."));
  EXPECT_EQ(status(), idle);
}

}  // namespace
