/*
 * Cuts event text down to its tail and passes events to the bus sink, failing when there is none.
 */
#include "runtime/event_sink.hpp"

#include <fmt/format.h>

#include "flash_client/text.hpp"

namespace maelo {

std::string event_text_tail(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Never start inside a character.
  const std::size_t start = text::utf8_boundary(text, text.size() - limit, text::Toward::end);
  // Ten ASCII bytes with limit 4 give start 6; this notice comes on top of the limit.
  std::string out = fmt::format("[... {} bytes cut ...]\n", start);
  out.append(text, start, std::string::npos);
  return out;
}

boost::asio::awaitable<Result<void>> DbusHandle::emit_event(std::string event_type, std::string payload) const {
  if (!sink_) co_return fail("no bus connection");
  auto sink = sink_;
  Result<void> sent = co_await sink->emit(std::move(event_type), std::move(payload));
  co_return sent;
}

}  // namespace maelo
