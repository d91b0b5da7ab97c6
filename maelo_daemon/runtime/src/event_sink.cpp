#include "runtime/event_sink.hpp"

#include <fmt/format.h>

namespace maelo {

std::string event_text_tail(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  // Never start inside a character: skip its continuation bytes.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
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
