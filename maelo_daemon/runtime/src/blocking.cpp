/*
 * Hands out one pool of eight threads, built on first use.
 */
#include "runtime/blocking.hpp"

namespace maelo {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(8);
  return pool;
}

}  // namespace maelo
