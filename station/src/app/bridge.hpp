#pragma once
// The command bridge between the page and the core: the permission gate, the
// shell's own operations and the application's commands. GTK-free: the window
// hands it each message and delivers the answers.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "app/commands.hpp"

namespace maelo::app {

// Called exactly once per call, on the main thread for synchronous commands
// and shell operations, on a pool thread for asynchronous commands. Any
// number of asynchronous commands can wait at once: the pool's threads run
// their tasks between waits only.
using Reply = std::function<void(Result<std::string> json_or_error)>;

struct ShellHooks {
  std::function<void(int code)> exit;
  std::function<void()> relaunch;
  std::function<Result<void>(const std::string& uri)> open_uri;
};

class Bridge {
 public:
  Bridge(AppServices& services, boost::asio::thread_pool& pool, ShellHooks hooks)
      : services_(services), pool_(pool), hooks_(std::move(hooks)) {}

  // One message from the page: JSON text {"cmd": name, "args": {...}}.
  void call(std::string_view message, Reply reply);

 private:
  void call_plugin(const std::string& name, const CallArgs& args, Reply& reply);

  AppServices& services_;
  boost::asio::thread_pool& pool_;
  ShellHooks hooks_;
  std::atomic<unsigned> next_listener_id_{1};
};

// A text as a JSON string literal; invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

}  // namespace maelo::app
