#pragma once
// The object served at the daemon's path: ExecuteCommand feeds the command
// queue; Introspect, Properties and unknown members get their exact answers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "flash_client/bus.hpp"
#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/command_queue.hpp"
#include "runtime/task.hpp"

namespace maelo {

// The envelope of an ExecuteCommand text, or "Failed to deserialize command: ...".
Result<DaemonCommand> read_command(std::string_view command);
// Waits for room in the queue; "Command forwarded", or "Failed to send command: ...".
boost::asio::awaitable<Result<std::string>> queue_command(CommandSender sender, QueuedCommand command);

// The bytes that calls waiting for room in the command queue may hold
// together (their command texts); a call beyond it is refused at once with
// org.freedesktop.DBus.Error.LimitsExceeded.
inline constexpr std::size_t WAITING_BYTES_LIMIT = 64 * 1024 * 1024;

class FlashInterface {
 public:
  FlashInterface(boost::asio::any_io_executor runtime, CommandSender sender,
                 std::size_t waiting_bytes_limit = WAITING_BYTES_LIMIT)
      : waiting_calls_(task_strand(runtime)),
        sender_(std::move(sender)),
        waiting_bytes_limit_(waiting_bytes_limit) {}
  // The node callback: every method call for the path arrives here on the bus thread.
  bool dispatch(const bus::IncomingCall& call);

 private:
  void execute_command(const bus::IncomingCall& call, std::string command);
  std::optional<Caller> caller_of(const bus::Message& call);
  bool hold(const bus::IncomingCall& call, std::size_t size);
  std::function<void(std::exception_ptr, Result<std::string>)> answer(const bus::IncomingCall& call,
                                                                      std::size_t size) const;
  // The tasks of calls that wait for room in the queue, all on this one
  // strand: each reaches the queue in the order the bus delivered its call.
  boost::asio::any_io_executor waiting_calls_;
  CommandSender sender_;
  std::size_t waiting_bytes_limit_;
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  // The credentials of the last few senders, by unique name (bus thread only):
  // a connection's never change, and a bus never gives its name to another.
  std::deque<std::pair<std::string, Caller>> known_callers_;
};

}  // namespace maelo
