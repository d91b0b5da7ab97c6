/*
 * Looks up a command's named arguments in its JSON and converts them to C++ types, or returns an
 * error text naming the key and the command. The typed readers share one path: find() locates the
 * value, the reader checks its type, and invalid() words a mismatch. The stored JSON is not
 * changed by reading.
 */
#include "app/call_args.hpp"

#include <fmt/format.h>

#include "dbus_handler.hpp"

namespace maelo::app {
namespace {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Signed, unsigned and floating values all end up here.
    default: return "number";
  }
}

}  // namespace

std::string not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// The pointer leads into args_, so it is valid only while this object lives and is not moved from.
// Args that are not an object, such as a list, are reported as a missing key.
Result<const nlohmann::json*> CallArgs::find(std::string_view key) const {
  if (args_.is_object()) {
    if (auto it = args_.find(key); it != args_.end()) return &*it;
  }
  return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                          command_, key));
}

std::unexpected<Error> CallArgs::invalid(std::string_view key, std::string_view expected,
                                         const nlohmann::json& found) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                          describe(found), expected));
}

Result<std::string> CallArgs::string(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  // The first star opens the Result, the second follows the pointer to the JSON value.
  if (!(*v)->is_string()) return invalid(key, "a string", **v);
  return (*v)->get<std::string>();
}

// One wrong element refuses the whole list: ["a", 3] fails with "invalid type: number, expected a
// string inside the sequence". An empty array gives an empty vector.
Result<std::vector<std::string>> CallArgs::strings(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return invalid(key, "a sequence of strings", **v);
  std::vector<std::string> out;
  for (const auto& item : **v) {
    if (!item.is_string()) return invalid(key, "a string inside the sequence", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, std::string>> CallArgs::string_map(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_object()) return invalid(key, "a map of strings", **v);
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : (*v)->items()) {
    // A null value is refused too, not read as an empty string.
    if (!item.is_string()) return invalid(key, "a string value inside the map", item);
    out.emplace(k, item.get<std::string>());
  }
  return out;
}

std::unexpected<Error> CallArgs::missing_state(std::string_view field) const {
  return fail(station::missing_state_error(field, command_));
}

}  // namespace maelo::app
