#pragma once
// The daemon's handle for emitting events. Copies share one sink; every worker
// gets a copy. The bus implementation writes the DaemonEvent record and sends
// the Event signal; tests plug in a recording sink.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "flash_client/json_record.hpp"
#include "flash_client/records.hpp"
#include "flash_client/result.hpp"

namespace maelo {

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
