#include "runtime/command_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace maelo {

namespace asio = boost::asio;

namespace detail {
struct CommandQueueState {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<DaemonCommand>)>;
  CommandQueueState(asio::any_io_executor ex, std::size_t capacity) : channel(ex, capacity) {}
  Channel channel;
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

asio::awaitable<Result<void>> CommandSender::send(DaemonCommand command) const {
  std::optional<DaemonCommand> item(std::move(command));
  auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::move(item),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("channel closed");
  co_return Result<void>{};
}

bool CommandSender::try_send(const DaemonCommand& command) const {
  std::optional<DaemonCommand> item(command);
  return state_->channel.try_send(boost::system::error_code{}, std::move(item));
}

CommandReceiver::~CommandReceiver() {
  if (state_) state_->channel.close();
}

asio::awaitable<std::optional<DaemonCommand>> CommandReceiver::receive() {
  auto [ec, cmd] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !cmd) {
    state_->channel.close();
    co_return std::nullopt;
  }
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
