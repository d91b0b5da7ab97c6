#pragma once
// The application's own UI commands: one table, one place. Each body
// reads its arguments in table order from CallArgs and answers JSON text or
// an error text.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/call_args.hpp"
#include "flash_client/result.hpp"

namespace maelo::app {

struct CoreState;  // managed state of the station core, see core_binding.hpp
class SignInPage;  // the page a sign-in's browser is opened on, see sign_in_page.hpp

// What command bodies and the window share for the life of the process.
struct AppServices {
  bool dev_mode = false;
  // Sends an application event (name, compact JSON payload) to the page. Any thread.
  std::function<void(std::string event, std::string payload_json)> emit;
  std::shared_ptr<CoreState> core;
  // Removed whenever the sign-in it serves ends; none in tests without a window.
  std::shared_ptr<SignInPage> sign_in_page;
};

enum class CommandKind { sync, async };

// A synchronous command answers on the main thread with `body`; an
// asynchronous one runs `task` as a coroutine that holds no thread while it
// waits (for the daemon, the network or the configuration's lock).
struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::function<Result<std::string>(const CallArgs&, AppServices&)> body;
  std::function<boost::asio::awaitable<Result<std::string>>(CallArgs, AppServices&)> task;
};

std::span<const CommandSpec> own_commands();
const CommandSpec* find_own_command(std::string_view name);

}  // namespace maelo::app
