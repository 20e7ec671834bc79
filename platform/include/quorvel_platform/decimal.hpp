#pragma once
// Whole numbers typed by people: command-line values, prompt answers and environment settings.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel_platform {

// An unsigned decimal number with at most one leading '+', leading zeros allowed; none for
// anything else (signs, spaces, units, other bases) or a value beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace quorvel_platform
