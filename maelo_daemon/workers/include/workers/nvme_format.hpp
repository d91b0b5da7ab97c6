#pragma once
// The parallel format job: one "format-nvme.py" per selected drive, all at
// once, each with its own log, progress events and result.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/stop_channel.hpp"
#include "workers/nvme_paths.hpp"

namespace maelo::nvme {

// A payload's board name names one directory: empty, "/", ".." or NUL are refused.
Result<void> check_board_name(std::string_view board);

// The script's success line: "OK serial=<serial> ... in <seconds>s".
struct OkLine {
  std::string serial;
  double seconds = 0;  // 0 when the seconds do not read as a number
};
std::optional<OkLine> parse_ok_line(std::string_view line);

// The last non-blank line of a script's standard error, trimmed.
std::optional<std::string> last_error_line(std::string_view stderr_text);

// The drives to format, in listing order, or the job error that refuses them.
Result<std::vector<NvmeBay>> select_drives(const std::vector<NvmeBay>& listed, const std::vector<std::uint32_t>& bays);

// MAELO_NVME_SCRIPT_DIR when it is set to UTF-8 text (empty counts), else the installed directory.
std::string script_dir(const NvmePaths& paths);

// "12.3s"
std::string elapsed_message(double seconds);

// The "error_event" record of the NVMe job for `message`.
ErrorResponse job_error(std::string message);

struct DriveRun {
  std::string script_dir;
  std::string board_path;
  NvmeBay bay;
  std::string run_dir;
  std::string interpreter;
};
// One drive from its log to its final progress event; never fails.
boost::asio::awaitable<NvmeBayResult> flash_one(DbusHandle dbus, DriveRun run, StopReceiver stop);

// The job body.
boost::asio::awaitable<Result<void>> run_format_job(DbusHandle dbus, StartNvmeFarmPayload payload, StopReceiver stop,
                                                    NvmePaths paths);

}  // namespace maelo::nvme
