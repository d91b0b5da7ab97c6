#pragma once
// The watch over a download's file calls, and the thread a watched download runs on.
// A disk that stops answering (a frozen or failing file system) holds the call that met it
// for as long as it likes, and nothing can end that call; the watch answers the command once
// a call has been held for the limit, and the download's thread cleans up whenever the call
// returns.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "flash_client/result.hpp"

namespace station {

class DiskWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::function<void(maelo::Result<std::string>)>;

  // `stalled` answers the command when one call has been held for `limit_s` seconds; 0 waits
  // for ever.
  DiskWatch(Answer answer, std::string stalled, long limit_s)
      : answer_(std::move(answer)), stalled_(std::move(stalled)), limit_s_(limit_s) {}

  // One file call, watched while it runs.
  template <class F>
  auto run(F&& f) {
    {
      std::lock_guard hold(mutex_);
      since_ = Clock::now();
    }
    auto result = f();
    std::lock_guard hold(mutex_);
    longest_ = std::max(longest_, Clock::now() - *since_);
    since_.reset();
    return result;
  }

  // Runs on a thread of its own until `end`.
  void watch();
  // The download's own answer; dropped when the watch has answered already.
  void finish(maelo::Result<std::string> result);
  void end();

  // True once the watch has answered: the download is to stop at the next chance.
  bool abandoned();

  // A network failure that came after the disk had held the download up for long: the disk's
  // stall is the likelier cause (a peer gave up on a reader that stopped reading), so the text
  // names `where` beside the network's own words.
  std::string with_stall(std::string message, std::string_view where);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  std::string stalled_;
  long limit_s_;
  std::optional<Clock::time_point> since_;
  Clock::duration longest_{};
  bool answered_ = false;
  bool ended_ = false;
};

// Runs `body` on a thread of its own, its file calls watched through the DiskWatch it is
// handed; `done` gets the body's result, or `stalled` once one call has been held for
// `limit_s` seconds. After a stall the body runs on, answered for, until its call returns:
// everything it uses must be its own.
void start_watched(std::string stalled, long limit_s, std::function<maelo::Result<std::string>(DiskWatch&)> body,
                   DiskWatch::Answer done);

}  // namespace station
