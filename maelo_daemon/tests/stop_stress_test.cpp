// Start/stop pairs across the job kinds, through the command loop and the
// worker manager on a multi-threaded runtime, with the real workers and
// stand-in tools that end at once, so that a job's own end and its stop
// keep meeting. No stop may wait out its limit and every job's task must end.
//
// MAELO_STOP_STRESS_PAIRS sets the number of pairs (the test run uses a few
// hundred; bench/README.md gives the long form).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "nvme_fixture.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "workers/flasher.hpp"
#include "workers/nvme_farm.hpp"
#include "workers/sticker_printer.hpp"
#include "workers/usb_monitor.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_script(const fs::path& p, const std::string& body) {
  maelo::test::write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
}

// Every job's tools in one fixture tree; each tool ends at once.
struct Tools {
  maelo::test::DockTree dock;
  maelo::StickerPaths sticker;
  maelo::UsbMonitorPaths usb;
  maelo::FlasherPaths flasher;

  Tools() {
    const fs::path root = dock.root();
    sticker.install_dir = (root / "sticker").string();
    write_script(root / "sticker/.venv/bin/python3", "exit 0");

    fs::create_directories(root / "usb/001");
    usb.usb_root = root / "usb";
    for (auto tool : {"sh", "bash", "grep"}) {
      fs::create_directories(root / "bin");
      fs::create_symlink(fs::path("/bin") / tool, root / "bin" / tool);
    }
    write_script(root / "bin/lsusb", "exit 0");
    usb.tool_env["PATH"] = (root / "bin").string();

    flasher.root = root / "maelo";
    const fs::path package = flasher.root / "unencrypted/full_packages/orin/tools/kernel_flash";
    write_script(package / "l4t_initrd_flash.sh", "exit 0");
    maelo::test::write_file(package / "initrdflashimgmap.txt", "flashimg0=boot0.img\n");

    dock.add_drive({.name = "nvme0n1", .by_path = "pci-0000:01:00.0-nvme-1"});
    dock.add_board(false, "orin");
    dock.paths.interpreter = "/bin/sh";
    dock.paths.installed_script_dir = (root / "nvme").string();
    maelo::test::write_file(root / "nvme/format-nvme.py", "exit 0\n");
  }

  maelo::WorkerSpawners spawners() const {
    maelo::WorkerSpawners s;
    s.sticker_printer = [p = sticker](asio::any_io_executor ex, maelo::DbusHandle d, maelo::StartStickerPrinterPayload x) {
      return maelo::StickerPrinterWorker::spawn(std::move(ex), std::move(d), std::move(x), p);
    };
    s.usb_monitor = [p = usb](asio::any_io_executor ex, maelo::DbusHandle d, maelo::StartUsbWorkerPayload x) {
      return maelo::UsbMonitor::spawn(std::move(ex), std::move(d), std::move(x), p);
    };
    s.flasher = [p = flasher](asio::any_io_executor ex, maelo::DbusHandle d, maelo::StartFlashWorkerPayload x) {
      return maelo::FlashWorker::spawn(std::move(ex), std::move(d), std::move(x), p);
    };
    s.nvme_farm = [p = dock.paths](asio::any_io_executor ex, maelo::DbusHandle d, maelo::StartNvmeFarmPayload x) {
      return maelo::NvmeFarmWorker::spawn_flash(std::move(ex), std::move(d), std::move(x), p);
    };
    return s;
  }
};

struct Pair {
  std::string log_name;  // of the job's start and end lines
  maelo::DaemonCommand start, stop;
};

const Pair PAIRS[] = {
    {"Sticker printer",
     {"sticker_worker_start_print",
      R"({"sticker_config":{"hardware_version":"1","hardware_number":"2","input_voltage":"3","current_draw":"4","printer_usb_location":"5","ip":"6","port":"7"},"serial_numbers":["A1"]})"},
     {"stop_all_workers", "{}"}},
    {"USB Monitor", {"usb_worker_restart", R"({"bays":{"bays":[{"bay":1,"usbid":"1-1"}]}})"}, {"stop_all_workers", "{}"}},
    {"Flasher",
     {"flash_worker_start_flash", R"({"flash_num":1,"device_type":"orin","encrypted":false,"nvme_preflashed":false})"},
     {"flash_worker_stop_flash", "{}"}},
    {"NVMe farm", {"nvme_farm_start", R"({"board":"orin","encrypted":false,"bays":[]})"}, {"nvme_farm_stop", "{}"}},
};

// Standard output goes to /dev/null while it lives: the jobs log every start and end.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

class NullSink : public maelo::EventSink {
 public:
  asio::awaitable<maelo::Result<void>> emit(std::string, std::string) override { co_return maelo::Result<void>{}; }
};

}  // namespace

TEST(StopStress, StartStopPairsAcrossTheJobKinds) {
  const char* env = std::getenv("MAELO_STOP_STRESS_PAIRS");
  const int pairs = env ? std::atoi(env) : 400;
  ASSERT_GT(pairs, 0);
  Tools tools;

  std::mutex mu;
  std::map<std::string, int> started, ended;
  int late = 0;
  maelo::log::init(maelo::log::Filter::info(), false);
  maelo::log::set_observer([&](maelo::log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(mu);
    if (message == "Task didn't stop gracefully") ++late;
    for (const auto& p : PAIRS) {
      if (message == p.log_name + " starting...") ++started[p.log_name];
      if (message == p.log_name + " stopped") ++ended[p.log_name];
    }
  });

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  // As many runtime threads as the daemon has, and never fewer than four.
  for (unsigned i = 0; i < std::max(4u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&] { ctx.run(); });

  std::atomic<int> handled{0};
  const int commands = 2 * pairs;
  {
    QuietStdout quiet;
    maelo::WorkerManager manager(ctx.get_executor(), maelo::DbusHandle(std::make_shared<NullSink>()),
                                 tools.spawners());
    auto [sender, receiver] = maelo::CommandQueue::create(ctx.get_executor());
    maelo::daemon::CommandHandler handler = [manager, &handled](maelo::QueuedCommand c) mutable
        -> asio::awaitable<maelo::Result<void>> {
      auto done = co_await manager.handle_command(std::move(c.command), std::move(c.caller));
      ++handled;
      co_return done;
    };
    maelo::daemon::start_command_loop(ctx.get_executor(), std::move(receiver), std::move(handler));
    auto feed = [&pairs](maelo::CommandSender tx) -> asio::awaitable<void> {
      for (int i = 0; i < pairs; ++i) {
        const Pair& p = PAIRS[static_cast<std::size_t>(i) % std::size(PAIRS)];
        // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
        maelo::QueuedCommand start{p.start, std::nullopt}, stop{p.stop, std::nullopt};
        (void)co_await tx.send(std::move(start));
        (void)co_await tx.send(std::move(stop));
      }
    };
    auto fed = maelo::spawn_task(ctx.get_executor(), feed(sender), asio::use_future);
    // Bounded: a stuck stop costs its limit, not the test run.
    const auto until = std::chrono::steady_clock::now() + 60s + pairs * 250ms;
    while (handled < commands && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    fed.wait_for(1s);
    // Every task the commands started has ended (jobs may log their end just after the stop).
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (started == ended) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  maelo::log::set_observer(nullptr);
  work.reset();
  ctx.stop();
  for (auto& t : threads) t.join();

  EXPECT_EQ(handled.load(), commands);
  EXPECT_EQ(late, 0) << "stops that waited out their limit";
  for (const auto& p : PAIRS) {
    EXPECT_GT(started[p.log_name], 0) << p.log_name;
    EXPECT_EQ(started[p.log_name], ended[p.log_name]) << p.log_name << ": tasks that never ended";
  }
}
