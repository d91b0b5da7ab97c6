#pragma once
// The stop channel of a job: holds one boolean (false when created), keeps only
// its latest value, tells every receiver of each change, and is closed when
// the sending end is dropped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/wakeup.hpp"

namespace maelo {

namespace detail {
struct StopState;
}

class StopReceiver {
 public:
  StopReceiver(const StopReceiver&);
  StopReceiver& operator=(const StopReceiver&) = delete;
  StopReceiver(StopReceiver&&) noexcept;
  ~StopReceiver();

  // The latest value.
  bool value() const;
  // True once the sending end is gone.
  bool closed() const;
  // Waits until the value changes after the last one this receiver saw
  // (returns true) or the channel is closed (returns false).
  boost::asio::awaitable<bool> changed();
  // Waits until the value is true (returns true) or the channel closes first (returns false).
  boost::asio::awaitable<bool> stop_requested();

 private:
  friend class StopSender;
  friend std::pair<class StopSender, StopReceiver> make_stop_channel(boost::asio::any_io_executor);
  StopReceiver(std::shared_ptr<detail::StopState> state, boost::asio::any_io_executor ex);
  std::shared_ptr<detail::StopState> state_;
  std::shared_ptr<Wakeup> wakeup_;
  std::uint64_t seen_version_ = 0;
};

class StopSender {
 public:
  StopSender(StopSender&&) noexcept;
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  ~StopSender();

  // Stores the value and tells every receiver, if any receiver exists.
  // Returns false when no receiver exists (nothing is stored).
  bool send(bool value);
  // Drops the sending end now: the channel is closed.
  void close();

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_channel(boost::asio::any_io_executor);
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

std::pair<StopSender, StopReceiver> make_stop_channel(boost::asio::any_io_executor ex);

}  // namespace maelo
