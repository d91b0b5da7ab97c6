#pragma once
// USB monitor: watches the USB device tree and reports the attached boards in
// recovery mode, with their bays, as "usb_change".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/thread_handle.hpp"

namespace maelo {

// Where the monitor looks. The shipped daemon uses the defaults; tests point
// them at fixture trees and stand-in tools.
struct UsbMonitorPaths {
  std::filesystem::path usb_root = "/dev/bus/usb";
  // Set in the environment of the probe commands only (for example PATH).
  std::map<std::string, std::string> tool_env;
};

struct UsbMonitor {
  static ThreadHandle spawn(boost::asio::any_io_executor ex, DbusHandle dbus, StartUsbWorkerPayload payload,
                            UsbMonitorPaths paths = {});
  static boost::asio::awaitable<Result<void>> run(DbusHandle dbus, std::vector<Bay> bays, StopReceiver stop,
                                                  UsbMonitorPaths paths);
};

namespace usb_probe {

// One listing line split into what the probes need; nothing when the line is
// too short or its bus/device numbers are not 1 to 3 decimal digits.
struct ListingLine {
  std::string bus;
  std::string device;
  std::string name;
};
enum class LineFault { too_short, bad_numbers };
std::expected<ListingLine, LineFault> parse_listing_line(std::string_view line);

// Splits tool output into lines: at each line feed, a trailing carriage return removed,
// a last line without line feed kept.
std::vector<std::string> split_lines(std::string_view text);

// The port path from the udev path query's output.
std::string port_from_udev_path(std::string_view output);
// The serial from the property query's output, when it is all digits.
std::optional<std::string> serial_from_property(std::string_view output);
// The first bay whose usbid (trimmed) equals the port (trimmed), else 0.
std::uint32_t bay_for(std::string_view port, const std::vector<Bay>& bays);

// One enumeration with the probe commands. With `stop`, a stop ends the
// running probe (its whole process group) and the enumeration fails at once.
boost::asio::awaitable<Result<std::vector<Device>>> get_nvidia_usb_devices(std::vector<Bay> bays,
                                                                           UsbMonitorPaths paths,
                                                                           const StopReceiver* stop = nullptr);

}  // namespace usb_probe

}  // namespace maelo
