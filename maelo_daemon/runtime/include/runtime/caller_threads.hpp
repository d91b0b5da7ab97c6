#pragma once
// Work on a file that a caller names (opening it through a helper with the
// caller's rights, reading it) runs on threads of its own, never on the
// blocking pool: a file system of the caller's can hold such a call for as
// long as it likes (a FUSE mount open to other users that never answers), and
// it must then hold that caller's job alone, not the pool the command loop,
// the USB monitor and the NVMe scan share.
//
// Each caller (by user id) has CALLER_PLACES places for such work. A place is
// taken before the work starts and given back only when the work has
// returned, whatever became of the job that started it meanwhile (stopped,
// ended): a caller whose files never answer runs out of places of its own, is
// refused from then on, and holds nothing of anyone else's.
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "flash_client/files.hpp"
#include "flash_client/result.hpp"
#include "runtime/stop_channel.hpp"
#include "runtime/wakeup.hpp"

namespace maelo {

inline constexpr std::size_t CALLER_PLACES = 4;

// One of a caller's places; copies share it, and the last one dropped gives it back.
class CallerPlace {
 public:
  // A place of `uid`'s, or the refusal when all of them are taken.
  static Result<CallerPlace> take(uid_t uid);
  // The places `uid` holds now.
  static std::size_t taken(uid_t uid);
  uid_t uid() const;

 private:
  struct Held;
  explicit CallerPlace(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

namespace detail {

// Starts `body` on a detached thread of its own.
template <class Body>
void start_caller_thread(Body body) {
  std::thread(std::move(body)).detach();
}

}  // namespace detail

// Closes the descriptors of a caller's file it was shown, when it ends, on a
// thread of the caller's that holds the place: closing a file of a caller's
// file system waits for it too (FUSE flushes on every close). The
// descriptors must outlive it.
class ClosedForCaller {
 public:
  explicit ClosedForCaller(CallerPlace place) : place_(std::move(place)) {}
  ClosedForCaller(const ClosedForCaller&) = delete;
  ClosedForCaller& operator=(const ClosedForCaller&) = delete;
  void add(UniqueFd& fd) { fds_.push_back(&fd); }
  ~ClosedForCaller();

 private:
  CallerPlace place_;
  std::vector<UniqueFd*> fds_;
};

// Why the wait for a caller's work ended without its result: the stop value
// turned true, or `give_up` said why it gave up on the work.
struct CallerWorkAbandoned {
  bool stopped = false;
  std::string why;  // given up: the reason, for the job's error
};

// Runs `work` on a thread of its own that holds `place` until `work` returns,
// and waits for its result, the stop value turning true, or `give_up`
// (asked every second while it waits) giving a reason. In the last two cases
// the job goes on without the work: `work` must own everything it uses
// (captures by value), its thread runs on until it returns, and its result is
// then dropped there, its descriptors closed.
//
// The arguments are taken by reference (they outlive the co_await of the
// call) and copied, `work` moved, before the first wait: a by-value argument
// of a coroutine built from a temporary is destroyed twice by g++ 12.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<std::decay_t<F>&>, CallerWorkAbandoned>> run_for_caller(
    const CallerPlace& place_held, StopReceiver& stop, F&& work_given,
    const std::function<std::optional<std::string>()>& give_up_given = {}) {
  namespace asio = boost::asio;
  using namespace boost::asio::experimental::awaitable_operators;
  using R = std::invoke_result_t<std::decay_t<F>&>;
  CallerPlace place = place_held;
  std::decay_t<F> work(std::forward<F>(work_given));
  const std::function<std::optional<std::string>()> give_up = give_up_given;
  struct Shared : ThreadDone {
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  Wakeup wakeup(co_await asio::this_coro::executor);
  ThreadDoneWaiter registered(*shared, wakeup);
  detail::start_caller_thread([shared, place = std::move(place), work = std::move(work)]() mutable {
    std::exception_ptr failure;
    try {
      auto out = work();
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(out));
    } catch (...) {
      failure = std::current_exception();
    }
    shared->finish(failure);
    // An abandoned result, and what the work owned, are dropped here, before
    // the place is given back.
    shared.reset();
    { [[maybe_unused]] auto done_with = std::move(work); }
    { [[maybe_unused]] auto given_back = std::move(place); }
  });

  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool stop_open = true;
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      if (shared->done) {
        if (shared->error) std::rethrow_exception(shared->error);
        R out = std::move(*shared->result);
        shared->result.reset();
        lock.unlock();
        co_return out;
      }
    }
    if (stop.value()) co_return std::unexpected(CallerWorkAbandoned{true, {}});
    if (give_up)
      if (auto why = give_up()) co_return std::unexpected(CallerWorkAbandoned{false, std::move(*why)});
    auto tick = [&]() -> asio::awaitable<void> {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    if (stop_open) {
      auto woke = co_await (wakeup.wait() || stop.changed() || tick());
      if (woke.index() == 1) stop_open = std::get<1>(woke);
    } else {
      co_await (wakeup.wait() || tick());
    }
  }
}

}  // namespace maelo
