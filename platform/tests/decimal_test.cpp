/*
 * Checks parse_unsigned against one table. Plain decimal digits with at most one leading plus and
 * any number of leading zeros are accepted up to UINT64_MAX. Larger values, minus signs, spaces,
 * suffixes, hex, exponents, empty input and an embedded NUL all give nullopt.
 */
#include "quorvel_platform/decimal.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using quorvel_platform::parse_unsigned;

TEST(ParseUnsigned, PlainDecimalUpTo64Bits) {
  struct Row {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The NUL row is built with an explicit length of 3, so the view also holds the "2" after the
  // NUL; stopping at the NUL would wrongly give 1.
  const Row rows[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"+0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"-7", std::nullopt},
      {"-0", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7ms", std::nullopt},
      {"0x1f", std::nullopt},
      {"1e3", std::nullopt},
      {std::string_view("1\0"
                        "2",
                        3),
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_unsigned(row.text), row.want);
  }
}

}  // namespace
