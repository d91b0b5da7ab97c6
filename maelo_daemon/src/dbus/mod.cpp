/*
 * Turns ExecuteCommand calls on a D-Bus object into entries of a bounded command queue, and sends
 * events out as signals of the same object. DBus::create connects, serves FlashInterface and then
 * requests the bus name; from there dispatch answers or routes each incoming call. A command is
 * queued directly on the bus thread when that is quick, otherwise by a coroutine on the runtime.
 * Both ends of the queue share one channel, which ends through a marker from the last sender or a
 * close from the receiver. The keeper task holds the connection and the registration until its
 * token is cancelled.
 */
#include "dbus/mod.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {
constexpr std::string_view TARGET = "maelo_daemon::dbus";
// Used for failures of ExecuteCommand itself: an unreadable command, a closed queue or a task that
// threw.
constexpr const char* ERROR_FAILED = "org.freedesktop.DBus.Error.Failed";
constexpr const char* UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr std::string_view PEER = "org.freedesktop.DBus.Peer";
constexpr std::string_view INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view PROPERTIES = "org.freedesktop.DBus.Properties";

// The limit is inclusive: a text of 65536 bytes may still be read on the bus thread, one of 65537
// goes to a task.
constexpr std::size_t FAST_PATH_LIMIT = 64 * 1024;

// Numbers only the calls that become tasks; the number shows up in the answer when such a task
// throws.
std::atomic<std::uint64_t> g_next_task_id{1};
}  // namespace

// ---------------------------------------------------------------- queue

namespace detail {
// Owned jointly by the sending and receiving ends. The channel is the concurrent kind, so bus and
// runtime threads may use it without a strand. An item without a command is the end marker.
struct CommandQueueState {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<DaemonCommand>)>;
  // Up to `capacity` items are buffered; beyond that, a send has to wait for the receiver.
  CommandQueueState(asio::any_io_executor ex, std::size_t capacity) : channel(ex, capacity) {}
  Channel channel;
};
}  // namespace detail

// The last sending end queues the end marker behind whatever is still waiting.
struct CommandSender::Token {
  std::shared_ptr<detail::CommandQueueState> state;
  ~Token() {
    auto st = state;
    // A closed channel has no reader left to tell, so no marker is needed.
    if (!st || !st->channel.is_open()) return;
    // An asynchronous send, because try_send would lose the marker when the buffer is full. The
    // empty handler holds `st`, which keeps the channel alive until the marker is taken in, even
    // though the token is already gone.
    st->channel.async_send(boost::system::error_code{}, std::nullopt, [st](boost::system::error_code) {});
  }
};

// Waits while the queue is full and fails once it is closed. The coroutine reaches state_ through
// `this`, so the sender must outlive the await.
asio::awaitable<Result<void>> CommandSender::send(DaemonCommand command) const {
  std::optional<DaemonCommand> item(std::move(command));
  auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::move(item),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("channel closed");
  co_return Result<void>{};
}

// Never waits. False means either full or closed; a caller that needs to know which goes on to
// send(). The command is copied, so the caller still has it after a refusal.
bool CommandSender::try_send(const DaemonCommand& command) const {
  std::optional<DaemonCommand> item(command);
  return state_->channel.try_send(boost::system::error_code{}, std::move(item));
}

// Closing makes later sends fail instead of filling a queue nobody reads. A moved-from receiver
// has no state and closes nothing.
CommandReceiver::~CommandReceiver() {
  if (state_) state_->channel.close();
}

asio::awaitable<std::optional<DaemonCommand>> CommandReceiver::receive() {
  auto [ec, cmd] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // An error and the end marker both end the stream. Commands queued before the marker have been
  // delivered by then, since the channel keeps order; closing makes sends from now on fail.
  if (ec || !cmd) {
    state_->channel.close();
    co_return std::nullopt;
  }
  co_return std::move(cmd);
}

// Copies of the returned sender share one token, so its destructor, and with it the end marker,
// runs only when the last copy is gone.
std::pair<CommandSender, CommandReceiver> CommandQueue::create(asio::any_io_executor ex, std::size_t capacity) {
  auto state = std::make_shared<detail::CommandQueueState>(ex, capacity);
  CommandSender tx;
  tx.state_ = state;
  tx.token_ = std::make_shared<CommandSender::Token>();
  tx.token_->state = state;
  CommandReceiver rx;
  rx.state_ = state;
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------- introspection

std::string flash_interface_introspection(std::size_t level) {
  static constexpr std::pair<int, std::string_view> lines[] = {
      {0, R"(<interface name="ai.zorvik.flashworker.FlashInterface">)"},
      {2, R"(<method name="ExecuteCommand">)"},
      {4, R"(<arg name="command" type="s" direction="in"/>)"},
      {4, R"(<arg type="s" direction="out"/>)"},
      {2, R"(</method>)"},
      {2, R"(<signal name="Event">)"},
      {4, R"(<arg name="event_json" type="s"/>)"},
      {2, R"(</signal>)"},
      {0, R"(</interface>)"},
  };
  std::string out;
  for (auto [indent, text] : lines) {
    // For example, at level 2 an argument line with indent 4 starts after 6 spaces.
    out.append(level + static_cast<std::size_t>(indent), ' ');
    out += text;
    out += '\n';
  }
  return out;
}

std::string object_introspection() {
  std::string out =
      R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping">
    </method>
    <method name="GetMachineId">
      <arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg type="v" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg type="a{sv}" direction="out"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
)";
  // The literal leaves the node element open, so the daemon's interface must be added before the
  // closing tag.
  out += flash_interface_introspection(2);
  out += "</node>\n";
  return out;
}

// ---------------------------------------------------------------- ExecuteCommand

asio::awaitable<Result<std::string>> execute_command_impl(CommandSender sender, std::string command) {
  // Sender and text are parameters by value: the coroutine frame owns them after the bus thread
  // has moved on. A command that found the queue full on the fast path is read from its text a
  // second time here.
  auto cmd = read_record<DaemonCommand>(command);
  if (!cmd) co_return fail(fmt::format("Failed to deserialize command: {}", cmd.error().message));
  // With a full queue the coroutine suspends here, and the caller gets no answer until there is
  // room.
  auto sent = co_await sender.send(std::move(*cmd));
  if (!sent) co_return fail(fmt::format("Failed to send command: {}", sent.error().message));
  co_return std::string("Command forwarded");
}

// Runs on the bus thread and answers the call exactly once, either before returning or from the
// task's completion.
void FlashInterface::execute_command(const bus::IncomingCall& call, std::string command) {
  log::info(TARGET, "Executing command: {}", command);
  // Fast path, same outcome as the task below: with room in the queue the
  // call is read, queued and answered right here, saving two thread hops per
  // call. A call that has to wait for room (or finds the queue closed), or
  // whose text is large enough that reading it would hold up the bus thread,
  // becomes a runtime task.
  if (command.size() <= FAST_PATH_LIMIT) {
    // A text that cannot be read is refused here and never reaches the queue.
    auto cmd = read_record<DaemonCommand>(command);
    if (!cmd) {
      call.reply_error(ERROR_FAILED, fmt::format("Failed to deserialize command: {}", cmd.error().message));
      return;
    }
    // On false the text is still intact, so the task below can start over from it.
    if (sender_.try_send(*cmd)) {
      call.reply_string("Command forwarded");
      return;
    }
  }
  auto id = g_next_task_id.fetch_add(1);
  // The call is answered from the task's completion, never from the bus thread's
  // stack, so a full queue holds up only this call.
  asio::co_spawn(runtime_, execute_command_impl(sender_, std::move(command)),
                 [call, id](std::exception_ptr ep, Result<std::string> result) {
                   // An exception takes precedence: `result` then holds no answer from the
                   // coroutine.
                   if (ep) {
                     std::string what;
                     try {
                       // Rethrowing is the way to get at the message; anything not derived from
                       // std::exception leaves `what` empty and gets the shorter text.
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     call.reply_error(ERROR_FAILED, what.empty() ? fmt::format("Task failed: task {} panicked", id)
                                                                 : fmt::format("Task failed: task {} panicked with message {}", id, what));
                     return;
                   }
                   if (result) call.reply_string(std::move(*result));
                   else call.reply_error(ERROR_FAILED, result.error().message);
                 });
}

// Returns true when the call is answered here or will be by a task, and false to leave it to the
// bus library.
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
    // The interfaces the introspection lists. They separate an unknown interface from an unknown
    // property on a known one.
    auto known = [](const std::string& name) {
      return name == kDaemonInterface || name == PEER || name == INTROSPECTABLE || name == PROPERTIES;
    };
    if (member == "Get" || member == "Set") {
      // The flag differs because Set carries a variant after its two strings, while Get has the
      // strings alone.
      auto args = msg.read_strings(2, member == "Get");
      if (!args) {
        call.reply_error(INVALID_ARGS, args.error().message);
      } else if (!known((*args)[0])) {
        call.reply_error(UNKNOWN_INTERFACE, fmt::format("Unknown interface '{}'", (*args)[0]));
      } else {
        // The object has no properties, so even a well-formed Get or Set on a known interface ends
        // in this error.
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

  // D-Bus lets a method call leave out its interface; such a call is taken as meant for the
  // daemon's own. Introspect without an interface therefore gets the unknown method answer.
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

// ---------------------------------------------------------------- events

namespace {
// The signal is sent on the bus thread; the coroutine resumes on its own executor.
// A plain function, not a coroutine: g++ 12 mishandles captures of a lambda made inside a coroutine.
asio::awaitable<Result<void>> send_event_signal(std::shared_ptr<bus::Connection> conn, std::string text) {
  // Captured by copy, because the operation starts when the awaitable is awaited, after this
  // function has returned.
  auto initiate = [conn, text](auto handler) {
    // Taken before the handler is moved from on the next line.
    auto ex = asio::get_associated_executor(handler);
    // The handler can only be moved; sharing it lets the callbacks that capture it be copied.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    conn->emit_signal_async(kDaemonObjectPath, kDaemonInterface, "Event", text, [shared, ex](Result<void> r) {
      asio::dispatch(ex, [shared, r]() mutable { (*shared)(std::move(r)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(initiate, asio::use_awaitable);
}
}  // namespace

asio::awaitable<Result<void>> BusEventSink::emit(std::string event_type, std::string payload) {
  DaemonEvent event{std::move(event_type), std::move(payload)};
  std::string text = to_json(event);
  // Without the served object nothing is sent, and the caller gets the failure as a value.
  if (!connection_->serves_object(kDaemonObjectPath)) co_return fail("Interface not found");
  Result<void> sent = co_await send_event_signal(connection_, text);
  co_return sent;
}

// ---------------------------------------------------------------- connection holder

Result<DBus> DBus::create(asio::any_io_executor runtime, CommandSender sender, CancellationToken token, Opener open) {
  log::info(TARGET, "Setting up DBus connection");
  auto conn = open ? open() : bus::Connection::open_system();
  if (!conn) return std::unexpected(conn.error());
  // The node callback captures this pointer, which keeps the interface alive for as long as the
  // callback exists.
  auto iface = std::make_shared<FlashInterface>(runtime, std::move(sender));
  // Served before the name is requested: a client that reacts to the new owner
  // never meets a missing object.
  auto object = (*conn)->add_object(kDaemonObjectPath, [iface](const bus::IncomingCall& call) { return iface->dispatch(call); });
  if (!object) return std::unexpected(object.error());
  auto reply = (*conn)->request_name(kDaemonBusName,
                                     bus::NAME_ALLOW_REPLACEMENT | bus::NAME_REPLACE_EXISTING | bus::NAME_DO_NOT_QUEUE);
  if (!reply) return std::unexpected(reply.error());
  // Both replies mean another connection owns the name. The connection and the registration are
  // still locals here, so the failed attempt keeps neither.
  if (*reply == bus::NameReply::exists || *reply == bus::NameReply::in_queue) return fail("name already taken on the bus");
  DBus out;
  out.state_ = std::make_shared<State>(State{*conn, std::move(*object), std::move(token)});
  return out;
}

// Takes `dbus` by value so that the coroutine frame holds the connection and the registration
// until cancellation.
asio::awaitable<void> DBus::run(DBus dbus) {
  log::info(TARGET, "DBus task is running");
  co_await dbus.state_->token->cancelled();
  log::info(TARGET, "DBus task shutting down");
}

Result<DbusHandle> make_dbus_handle(asio::any_io_executor runtime, CommandSender sender, CancellationToken token,
                                    DBus::Opener open) {
  auto dbus = DBus::create(runtime, std::move(sender), std::move(token), std::move(open));
  if (!dbus) return std::unexpected(dbus.error());
  // Made before `dbus` is moved into the keeper task. The sink has its own share of the
  // connection, so the handle does not depend on that task's frame.
  auto handle = DbusHandle(std::make_shared<BusEventSink>(dbus->connection()));
  asio::co_spawn(runtime, DBus::run(std::move(*dbus)), asio::detached);
  return handle;
}

}  // namespace maelo
