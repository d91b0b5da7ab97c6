#pragma once
// The daemon's handle for emitting events. Copies share one sink; every worker
// gets a copy. The bus implementation writes the DaemonEvent record and sends
// the Event signal; tests plug in a recording sink.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "flash_client/json_record.hpp"
#include "flash_client/records.hpp"
#include "flash_client/result.hpp"

namespace maelo {

// The bus drops a connection that sends a message larger than it allows
// (32 MiB on a stock system bus), and with it the daemon's name: an event
// text above this is never sent.
inline constexpr std::size_t MAX_EVENT_BYTES = 16 * 1024 * 1024;

// Captured output that goes into an event is kept to its last part. Escaped
// twice on its way (once in the payload, once in the event), a text of this
// size stays well under MAX_EVENT_BYTES.
inline constexpr std::size_t EVENT_TEXT_LIMIT = 1024 * 1024;

// `text` when it holds at most `limit` bytes; otherwise its last `limit` bytes
// or fewer (starting on a character), after a line that says how many bytes
// were cut: "[... N bytes cut ...]".
std::string event_text_tail(std::string text, std::size_t limit = EVENT_TEXT_LIMIT);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event (payload: the JSON text of its payload record, "{}" when empty)
  // and completes once it has been handed to the bus, or failed.
  virtual boost::asio::awaitable<Result<void>> emit(std::string event_type, std::string payload) = 0;
};

class DbusHandle {
 public:
  DbusHandle() = default;
  explicit DbusHandle(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // Sends an event whose payload text is already written.
  boost::asio::awaitable<Result<void>> emit_event(std::string event_type, std::string payload) const;

  // Writes `record` as JSON and sends it as an event of `type`. The texts are
  // made here, before the returned operation runs, so nothing it uses can
  // dangle (and no temporary sits inside a co_await operand).
  template <class Record>
  boost::asio::awaitable<Result<void>> emit(std::string_view type, const Record& record) const {
    return emit_event(std::string(type), to_json(record));
  }

  // Sends `error` as an "error_event".
  boost::asio::awaitable<Result<void>> emit_error(const ErrorResponse& error) const {
    return emit(event_type::error_event, error);
  }

 private:
  std::shared_ptr<EventSink> sink_;
};

}  // namespace maelo
