#include "runtime/command_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>

namespace maelo {

namespace asio = boost::asio;

namespace detail {
struct CommandQueueState {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<QueuedCommand>)>;
  CommandQueueState(asio::any_io_executor ex, std::size_t capacity) : channel(ex, capacity), capacity(capacity) {}
  Channel channel;
  const std::size_t capacity;
  // Commands queued and not yet taken, counted after they went in and before
  // they come out, so never fewer than the queue holds once no sender waits.
  std::atomic<std::ptrdiff_t> queued{0};
  // Senders waiting for room: their commands go in uncounted until they end.
  std::atomic<std::size_t> waiting{0};
};
}  // namespace detail

// The last sending end queues the end marker behind whatever is still waiting.
struct CommandSender::Token {
  std::shared_ptr<detail::CommandQueueState> state;
  ~Token() {
    auto st = state;
    if (!st || !st->channel.is_open()) return;
    st->channel.async_send(boost::system::error_code{}, std::nullopt, [st](boost::system::error_code) {});
  }
};

asio::awaitable<Result<void>> CommandSender::send(QueuedCommand command) const {
  std::optional<QueuedCommand> item(std::move(command));
  ++state_->waiting;
  auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::move(item),
                                                  asio::as_tuple(asio::use_awaitable));
  if (!ec) ++state_->queued;
  --state_->waiting;
  if (ec) co_return fail("channel closed");
  co_return Result<void>{};
}

bool CommandSender::try_send(const QueuedCommand& command) const {
  std::optional<QueuedCommand> item(command);
  if (!state_->channel.try_send(boost::system::error_code{}, std::move(item))) return false;
  ++state_->queued;
  return true;
}

bool CommandSender::has_room() const {
  detail::CommandQueueState& s = *state_;
  return s.waiting.load() == 0 && s.queued.load() < static_cast<std::ptrdiff_t>(s.capacity) && s.channel.is_open();
}

CommandReceiver::~CommandReceiver() {
  if (state_) state_->channel.close();
}

asio::awaitable<std::optional<QueuedCommand>> CommandReceiver::receive() {
  auto [ec, cmd] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !cmd) {
    state_->channel.close();
    co_return std::nullopt;
  }
  --state_->queued;
  co_return std::move(cmd);
}

std::pair<CommandSender, CommandReceiver> CommandQueue::create(asio::any_io_executor ex, std::size_t capacity) {
  auto state = std::make_shared<detail::CommandQueueState>(ex, capacity);
  CommandSender tx;
  tx.state_ = state;
  tx.token_ = std::make_shared<CommandSender::Token>();
  tx.token_->state = state;
  CommandReceiver rx;
  rx.state_ = state;
  return {std::move(tx), std::move(rx)};
}

}  // namespace maelo
