#pragma once
// The adapter's Ethernet address, shared by both chip drivers and the link frame's carrier.
#include <array>
#include <cstdint>
#include <string>

namespace quorvel_platform {

using MacAddress = std::array<std::uint8_t, 6>;

// "02:00:00:00:00:01"
std::string format_mac(const MacAddress& mac);

}  // namespace quorvel_platform
