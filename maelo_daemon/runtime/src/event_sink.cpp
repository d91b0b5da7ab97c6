#include "runtime/event_sink.hpp"

namespace maelo {

boost::asio::awaitable<Result<void>> DbusHandle::emit_event(std::string event_type, std::string payload) const {
  if (!sink_) co_return fail("no bus connection");
  auto sink = sink_;
  Result<void> sent = co_await sink->emit(std::move(event_type), std::move(payload));
  co_return sent;
}

}  // namespace maelo
