#include "dbus/flash_interface.hpp"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "dbus/introspection.hpp"
#include "flash_client/json_record.hpp"
#include "flash_client/text.hpp"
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

constexpr const char* LIMITS_EXCEEDED = "org.freedesktop.DBus.Error.LimitsExceeded";

// Larger texts are not looked at on the bus thread.
constexpr std::size_t FAST_PATH_LIMIT = 64 * 1024;
// The logged form of a command is cut past this many bytes.
constexpr std::size_t LOGGED_COMMAND_LIMIT = 64 * 1024;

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

asio::awaitable<Result<std::string>> queue_command(CommandSender sender, QueuedCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return fail(fmt::format("Failed to send command: {}", sent.error().message));
  co_return std::string("Command forwarded");
}

namespace {

// The log form of a command text: whole up to LOGGED_COMMAND_LIMIT bytes,
// otherwise its first part and its full length.
std::string logged_command(std::string_view command) {
  if (command.size() <= LOGGED_COMMAND_LIMIT) return std::string(command);
  // The bus hands over valid UTF-8: cut between two characters.
  const std::size_t cut = text::utf8_boundary(command, LOGGED_COMMAND_LIMIT, text::Toward::start);
  return fmt::format("{}... ({} bytes in all)", command.substr(0, cut), command.size());
}

// A text too large to look at on the bus thread: logged, read and queued here.
asio::awaitable<Result<std::string>> log_read_and_queue(CommandSender sender, std::string command,
                                                        std::optional<Caller> caller) {
  log::info(TARGET, "Executing command: {}", logged_command(command));
  auto cmd = read_command(command);
  if (!cmd) co_return std::unexpected(cmd.error());
  std::string{}.swap(command);  // the text is not needed while the call waits for room
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  QueuedCommand queued_command{std::move(*cmd), std::move(caller)};
  Result<std::string> queued = co_await queue_command(std::move(sender), std::move(queued_command));
  co_return queued;
}

constexpr std::size_t KNOWN_CALLERS = 16;

}  // namespace

// The bus thread only reads the call and starts its task; the call is then
// answered from the task's completion, never from the bus thread's stack, so a
// full queue holds up only this call. A text of at most FAST_PATH_LIMIT bytes
// is logged, read and, when the queue has room, answered and queued right
// here, saving two thread hops per call: that work is bounded by the limit.
// Nothing of a larger text is looked at on the bus thread. The tasks share one
// strand, which runs them in the order they were started: on strands of their
// own, a caller's "Stop" could overtake its start on another runtime thread,
// which leaves the job running and refuses the next start.
// The caller's credentials are taken from the bus daemon while the call is
// here, never later: the sender may be gone by the time its command runs.
void FlashInterface::execute_command(const bus::IncomingCall& call, std::string command) {
  const std::size_t size = command.size();
  std::optional<Caller> caller = caller_of(call.message());
  if (size <= FAST_PATH_LIMIT) {
    log::info(TARGET, "Executing command: {}", command);
    auto read = read_command(command);
    if (!read) {
      call.reply_error(ERROR_FAILED, read.error().message);
      return;
    }
    QueuedCommand cmd{std::move(*read), std::move(caller)};
    // With room in the queue and no call of ours waiting for it, the command
    // is sure to go in next: the caller is answered first and the queue's
    // wake of the command loop comes after, off the caller's path. With a
    // call waiting, this one waits behind it, so commands keep their order.
    if (held_->load() == 0 && sender_.has_room()) {
      call.reply_string("Command forwarded");
      if (!sender_.try_send(cmd))
        log::error(TARGET, "Dropped a command: the command loop ended after the call was answered");
      return;
    }
    if (!hold(call, size)) return;
    asio::co_spawn(waiting_calls_, queue_command(sender_, std::move(cmd)), answer(call, size));
    return;
  }
  if (!hold(call, size)) return;
  asio::co_spawn(waiting_calls_, log_read_and_queue(sender_, std::move(command), std::move(caller)), answer(call, size));
}

std::optional<Caller> FlashInterface::caller_of(const bus::Message& call) {
  const std::string sender = call.sender();
  for (const auto& [name, known] : known_callers_)
    if (name == sender) return known;
  auto creds = call.sender_credentials();
  if (!creds) {
    log::warn(TARGET, "{}; files its command names are refused", creds.error().message);
    return std::nullopt;
  }
  Caller caller{static_cast<uid_t>(creds->uid), {creds->groups.begin(), creds->groups.end()}};
  if (known_callers_.size() == KNOWN_CALLERS) known_callers_.pop_front();
  known_callers_.emplace_back(sender, caller);
  return caller;
}

// Counts a call that goes on in a task against the bytes waiting calls may
// hold; a call beyond that bound is answered at once and not taken.
bool FlashInterface::hold(const bus::IncomingCall& call, std::size_t size) {
  const std::size_t held = held_->load();
  if (held + size > waiting_bytes_limit_) {
    log::warn(TARGET, "Refused a command of {} bytes: calls waiting for the command queue hold {} bytes (limit {})",
              size, held, waiting_bytes_limit_);
    call.reply_error(LIMITS_EXCEEDED,
                     fmt::format("Too much is waiting for the command queue: {} bytes held, this call {} bytes, "
                                 "limit {} bytes",
                                 held, size, waiting_bytes_limit_));
    return false;
  }
  // Only the bus thread adds, so the check above still holds.
  held_->fetch_add(size);
  return true;
}

std::function<void(std::exception_ptr, Result<std::string>)> FlashInterface::answer(const bus::IncomingCall& call,
                                                                                   std::size_t size) const {
  return [call, held = held_, size, id = g_next_task_id.fetch_add(1)](std::exception_ptr ep,
                                                                      Result<std::string> result) {
    held->fetch_sub(size);
    if (ep) call.reply_error(ERROR_FAILED, panic_text(id, ep));
    else if (result) call.reply_string(std::move(*result));
    else call.reply_error(ERROR_FAILED, result.error().message);
  };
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
