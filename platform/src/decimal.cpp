/*
 * Reads unsigned decimal text digit by digit, refusing anything beyond 64 bits.
 */
#include "quorvel_platform/decimal.hpp"

#include <limits>

namespace quorvel_platform {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // A lone "+" is left empty and refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses when value*10+digit would pass 2^64-1: 1844674407370955161 then 6 overflows, then 5
    // gives the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quorvel_platform
