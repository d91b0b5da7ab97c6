#pragma once
// The daemon's handle for emitting events. Copies share one sink; every worker
// gets a copy. The bus implementation writes the DaemonEvent record and sends
// the Event signal; tests plug in a recording sink.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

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

  boost::asio::awaitable<Result<void>> emit_event(std::string event_type, std::string payload) const {
    if (!sink_) co_return fail("no bus connection");
    auto sink = sink_;
    Result<void> sent = co_await sink->emit(std::move(event_type), std::move(payload));
    co_return sent;
  }

 private:
  std::shared_ptr<EventSink> sink_;
};

}  // namespace maelo
