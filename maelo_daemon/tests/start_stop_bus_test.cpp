// Board flash start/stop pairs sent over a private system bus to a test build
// of the real daemon, many calls in flight, with a stand-in flash tool that
// runs until it is killed. The command queue fills and calls wait for room:
// they must still reach the command loop in the order they were sent. Every
// start must then start a job (none refused as already running) and every
// job must log its end, within a bound.
//
// MAELO_START_STOP_PAIRS sets the number of pairs (the test run uses a few
// hundred; bench/README.md gives the long form).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "flash_client/records.hpp"
#include "private_bus.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maelo::test::DaemonProcess;
using maelo::test::PrivateBus;

namespace {

struct Counts {
  long started = 0, refused = 0, ended = 0, late = 0;
};

Counts count(const DaemonProcess& daemon) {
  Counts c;
  for (const auto& line : daemon.out().lines()) {
    auto has = [&](std::string_view text) { return line.find(text) != std::string::npos; };
    if (has("Flasher starting...")) ++c.started;
    if (has("Flasher already running")) ++c.refused;
    if (has("Flasher stopped")) ++c.ended;
    if (has("Task didn't stop gracefully")) ++c.late;
  }
  return c;
}

}  // namespace

TEST(StartStopBus, EveryStartAfterAStopStartsAJobAndEveryJobEnds) {
  const char* env = std::getenv("MAELO_START_STOP_PAIRS");
  const long pairs = env ? std::atol(env) : 300;
  ASSERT_GT(pairs, 0);

  maelo::test::TempDir tmp("start_stop_bus_test");
  fs::create_directories(tmp.path() / "usb");
  fs::create_directories(tmp.path() / "bin");
  for (auto tool : {"sh", "sleep"}) fs::create_symlink(fs::path("/bin") / tool, tmp.path() / "bin" / tool);
  const fs::path tools = tmp.path() / "maelo/unencrypted/full_packages/orin/tools/kernel_flash";
  maelo::test::write_file(tools / "initrdflashimgmap.txt", "flashimg0=boot0.img\n");
  // Ends only when killed, at once.
  maelo::test::write_file(tools / "l4t_initrd_flash.sh", "#!/bin/sh\nexec sleep 300\n", fs::perms(0755));

  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  DaemonProcess daemon(bus, {.binary = maelo::test::built_program("maelo_daemon/flash_test_daemon"),
                             .maelo_log = "info",
                             .args = {(tmp.path() / "usb").string(), (tmp.path() / "maelo").string(),
                                      (tmp.path() / "bin").string()}});
  ASSERT_EQ(daemon.start_error(), "");
  ASSERT_TRUE(daemon.wait_ready());
  auto client = bus.connect();
  ASSERT_TRUE(client.has_value());

  // Sent as a client that sends its next command before the last one is
  // answered: up to WINDOW calls in flight, more than the queue holds, so
  // that calls wait for room. One connection: the bus delivers them in the
  // order sent.
  constexpr long WINDOW = 64;
  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    long in_flight = 0, answered = 0, failed = 0;
  };
  // Shared with the answers, which a failed test may leave in flight.
  auto calls = std::make_shared<Calls>();
  auto command = [&](const char* type, const char* payload) {
    std::unique_lock lock(calls->mu);
    calls->cv.wait(lock, [&] { return calls->in_flight < WINDOW; });
    ++calls->in_flight;
    lock.unlock();
    (*client)->call_method_async(maelo::kDaemonBusName, maelo::kDaemonObjectPath, maelo::kDaemonInterface,
                                 "ExecuteCommand", maelo::to_json(maelo::DaemonCommand{type, payload}),
                                 maelo::bus::Timeout::after(120s), [calls](maelo::bus::CallResult<std::string> r) {
                                   std::lock_guard lock(calls->mu);
                                   --calls->in_flight;
                                   if (r && *r == "Command forwarded") ++calls->answered;
                                   else ++calls->failed;
                                   calls->cv.notify_all();
                                 });
  };
  for (long i = 0; i < pairs; ++i) {
    command("flash_worker_start_flash",
            R"({"flash_num":1,"device_type":"orin","encrypted":false,"nvme_preflashed":false})");
    command("flash_worker_stop_flash", "{}");
  }
  {
    std::unique_lock lock(calls->mu);
    ASSERT_TRUE(calls->cv.wait_for(lock, 120s + pairs * 50ms, [&] { return calls->in_flight == 0; }));
    ASSERT_EQ(calls->answered, 2 * pairs);
    ASSERT_EQ(calls->failed, 0);
  }

  // Bounded: the queue may still hold its last commands, each stop a kill and a reap.
  Counts c;
  const auto until = std::chrono::steady_clock::now() + 60s + pairs * 50ms;
  for (;;) {
    c = count(daemon);
    if ((c.started + c.refused >= pairs && c.ended >= c.started) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(c.refused, 0) << "starts refused as already running";
  EXPECT_EQ(c.started, pairs) << "starts that started a job";
  EXPECT_EQ(c.ended, c.started) << "jobs whose end was never logged";
  // A stop that waited out its limit still ends its job, later: it counts, but fails nothing.
  if (c.late > 0) std::fprintf(stderr, "%ld stops waited out their limit\n", c.late);
}
