#pragma once
// The sticker printer job: runs the station's label script once for a list of
// serial numbers and reports the verdict as "print_event".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/thread_handle.hpp"

namespace maelo {

struct StickerPaths {
  // Holds "stickers.py" and the Python environment ".venv/bin/python3".
  std::string install_dir = "/usr/lib/zorvik-maelo-table";
};

struct StickerPrinterWorker {
  static ThreadHandle spawn(boost::asio::any_io_executor ex, DbusHandle dbus, StartStickerPrinterPayload payload,
                            StickerPaths paths = {});

  static boost::asio::awaitable<Result<void>> run(DbusHandle dbus, StartStickerPrinterPayload payload,
                                                  StickerPaths paths, StopReceiver stop);

  // The script's full command line, interpreter first.
  static std::vector<std::string> command_line(const StickerConfig& config,
                                               const std::vector<std::string>& serial_numbers,
                                               const StickerPaths& paths);
};

}  // namespace maelo
