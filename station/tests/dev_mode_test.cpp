#include <gtest/gtest.h>

#include "dev_mode.hpp"

namespace {

TEST(DevMode, ValueRule) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false},  {"", false},         {"1", true},          {"on", true},
      {"yes", true},          {"true", true},      {"  TRUE\n", true},   {"\tOn ", true},
      {" 1 ", true},          {"YeS", true},       {"y", false},         {"2", false},
      {"of", false},          {"off", false},      {"true!", false},     {"t rue", false},
      {"\xC2\xA0yes\xE3\x80\x80", true},  // no-break space and ideographic space are white space
      {"\xE2\x80\x8Byes", false},         // zero-width space is not
      {"\xC4\xB0", false},                // only ASCII letters are lowered
      {"tru\xFF", false},                 // not UTF-8: off
  };
  for (const auto& c : cases)
    EXPECT_EQ(station::dev_mode_from_value(c.value), c.on) << (c.value ? std::string(*c.value) : "<unset>");
}

}  // namespace
