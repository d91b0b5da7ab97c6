#include "http_transfers.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async_task.hpp"

namespace station::transfers {
namespace {

class Loop {
 public:
  Loop() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) std::abort();
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }

  void add(CURL* easy, std::function<void(CURLcode)> done) {
    {
      std::lock_guard hold(mutex_);
      incoming_.emplace_back(easy, std::move(done));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  static void finish(std::function<void(CURLcode)>& done, CURLcode rc) {
    try {
      done(rc);
    } catch (...) {
      // A caller's failure must not end the thread every transfer runs on.
    }
  }

  void run() {
    for (;;) {
      std::vector<std::pair<CURL*, std::function<void(CURLcode)>>> added;
      {
        std::lock_guard hold(mutex_);
        added.swap(incoming_);
      }
      for (auto& [easy, done] : added) {
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          finish(done, CURLE_FAILED_INIT);
          continue;
        }
        running_.emplace(easy, std::move(done));
      }
      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode rc = message->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = running_.find(easy);
        if (it == running_.end()) continue;
        auto done = std::move(it->second);
        running_.erase(it);
        finish(done, rc);
      }
      // At most a second between rounds, as libcurl's own blocking transfer
      // does: a transfer's progress callback (its idle check) runs each round.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<CURL*, std::function<void(CURLcode)>>> incoming_;
  std::unordered_map<CURL*, std::function<void(CURLcode)>> running_;  // the loop's own thread only
};

Loop& loop() {
  static Loop* instance = new Loop();  // never destroyed: its thread may still run at exit
  return *instance;
}

}  // namespace

void start(CURL* easy, std::function<void(CURLcode)> done) { loop().add(easy, std::move(done)); }

boost::asio::awaitable<CURLcode> perform(CURL* easy) {
  co_return co_await await_completion<CURLcode>([easy](std::function<void(CURLcode)> done) { start(easy, std::move(done)); });
}

}  // namespace station::transfers
