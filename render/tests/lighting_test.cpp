#include "render/lights/lighting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qm_render::lighting {
namespace {

TEST(ParseClockTime, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> minutes;
  };
  const Case cases[] = {
      {"7:05", 425},     {"07:05", 425},    {"0:00", 0},         {"00:00", 0},
      {"23:59", 1439},   {"12:30", 750},    {"24:00", std::nullopt},
      {"7:5", std::nullopt},   {"07:60", std::nullopt},  {"+7:05", std::nullopt},
      {"007:05", std::nullopt}, {"7:05:00", std::nullopt}, {"", std::nullopt},
      {" 7:05", std::nullopt},  {"7:05 ", std::nullopt},   {"7.05", std::nullopt},
      {"7:005", std::nullopt},  {"-1:00", std::nullopt},   {"a7:05", std::nullopt},
      {"7:0a", std::nullopt},   {":05", std::nullopt},     {"99:99", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_clock_time(c.text), c.minutes) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace qm_render::lighting
