/*
 * Runs one label-printing job as a child process and reports how it ended through the bus handle.
 * spawn moves the job's data into a worker coroutine; there run builds the argument list with
 * command_line, waits for the script or a stop, and emits the outcome. Success sends one print
 * event with true; a failed script sends an error event first and then a print event with false. A
 * stop, or a script that could not be run, ends run with an error before either event is sent.
 */
#include "workers/sticker_printer.hpp"

#include <boost/asio/this_coro.hpp>

#include "flash_client/text.hpp"
#include "platform/process.hpp"
#include "runtime/log.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "maelo_daemon::workers::sticker_printer";

// The script's standard error as the UI gets it: its last part (all of it
// unless it is very large), or empty when it is not UTF-8.
std::string collected_stderr(const std::string& raw) {
  return text::is_valid_utf8(raw) ? event_text_tail(raw) : std::string();
}


}  // namespace

std::vector<std::string> StickerPrinterWorker::command_line(const StickerConfig& config,
                                                            const std::vector<std::string>& serial_numbers,
                                                            const StickerPaths& paths) {
  // The printer and the method are fixed: the station has one label printer on
  // its first USB printer port, whatever the payload's location fields say.
  std::vector<std::string> argv{
      paths.install_dir + "/.venv/bin/python3",
      paths.install_dir + "/stickers.py",
      "--method",
      "auto",
      "--device",
      "/dev/usb/lp0",
      "--hardware",
      config.hardware_number,
      "--version",
      config.hardware_version,
      "--voltage",
      config.input_voltage,
      "--current",
      config.current_draw,
  };
  // The flag is repeated for each serial: A1 and A2 give --serial A1 --serial A2, and an empty
  // list adds nothing.
  for (const auto& serial : serial_numbers) {
    argv.emplace_back("--serial");
    argv.push_back(serial);
  }
  return argv;
}

asio::awaitable<Result<void>> StickerPrinterWorker::run(DbusHandle dbus, StartStickerPrinterPayload payload,
                                                        StickerPaths paths, StopReceiver stop) {
  platform::ProcessOptions options;
  options.argv = command_line(payload.sticker_config, payload.serial_numbers, paths);
  // argv[0] is already a path with slashes, so no PATH lookup is wanted.
  options.search_path = false;
  options.inherit_stdin = true;
  options.stdout_mode = platform::StreamMode::inherit;
  options.stderr_mode = platform::StreamMode::capture;

  auto ex = co_await asio::this_coro::executor;
  auto ran = co_await platform::run_until_stopped(ex, std::move(options), stop);
  if (!ran) co_return std::unexpected(ran.error());
  // Tested before the exit status, because a script killed by the stop would otherwise be reported
  // as a failed print.
  if (ran->end == platform::RunEnd::stopped) co_return fail("Sticker printing cancelled");

  const auto& output = ran->output;
  if (output.status.success()) {
    log::info(TARGET, "Sticker printing completed successfully");
    const PrintResponse printed{true};
    co_return co_await dbus.emit(event_type::print_event, printed);
  }

  std::string stderr_text = collected_stderr(output.stderr_data);
  const ErrorResponse error{"sticker_printer", "Failed to print sticker", std::nullopt, stderr_text};
  if (auto sent = co_await dbus.emit_error(error); !sent) co_return sent;
  log::error(TARGET, "Failed to execute sticker command: {}", stderr_text);
  const PrintResponse not_printed{false};
  // Returns the result of the emit, so a failed print whose two events went out still ends the
  // worker without an error.
  co_return co_await dbus.emit(event_type::print_event, not_printed);
}

ThreadHandle StickerPrinterWorker::spawn(asio::any_io_executor ex, DbusHandle dbus,
                                         StartStickerPrinterPayload payload, StickerPaths paths) {
  return spawn_worker(ex, WorkerNames{TARGET, "Sticker printer"},
                      [dbus = std::move(dbus), payload = std::move(payload),
                       paths = std::move(paths)](StopReceiver stop) -> asio::awaitable<Result<void>> {
                        // The lambda is not mutable, so its captures are const here and run gets
                        // its own copies.
                        return run(dbus, payload, paths, std::move(stop));
                      });
}

}  // namespace maelo
