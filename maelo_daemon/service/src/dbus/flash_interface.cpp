#include "dbus/flash_interface.hpp"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "dbus/introspection.hpp"
#include "flash_client/json_record.hpp"
#include "runtime/log.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {
constexpr std::string_view TARGET = "maelo_daemon::dbus";
constexpr const char* ERROR_FAILED = "org.freedesktop.DBus.Error.Failed";
constexpr const char* UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr std::string_view PEER = "org.freedesktop.DBus.Peer";
constexpr std::string_view INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view PROPERTIES = "org.freedesktop.DBus.Properties";

constexpr std::size_t FAST_PATH_LIMIT = 64 * 1024;

std::atomic<std::uint64_t> g_next_task_id{1};

// The answer to a call whose task ended by an exception.
std::string panic_text(std::uint64_t id, std::exception_ptr ep) {
  std::string what;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return what.empty() ? fmt::format("Task failed: task {} panicked", id)
                      : fmt::format("Task failed: task {} panicked with message {}", id, what);
}
}  // namespace

// ---------------------------------------------------------------- ExecuteCommand

Result<DaemonCommand> read_command(std::string_view command) {
  auto cmd = read_record<DaemonCommand>(command);
  if (!cmd) return fail(fmt::format("Failed to deserialize command: {}", cmd.error().message));
  return std::move(*cmd);
}

asio::awaitable<Result<std::string>> queue_command(CommandSender sender, DaemonCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return fail(fmt::format("Failed to send command: {}", sent.error().message));
  co_return std::string("Command forwarded");
}

namespace {
// Reads a text too large to read on the bus thread, then queues it.
asio::awaitable<Result<std::string>> read_and_queue(CommandSender sender, std::string command) {
  auto cmd = read_command(command);
  if (!cmd) co_return std::unexpected(cmd.error());
  Result<std::string> queued = co_await queue_command(std::move(sender), std::move(*cmd));
  co_return queued;
}
}  // namespace

void FlashInterface::execute_command(const bus::IncomingCall& call, std::string command) {
  log::info(TARGET, "Executing command: {}", command);
  // With room in the queue the call is read, queued and answered right here,
  // saving two thread hops per call. A call that has to wait for room (or
  // finds the queue closed) continues as a runtime task with the command it
  // read; a text large enough that reading it would hold up the bus thread is
  // read by the task. The call is then answered from the task's completion,
  // never from the bus thread's stack, so a full queue holds up only this call.
  auto reply = [&call] {
    return [call, id = g_next_task_id.fetch_add(1)](std::exception_ptr ep, Result<std::string> result) {
      if (ep) call.reply_error(ERROR_FAILED, panic_text(id, ep));
      else if (result) call.reply_string(std::move(*result));
      else call.reply_error(ERROR_FAILED, result.error().message);
    };
  };
  if (command.size() > FAST_PATH_LIMIT) {
    asio::co_spawn(runtime_, read_and_queue(sender_, std::move(command)), reply());
    return;
  }
  auto cmd = read_command(command);
  if (!cmd) {
    call.reply_error(ERROR_FAILED, cmd.error().message);
    return;
  }
  if (sender_.try_send(*cmd)) {
    call.reply_string("Command forwarded");
    return;
  }
  asio::co_spawn(runtime_, queue_command(sender_, std::move(*cmd)), reply());
}

bool FlashInterface::dispatch(const bus::IncomingCall& call) {
  const auto& msg = call.message();
  const std::string iface = msg.interface();
  const std::string member = msg.member();

  if (iface == PEER) return false;  // sd-bus answers Ping and GetMachineId itself

  if (iface == INTROSPECTABLE) {
    if (member == "Introspect") call.reply_string(object_introspection());
    else call.reply_error(UNKNOWN_METHOD, fmt::format("Unknown method '{}'", member));
    return true;
  }

  if (iface == PROPERTIES) {
    auto known = [](const std::string& name) {
      return name == kDaemonInterface || name == PEER || name == INTROSPECTABLE || name == PROPERTIES;
    };
    if (member == "Get" || member == "Set") {
      auto args = msg.read_strings(2, member == "Get");
      if (!args) {
        call.reply_error(INVALID_ARGS, args.error().message);
      } else if (!known((*args)[0])) {
        call.reply_error(UNKNOWN_INTERFACE, fmt::format("Unknown interface '{}'", (*args)[0]));
      } else {
        call.reply_error(UNKNOWN_PROPERTY, fmt::format("Unknown property '{}'", (*args)[1]));
      }
    } else if (member == "GetAll") {
      auto args = msg.read_strings(1, true);
      if (!args) call.reply_error(INVALID_ARGS, args.error().message);
      else if (!known((*args)[0])) call.reply_error(UNKNOWN_INTERFACE, fmt::format("Unknown interface '{}'", (*args)[0]));
      else call.reply_empty_properties();
    } else {
      call.reply_error(UNKNOWN_METHOD, fmt::format("Unknown method '{}'", member));
    }
    return true;
  }

  if (iface.empty() || iface == kDaemonInterface) {
    if (member != "ExecuteCommand") {
      call.reply_error(UNKNOWN_METHOD, fmt::format("Unknown method '{}'", member));
      return true;
    }
    auto command = msg.read_string();
    if (!command) {
      call.reply_error(INVALID_ARGS, fmt::format("Invalid arguments: expected signature 's', got '{}'", msg.signature()));
      return true;
    }
    execute_command(call, std::move(*command));
    return true;
  }

  call.reply_error(UNKNOWN_INTERFACE, fmt::format("Unknown interface '{}'", iface));
  return true;
}

}  // namespace maelo
