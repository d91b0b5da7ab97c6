#pragma once
// The event sink of the running daemon: every event goes out as the Event
// signal of the served object.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "flash_client/bus.hpp"
#include "flash_client/result.hpp"
#include "runtime/event_sink.hpp"

namespace maelo {

class BusEventSink : public EventSink {
 public:
  explicit BusEventSink(std::shared_ptr<bus::Connection> connection) : connection_(std::move(connection)) {}
  boost::asio::awaitable<Result<void>> emit(std::string event_type, std::string payload) override;

 private:
  std::shared_ptr<bus::Connection> connection_;
};

}  // namespace maelo
