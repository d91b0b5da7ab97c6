#include "dbus/dbus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dbus/bus_event_sink.hpp"
#include "dbus/flash_interface.hpp"
#include "flash_client/records.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {
constexpr std::string_view TARGET = "maelo_daemon::dbus";
}

Result<DBus> DBus::create(asio::any_io_executor runtime, CommandSender sender, Options options) {
  log::info(TARGET, "Setting up DBus connection");
  auto conn = options.open ? options.open() : bus::Connection::open_system();
  if (!conn) return std::unexpected(conn.error());
  if (options.on_lost) (*conn)->on_disconnect(std::move(options.on_lost));
  auto iface = std::make_shared<FlashInterface>(runtime, std::move(sender), options.waiting_bytes_limit);
  // Served before the name is requested: a client that reacts to the new owner
  // never meets a missing object.
  auto object = (*conn)->add_object(kDaemonObjectPath, [iface](const bus::IncomingCall& call) { return iface->dispatch(call); });
  if (!object) return std::unexpected(object.error());
  auto reply = (*conn)->request_name(kDaemonBusName,
                                     bus::NAME_ALLOW_REPLACEMENT | bus::NAME_REPLACE_EXISTING | bus::NAME_DO_NOT_QUEUE);
  if (!reply) return std::unexpected(reply.error());
  if (*reply == bus::NameReply::exists || *reply == bus::NameReply::in_queue) return fail("name already taken on the bus");
  DBus out;
  out.state_ = std::make_shared<State>(State{*conn, std::move(*object)});
  return out;
}

// The frame owns `dbus`: the connection and the served object live as long as the task.
asio::awaitable<void> DBus::run([[maybe_unused]] DBus dbus) {
  log::info(TARGET, "DBus task is running");
  // Nothing ends the daemon's bus service but the end of the process.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

Result<DbusHandle> make_dbus_handle(asio::any_io_executor runtime, CommandSender sender, DBus::Options options) {
  auto dbus = DBus::create(runtime, std::move(sender), std::move(options));
  if (!dbus) return std::unexpected(dbus.error());
  auto handle = DbusHandle(std::make_shared<BusEventSink>(dbus->connection()));
  spawn_task(runtime, DBus::run(std::move(*dbus)), asio::detached);
  return handle;
}

}  // namespace maelo
