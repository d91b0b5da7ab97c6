#include "disk_watch.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

namespace station {

void DiskWatch::watch() {
  std::unique_lock hold(mutex_);
  while (!ended_) {
    changed_.wait_for(hold, std::chrono::milliseconds(250));
    if (ended_ || answered_ || !since_ || limit_s_ <= 0) continue;
    if (Clock::now() - *since_ < std::chrono::seconds(limit_s_)) continue;
    answered_ = true;
    Answer answer = std::move(answer_);
    hold.unlock();
    answer(maelo::fail(stalled_));
    hold.lock();
  }
}

void DiskWatch::finish(maelo::Result<std::string> result) {
  Answer answer;
  {
    std::lock_guard hold(mutex_);
    if (answered_) return;
    answered_ = true;
    answer = std::move(answer_);
  }
  answer(std::move(result));
}

void DiskWatch::end() {
  {
    std::lock_guard hold(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool DiskWatch::abandoned() {
  std::lock_guard hold(mutex_);
  return answered_;
}

std::string DiskWatch::with_stall(std::string message, std::string_view where) {
  Clock::duration longest;
  {
    std::lock_guard hold(mutex_);
    longest = longest_;
  }
  const auto held = std::chrono::duration_cast<std::chrono::seconds>(longest);
  if (held < std::chrono::seconds(5)) return message;
  return fmt::format("{} (after writing to {} stalled for {} seconds)", message, where, held.count());
}

void start_watched(std::string stalled, long limit_s, std::function<maelo::Result<std::string>(DiskWatch&)> body,
                   DiskWatch::Answer done) {
  // The thread owns the watch and the body; nothing of the caller's frame is read once it runs.
  auto disk = std::make_shared<DiskWatch>(std::move(done), std::move(stalled), limit_s);
  std::thread([disk, body = std::move(body)]() mutable {
    std::thread watcher([&disk] { disk->watch(); });
    auto result = body(*disk);
    // What the body holds (a running download's name) goes before the command is answered,
    // so a download started on the answer is never refused as still running.
    body = nullptr;
    disk->end();
    watcher.join();
    disk->finish(std::move(result));
  }).detach();
}

}  // namespace station
