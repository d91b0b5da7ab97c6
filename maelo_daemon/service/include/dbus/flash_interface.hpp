#pragma once
// The object served at the daemon's path: ExecuteCommand feeds the command
// queue; Introspect, Properties and unknown members get their exact answers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "flash_client/bus.hpp"
#include "flash_client/records.hpp"
#include "flash_client/result.hpp"
#include "runtime/command_queue.hpp"

namespace maelo {

// The envelope of an ExecuteCommand text, or "Failed to deserialize command: ...".
Result<DaemonCommand> read_command(std::string_view command);
// Waits for room in the queue; "Command forwarded", or "Failed to send command: ...".
boost::asio::awaitable<Result<std::string>> queue_command(CommandSender sender, DaemonCommand command);

class FlashInterface {
 public:
  FlashInterface(boost::asio::any_io_executor runtime, CommandSender sender)
      : runtime_(std::move(runtime)), sender_(std::move(sender)) {}
  // The node callback: every method call for the path arrives here on the bus thread.
  bool dispatch(const bus::IncomingCall& call);

 private:
  void execute_command(const bus::IncomingCall& call, std::string command);
  boost::asio::any_io_executor runtime_;
  CommandSender sender_;
};

}  // namespace maelo
