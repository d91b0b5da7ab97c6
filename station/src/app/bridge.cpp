/*
 * Turns a JSON message from the page into a command and hands its outcome to the reply callback.
 * Names with the plugin prefix pass a permission check and are handled here; other names are
 * looked up in the command table and run in place or as a coroutine on the pool. Malformed
 * messages, unknown names and refused permissions are answered as errors.
 */
#include "app/bridge.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "app_config.hpp"

namespace maelo::app {

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Bridge::call(std::string_view message, Reply reply) {
  // With exceptions turned off, bad JSON yields a discarded value, which has to be tested before
  // the value is used as an object.
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply(fail("invalid bridge message: expected {\"cmd\": name, \"args\": object}"));
    return;
  }
  std::string name = parsed["cmd"].get<std::string>();
  // Absent args become an empty object, so a command without inputs works and one with inputs
  // reports its first missing key.
  nlohmann::json args = parsed.contains("args") ? std::move(parsed["args"]) : nlohmann::json::object();
  CallArgs call_args(name, std::move(args));

  if (name.starts_with("plugin:")) {
    call_plugin(name, call_args, reply);
    return;
  }
  const CommandSpec* spec = find_own_command(name);
  if (!spec) {
    reply(fail(not_found_text(name)));
    return;
  }
  if (spec->kind == CommandKind::sync) {
    reply(spec->body(call_args, services_));
    return;
  }
  // Never cancelled: the task runs to its end even if the page has gone. It
  // takes a pool thread only while it computes, never while it waits.
  boost::asio::co_spawn(pool_, spec->task(std::move(call_args), services_),
                        [name, reply = std::move(reply)](std::exception_ptr error, Result<std::string> answer) {
                          // An exception that escapes the task arrives here as error; answer then
                          // holds no usable result, so the page gets a general text.
                          if (error) return reply(fail(name + " failed unexpectedly"));
                          reply(std::move(answer));
                        });
}

void Bridge::call_plugin(const std::string& name, const CallArgs& args, Reply& reply) {
  // The permission check precedes the branches below, so a name they handle is still refused
  // unless it is granted.
  if (!plugin_command_granted(name)) {
    reply(fail(not_allowed_text(name)));
    return;
  }
  if (name == "plugin:app|version") return reply(json_string(running_version()));
  if (name == "plugin:app|name") return reply(json_string(PRODUCT_NAME));
  if (name == "plugin:app|identifier") return reply(json_string(IDENTIFIER));
  if (name == "plugin:event|listen") {
    // Every event reaches the page; the page's own bundle routes it to its
    // listeners. The id lets it pair a later unlisten.
    auto event = args.string("event");
    if (!event) return reply(std::unexpected(event.error()));
    // The id is taken before the increment: the first listen answers 1, the next 2.
    return reply(std::to_string(next_listener_id_++));
  }
  if (name == "plugin:event|unlisten") return reply(std::string("null"));
  if (name == "plugin:process|restart") {
    // The answer is handed over before the hook runs, because the hook may end the process.
    reply(std::string("null"));
    hooks_.relaunch();
    return;
  }
  if (name == "plugin:process|exit") {
    reply(std::string("null"));
    hooks_.exit(0);
    return;
  }
  if (name == "plugin:shell|open") {
    auto uri = args.string("path");
    if (!uri) return reply(std::unexpected(uri.error()));
    auto opened = hooks_.open_uri(*uri);
    if (!opened) return reply(std::unexpected(opened.error()));
    return reply(std::string("null"));
  }
  reply(fail(name + " is not available in this build"));
}

}  // namespace maelo::app
