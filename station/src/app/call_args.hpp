#pragma once
// Reading one UI call's named arguments with the bridge's own error texts.
// Keys are the UI's camelCase names; a command reads them in its table order
// and the first failure is the answer.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flash_client/result.hpp"

namespace maelo::app {

class CallArgs {
 public:
  CallArgs(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }

  Result<std::string> string(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  Result<std::map<std::string, std::string>> string_map(std::string_view key) const;

  // The answer when managed state the command takes is not registered.
  std::unexpected<Error> missing_state(std::string_view field) const;

 private:
  Result<const nlohmann::json*> find(std::string_view key) const;
  std::unexpected<Error> invalid(std::string_view key, std::string_view expected, const nlohmann::json& found) const;

  std::string command_;
  nlohmann::json args_;
};

// Texts the bridge answers with on its own.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command);

}  // namespace maelo::app
