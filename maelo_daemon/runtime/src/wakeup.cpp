/*
 * Takes one notification from the channel and drops any error, so callers recheck their condition.
 */
#include "runtime/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace maelo {

boost::asio::awaitable<void> Wakeup::wait() {
  auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

}  // namespace maelo
