#pragma once
// The adapter's Ethernet address, shared by both chip drivers and the link frame's carrier.
#include <array>
#include <cstdint>

namespace quorvel_platform {

using MacAddress = std::array<std::uint8_t, 6>;

}  // namespace quorvel_platform
