#pragma once
// The one owner of compiled PCRE2 patterns. Every pattern of the daemon is a
// fixed text of its own, so one that does not compile is a build fault and
// aborts at first use.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace maelo::platform {

struct RegexOptions {
  // Match as UTF-8 (subjects are then taken as valid UTF-8 without a check).
  bool utf = false;
  // Only a line feed ends a line, whatever the library was built with.
  bool newline_lf = false;
  // Compile to machine code where the library can (same results either way).
  bool jit = false;
  // The library's limits on match steps and backtracking depth; unset keeps its defaults.
  std::optional<std::uint32_t> match_limit;
  std::optional<std::uint32_t> depth_limit;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&&) = delete;
  Regex(const Regex&) = delete;
  ~Regex();

  // True when the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;
  // The groups of the first match (group 1 first; an unset group is empty),
  // or nullopt without a match.
  std::optional<std::vector<std::string_view>> captures(std::string_view subject) const;

 private:
  int match(std::string_view subject, void* match_data) const;
  void* code_ = nullptr;
  void* context_ = nullptr;
  bool utf_ = false;
};

}  // namespace maelo::platform
