/*
 * Sender and receivers share one StopState, guarded by its mutex. Each send raises the version,
 * and a receiver finds news by comparing it with the version it saw last, so several sends between
 * two looks count as one change. Every receiver sleeps on a Wakeup of its own, which the state
 * holds weakly and so can tell which receivers are gone.
 */
#include "runtime/stop_channel.hpp"

#include <algorithm>

namespace maelo {

namespace detail {
struct StopState {
  mutable std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<Wakeup>> receivers;

  void notify_all_locked() {
    std::erase_if(receivers, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
    for (auto& w : receivers)
      if (auto r = w.lock()) r->notify();
  }
};
}  // namespace detail

StopReceiver::StopReceiver(std::shared_ptr<detail::StopState> state, boost::asio::any_io_executor ex)
    : state_(std::move(state)), wakeup_(std::make_shared<Wakeup>(ex)) {
  std::lock_guard lock(state_->mutex);
  // A new receiver starts at the current version, so changed() does not report earlier sends.
  seen_version_ = state_->version;
  state_->receivers.push_back(wakeup_);
}

StopReceiver::StopReceiver(const StopReceiver& other)
    : StopReceiver(other.state_, other.wakeup_ ? other.wakeup_->executor() : boost::asio::any_io_executor{}) {
  std::lock_guard lock(state_->mutex);
  // A change the source has not seen yet stays pending for the copy too.
  seen_version_ = other.seen_version_;
}

StopReceiver::StopReceiver(StopReceiver&& other) noexcept
    : state_(std::move(other.state_)), wakeup_(std::move(other.wakeup_)), seen_version_(other.seen_version_) {}

StopReceiver::~StopReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Must go before the sweep: only then has this receiver's own entry expired, and send can find
  // that nobody is left.
  wakeup_.reset();
  std::erase_if(state_->receivers, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
}

bool StopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

boost::asio::awaitable<bool> StopReceiver::changed() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // Checked before closed, so a value sent just before the close is still reported once.
      if (state_->version != seen_version_) {
        seen_version_ = state_->version;
        co_return true;
      }
      if (state_->closed) co_return false;
    }
    // Waits without the mutex, which send needs. A notify that lands between the unlock and the
    // wait is kept by the Wakeup.
    co_await wakeup_->wait();
  }
}

boost::asio::awaitable<bool> StopReceiver::stop_requested() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // Version and value are read under one lock, so changed() below waits only for later sends.
      seen_version_ = state_->version;
      if (state_->value) co_return true;
      if (state_->closed) co_return false;
    }
    if (!co_await changed()) {
      std::lock_guard lock(state_->mutex);
      co_return state_->value;
    }
  }
}

StopSender::StopSender(StopSender&& other) noexcept : state_(std::move(other.state_)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // Closes the channel held so far, or its receivers would wait on without a sender.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() { close(); }

bool StopSender::send(bool value) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->receivers, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
  if (state_->receivers.empty()) return false;
  state_->value = value;
  ++state_->version;
  state_->notify_all_locked();
  return true;
}

void StopSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->notify_all_locked();
  }
  // Makes a second close do nothing and a later send return false.
  state_.reset();
}

std::pair<StopSender, StopReceiver> make_stop_channel(boost::asio::any_io_executor ex) {
  auto state = std::make_shared<detail::StopState>();
  StopReceiver rx(state, ex);
  return {StopSender(state), std::move(rx)};
}

}  // namespace maelo
