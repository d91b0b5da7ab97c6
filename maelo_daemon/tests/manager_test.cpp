// The worker manager's command table, refusals and stop protocol, with test
// jobs in the worker slots and a recording event sink.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon_fixtures.hpp"
#include "runtime/log.hpp"
#include "workers/worker_manager.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using maelo::Result;
using maelo::Slot;

namespace {

// Suspends the coroutine on a timer of its own executor. A blocking sleep would hold one of the
// harness's three threads for the whole wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using maelo::test::RecordingSink;

// "type payload" of each event.
std::vector<std::string> texts(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.type + " " + e.payload);
  return out;
}

// How a test job behaves: stops waits for its stop request, ignores_stop sleeps for LATE without
// looking at it, finishes returns at once. The scan job has no stop receiver, so for it stops
// means a run of 300 ms.
enum class Job { stops, ignores_stop, finishes };
// A job that ignores its stop outlives every wait of the manager (13 s at most).
constexpr std::chrono::milliseconds LATE = 15000ms;

// Runs a real WorkerManager on a small thread pool, with each worker slot filled by job(). The
// test thread sends commands and blocks for the result, while jobs and log lines come in from the
// pool; mu guards spawned, ended and log between them.
struct Harness {
  asio::io_context ctx;
  // Keeps run() from returning while nothing is queued; the threads start before the manager
  // exists and would otherwise end at once.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::mutex mu;
  std::vector<std::string> spawned;  // "job payload"
  std::vector<std::string> ended;    // jobs in the order they ended
  std::vector<std::string> log;      // "LEVEL message" of warn and error lines
  // job() reads this without taking mu, so a test must set it before the command that starts the
  // job.
  std::map<std::string, Job> kind;   // per job, default: stops
  // Optional so that it can be built after the threads and the log observer, and destroyed before
  // the context stops.
  std::optional<maelo::WorkerManager> manager;

  Harness() {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ctx.run(); });
    maelo::log::init(maelo::log::Filter::info(), false);
    // Levels order from error upwards, so anything greater than warn (info, debug, trace) is
    // dropped and the expected log lists hold refusals and errors only.
    maelo::log::set_observer([this](maelo::log::Level l, std::string_view, std::string_view m) {
      if (l > maelo::log::Level::warn) return;
      std::lock_guard lock(mu);
      log.push_back(fmt::format("{} {}", l == maelo::log::Level::warn ? "WARN" : "ERROR", m));
    });
    manager.emplace(ctx.get_executor(), maelo::DbusHandle(sink), spawners());
  }
  // The order matters. The observer captures this and goes first, then the manager while the pool
  // still runs. ctx.stop() makes run() return even with a LATE job asleep, so the joins don't sit
  // out its 15 s. The joins come before the members are destroyed, because handlers on those
  // threads use mu and the vectors.
  ~Harness() {
    maelo::log::set_observer(nullptr);
    manager.reset();
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  // Stands in for a worker's start function. The start is recorded in the calling thread before
  // the coroutine is launched, so spawned holds the order of the spawner calls, whenever the
  // bodies get to run.
  maelo::ThreadHandle job(asio::any_io_executor ex, std::string name, std::string payload) {
    {
      std::lock_guard lock(mu);
      spawned.push_back(name + " " + payload);
    }
    Job k = kind.contains(name) ? kind[name] : Job::stops;
    // The kind is copied into the body, so a later change to the map doesn't affect a running job.
    // With finishes both waits are skipped and the job ends straight away.
    auto body = [this, name, k](maelo::StopReceiver stop) -> asio::awaitable<Result<void>> {
      if (k == Job::stops) co_await stop.stop_requested();
      if (k == Job::ignores_stop) co_await sleep_for(LATE);
      // Taken after the last co_await: a mutex must be released by the thread that locked it, and
      // a coroutine may resume on another one.
      std::lock_guard lock(mu);
      ended.push_back(name);
      co_return Result<void>{};
    };
    if (name == "nvme_scan") {
      // The scan's shape: no receiver, runs to its end.
      return maelo::spawn_unstoppable(ex, [this, name, k]() -> asio::awaitable<void> {
        // CommandTable expects the scan slot to be busy right after the last command. As no stop
        // request can hold this job open, it has to last a little while by itself.
        if (k != Job::finishes) co_await sleep_for(k == Job::ignores_stop ? LATE : 300ms);
        std::lock_guard lock(mu);
        ended.push_back(name);
      });
    }
    return maelo::spawn_worker(ex, {"maelo_daemon::workers::test", "Test"}, body);
  }

  // Fills each slot with a function that records the payload as the manager parsed it, turned back
  // into JSON. A field lost or changed in parsing therefore shows up as a difference in spawned.
  maelo::WorkerSpawners spawners() {
    maelo::WorkerSpawners s;
    // The inner lambda is generic, so a single definition fits the payload type of each slot and
    // the signatures with and without a caller.
    auto wire = [this](const char* name) {
      // The jobs that act on their caller's files take the caller too.
      return [this, name](asio::any_io_executor ex, maelo::DbusHandle, auto payload, auto... /*caller*/) {
        return job(ex, name, maelo::to_json(payload));
      };
    };
    s.usb_monitor = wire("usb_monitor");
    s.flasher = wire("flasher");
    s.sticker_printer = wire("sticker_printer");
    s.updater = wire("updater");
    s.kelvo_flasher = wire("kelvo_flasher");
    s.nvme_farm = wire("nvme_farm");
    // The scan gets a plain bool in place of a payload struct, so its text is written by hand.
    s.nvme_scan = [this](asio::any_io_executor ex, maelo::DbusHandle, bool refresh) {
      return job(ex, "nvme_scan", refresh ? "true" : "false");
    };
    return s;
  }

  // Runs the command on the pool and blocks until it is done, including the time the manager waits
  // for an old job to stop. The late-job test relies on this when it times a command.
  Result<void> send(const std::string& type, const std::string& payload) {
    return asio::co_spawn(ctx, manager->handle_command(maelo::DaemonCommand{type, payload}, maelo::test::ROOT_CALLER), asio::use_future).get();
  }
};

// The payload constants are sent and also compared with the to_json output, so their spacing and
// field order must match what to_json writes.
const std::string USB = R"({"bays":{"bays":[{"bay":1,"usbid":"1-1"}]}})";
const std::string FLASH = R"({"flash_num":2,"device_type":"orin","encrypted":false,"nvme_preflashed":true})";
const std::string STICKER =
    R"({"sticker_config":{"hardware_version":"1","hardware_number":"2","input_voltage":"3","current_draw":"4","printer_usb_location":"5","ip":"6","port":"7"},"serial_numbers":["9"]})";
const std::string UPDATE = R"({"file_name":"x-update.deb"})";
const std::string KELVO = R"({"iso_path":"/root/.cache/maelo/k.iso","device_path":"/dev/sdz"})";
const std::string FARM = R"({"board":"orin","encrypted":true,"bays":[]})";
// The leading "WARN " comes from the harness's observer; the rest is the logged message.
const std::string FLASHER_WARN =
    "WARN Flasher already running, skipping start. Call `restart_flasher_thread` to stop and start again.";
const std::string PRINTER_WARN =
    "WARN Printer already running, skipping start. Call `restart_sticker_printer_thread` to stop and start again.";

}  // namespace

// Each row sends its commands in order to a fresh harness, then compares the last result, the jobs
// started, the events, the warn and error lines and the state of the slots. A refusal because a
// job is already running still counts as success, so it shows only in the events or the log.
TEST(WorkerManager, CommandTable) {
  struct Cmd {
    std::string type, payload;
  };
  struct Case {
    const char* name;
    std::vector<Cmd> commands;
    // "*" = the last command fails with some non-empty message whose wording isn't fixed here.
    std::string last_error;               // "" = the last command succeeds
    std::vector<std::string> spawned;     // "job payload"
    // The kelvo, format and scan refusals are reported here; those of the flasher, the printer and
    // the updater go to log instead.
    std::vector<std::string> events;      // "type payload"
    std::vector<std::string> log;         // warn/error lines
    // Slots not listed must be idle.
    std::set<Slot> running;               // after the last command
  };
  // Example: with the format job running, the scan payload "garbage" can't be read and counts as a
  // refresh. That is refused with an error_event, so spawned holds just the format job, while the
  // command itself succeeds. The bad usb restart shows that the payload is checked before the old
  // monitor is stopped: one spawn, still running. Stop commands accept payloads that aren't JSON.
  const Case cases[] = {
      {"unknown type", {{"flash_all", "{}"}}, "Unknown command type!", {}, {}, {"ERROR Unknown command type!"}, {}},
      {"type differing in case", {{"Stop_all_workers", "{}"}}, "Unknown command type!", {}, {},
       {"ERROR Unknown command type!"}, {}},
      {"usb restart starts a monitor", {{"usb_worker_restart", USB}}, "", {"usb_monitor " + USB}, {}, {},
       {Slot::usb_monitor_task}},
      {"usb restart with a bad payload leaves the old monitor",
       {{"usb_worker_restart", USB}, {"usb_worker_restart", R"({"bays":[]})"}},
       "*", {"usb_monitor " + USB}, {}, {}, {Slot::usb_monitor_task}},
      {"usb restart replaces the monitor", {{"usb_worker_restart", USB}, {"usb_worker_restart", USB}}, "",
       {"usb_monitor " + USB, "usb_monitor " + USB}, {}, {}, {Slot::usb_monitor_task}},
      {"flasher refused while running", {{"flash_worker_start_flash", FLASH}, {"flash_worker_start_flash", FLASH}}, "",
       {"flasher " + FLASH}, {}, {FLASHER_WARN}, {Slot::flasher_task}},
      {"flasher restart", {{"flash_worker_start_flash", FLASH}, {"flash_worker_restart_flash", FLASH}}, "",
       {"flasher " + FLASH, "flasher " + FLASH}, {}, {}, {Slot::flasher_task}},
      {"flasher stop ignores a non-JSON payload", {{"flash_worker_start_flash", FLASH}, {"flash_worker_stop_flash", "not json"}},
       "", {"flasher " + FLASH}, {}, {}, {}},
      {"printer refused while running",
       {{"sticker_worker_start_print", STICKER}, {"sticker_worker_start_print", STICKER}}, "",
       {"sticker_printer " + STICKER}, {}, {PRINTER_WARN}, {Slot::sticker_printer_task}},
      {"printer restart", {{"sticker_worker_start_print", STICKER}, {"sticker_worker_restart_print", STICKER}}, "",
       {"sticker_printer " + STICKER, "sticker_printer " + STICKER}, {}, {}, {Slot::sticker_printer_task}},
      {"updater refused while running", {{"update_app_start", UPDATE}, {"update_app_start", UPDATE}}, "",
       {"updater " + UPDATE}, {}, {"WARN Updater already running, skipping start."}, {Slot::updater_task}},
      {"updater payload without file_name", {{"update_app_start", "{}"}}, "*", {}, {}, {}, {}},
      {"kelvo refused while running", {{"kelvo_flasher_start", KELVO}, {"kelvo_flasher_start", KELVO}}, "",
       {"kelvo_flasher " + KELVO},
       {R"(error_event {"worker":"kelvo_flasher","message":"Kelvo flasher already running","action":"Wait for the current flash to finish or cancel it.","stderr":null})"},
       {}, {Slot::kelvo_flasher_task}},
      {"kelvo stop", {{"kelvo_flasher_start", KELVO}, {"kelvo_flasher_stop", "{"}}, "", {"kelvo_flasher " + KELVO}, {}, {}, {}},
      {"scan", {{"nvme_farm_scan", R"({"refresh":false})"}}, "", {"nvme_scan false"}, {}, {}, {Slot::nvme_scan_task}},
      {"unreadable scan request counts as refresh", {{"nvme_farm_scan", R"({"refresh":"false"})"}}, "",
       {"nvme_scan true"}, {}, {}, {Slot::nvme_scan_task}},
      {"refresh refused during a format run", {{"nvme_farm_start", FARM}, {"nvme_farm_scan", "garbage"}}, "",
       {"nvme_farm " + FARM},
       {R"(error_event {"worker":"nvme_farm","message":"Cannot scan while a flash is running.","action":"Wait for the current flash to finish, or stop it first.","stderr":null})"},
       {}, {Slot::nvme_farm_task}},
      {"plain scan accepted during a format run", {{"nvme_farm_start", FARM}, {"nvme_farm_scan", R"({"refresh":false})"}},
       "", {"nvme_farm " + FARM, "nvme_scan false"}, {}, {}, {Slot::nvme_farm_task, Slot::nvme_scan_task}},
      {"format run refused while running", {{"nvme_farm_start", FARM}, {"nvme_farm_start", FARM}}, "",
       {"nvme_farm " + FARM},
       {R"(error_event {"worker":"nvme_farm","message":"NVMe flash already running.","action":"Wait for it to finish or stop it first.","stderr":null})"},
       {}, {Slot::nvme_farm_task}},
      {"format run stop", {{"nvme_farm_start", FARM}, {"nvme_farm_stop", ""}}, "", {"nvme_farm " + FARM}, {}, {}, {}},
      {"format payload missing bays", {{"nvme_farm_start", R"({"board":"orin","encrypted":true})"}}, "*", {}, {}, {}, {}},
      {"stop all spares the updater and the scan",
       {{"usb_worker_restart", USB},
        {"flash_worker_start_flash", FLASH},
        {"sticker_worker_start_print", STICKER},
        {"update_app_start", UPDATE},
        {"kelvo_flasher_start", KELVO},
        {"nvme_farm_start", FARM},
        {"nvme_farm_scan", R"({"refresh":false})"},
        {"stop_all_workers", "x"}},
       "",
       {"usb_monitor " + USB, "flasher " + FLASH, "sticker_printer " + STICKER, "updater " + UPDATE,
        "kelvo_flasher " + KELVO, "nvme_farm " + FARM, "nvme_scan false"},
       {}, {}, {Slot::updater_task, Slot::nvme_scan_task}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Result<void> last;
    // Only the last result is kept; an earlier command that failed shows up as a missing entry in
    // spawned.
    for (const auto& cmd : c.commands) last = h.send(cmd.type, cmd.payload);
    if (c.last_error.empty()) {
      EXPECT_TRUE(last.has_value()) << last.error().message;
    } else {
      ASSERT_FALSE(last.has_value());
      if (c.last_error != "*") EXPECT_EQ(last.error().message, c.last_error);
      else EXPECT_FALSE(last.error().message.empty());
    }
    // Declared after h, so it is released before the harness is torn down, when jobs that are just
    // ending may still need mu.
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.spawned, c.spawned);
    {
      EXPECT_EQ(texts(*h.sink), c.events);
    }
    EXPECT_EQ(h.log, c.log);
    // Goes through all slots, so a job left running where none is expected fails the row too.
    for (std::size_t s = 0; s < maelo::SLOT_COUNT; ++s) {
      auto slot = static_cast<Slot>(s);
      EXPECT_EQ(h.manager->is_running(slot), c.running.contains(slot)) << "slot " << s;
    }
  }
}

// The jobs start in exactly the reverse of the expected stop order, so the result can't come from
// the start order. With three threads the order in ended is only stable if each job is waited for
// before the next one is stopped.
TEST(WorkerManager, StopAllOrderAndLog) {
  Harness h;
  for (auto [t, p] : std::vector<std::pair<std::string, std::string>>{{"usb_worker_restart", USB},
                                                                       {"sticker_worker_start_print", STICKER},
                                                                       {"nvme_farm_start", FARM},
                                                                       {"kelvo_flasher_start", KELVO},
                                                                       {"flash_worker_start_flash", FLASH}})
    ASSERT_TRUE(h.send(t, p));
  std::vector<std::string> info;
  // Replaces the harness's observer, which drops info lines. It is set after the starts, so info
  // holds only what the stop command logs.
  maelo::log::set_observer([&](maelo::log::Level, std::string_view, std::string_view m) {
    std::lock_guard lock(h.mu);
    info.emplace_back(m);
  });
  ASSERT_TRUE(h.send("stop_all_workers", "{}"));
  // Taken only once the command has returned: the jobs need mu to record their end, and holding it
  // earlier would stall them.
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.ended, (std::vector<std::string>{"flasher", "kelvo_flasher", "nvme_farm", "sticker_printer", "usb_monitor"}));
  EXPECT_EQ(info.back(), "All background workers stopped");
}

TEST(WorkerManager, FinishedJobIsReplacedAndEmptyStopsReturnAtOnce) {
  Harness h;
  h.kind["flasher"] = Job::finishes;
  ASSERT_TRUE(h.send("flash_worker_start_flash", FLASH));
  // The job ends on a pool thread some time after send() returns, so its slot is polled for up to
  // 200 × 5 ms = 1 s.
  for (int i = 0; i < 200 && h.manager->is_running(Slot::flasher_task); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h.manager->is_running(Slot::flasher_task));
  ASSERT_TRUE(h.send("flash_worker_start_flash", FLASH));
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.spawned.size(), 2u);
    // Empty because the slot of a finished job counts as free; otherwise the second start would
    // have left FLASHER_WARN and one spawn.
    EXPECT_TRUE(h.log.empty());
  }
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.send("stop_all_workers", "{}"));
  // The second job finishes by itself as well. The bound lies below the manager's shortest wait
  // for a stuck job, 2 s, so running into such a wait fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// Times one command against jobs that don't react to a stop. The manager gives up after its limit,
// logs a warning and carries on, so the command still succeeds.
TEST(WorkerManager, LateJobsDelayTheCommandByTheirLimitAndRunOnDetached) {
  struct Cmd {
    std::string type, payload;
  };
  struct Case {
    const char* name;
    std::vector<Cmd> starts;
    Cmd stop;
    std::vector<std::string> late_jobs;
    // Bounds around the nominal wait, with 100 ms of slack below and about 1 s above for
    // scheduling.
    std::chrono::milliseconds min, max;
    // Counts the starts and any replacement: a restart gives 2 (old and new job), a format stop
    // stays at 1.
    std::size_t spawns_after;
  };
  // In the last row the waits add up, 2 s + 5 s = 7 s, within 6.9 to 8 s. Waiting for both jobs at
  // once would take about 5 s and miss the minimum.
  const Case cases[] = {
      {"restart waits 2 s then starts beside the old job", {{"flash_worker_start_flash", FLASH}},
       {"flash_worker_restart_flash", FLASH}, {"flasher"}, 1900ms, 3000ms, 2},
      {"format stop waits 5 s", {{"nvme_farm_start", FARM}}, {"nvme_farm_stop", "{}"}, {"nvme_farm"}, 4900ms, 6000ms, 1},
      {"scan after scan waits 2 s for the unstoppable one", {{"nvme_farm_scan", R"({"refresh":false})"}},
       {"nvme_farm_scan", R"({"refresh":false})"}, {"nvme_scan"}, 1900ms, 3000ms, 2},
      {"stop all waits 2 s for the flasher and 5 s for the format job",
       {{"flash_worker_start_flash", FLASH}, {"nvme_farm_start", FARM}}, {"stop_all_workers", "{}"},
       {"flasher", "nvme_farm"}, 6900ms, 8000ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& job : c.late_jobs) h.kind[job] = Job::ignores_stop;
    for (const auto& start : c.starts) ASSERT_TRUE(h.send(start.type, start.payload));
    // Started after the jobs are up, so only the stopping command is measured.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.send(c.stop.type, c.stop.payload));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, c.min);
    EXPECT_LE(waited, c.max);
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.spawned.size(), c.spawns_after);
    // One warning per late job and no other warn or error line.
    EXPECT_EQ(h.log, std::vector<std::string>(c.late_jobs.size(), "WARN Task didn't stop gracefully"));
    EXPECT_TRUE(h.ended.empty());  // the late jobs still run, detached
  }
}
