#include "dbus/bus_event_sink.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "flash_client/json_record.hpp"
#include "flash_client/records.hpp"

namespace maelo {

namespace asio = boost::asio;

namespace {
// The signal is sent on the bus thread; the coroutine resumes on its own executor.
// A plain function, not a coroutine: g++ 12 mishandles captures of a lambda made inside a coroutine.
asio::awaitable<Result<void>> send_event_signal(std::shared_ptr<bus::Connection> conn, std::string text) {
  auto initiate = [conn, text](auto handler) {
    auto ex = asio::get_associated_executor(handler);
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
  if (!connection_->serves_object(kDaemonObjectPath)) co_return fail("Interface not found");
  if (text.size() > MAX_EVENT_BYTES)
    co_return fail(fmt::format("Failed to send signal: the event has {} bytes, more than the {} an event may have",
                               text.size(), MAX_EVENT_BYTES));
  Result<void> sent = co_await send_event_signal(connection_, text);
  co_return sent;
}

}  // namespace maelo
