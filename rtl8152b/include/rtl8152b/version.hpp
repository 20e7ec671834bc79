#pragma once
// The chip revisions the driver knows, from the upper half of the version register.
#include <cstdint>
#include <optional>
#include <string_view>

namespace rtl8152b {

enum class ChipVersion : std::uint8_t {
  Rtl8152V1 = 0,
  Rtl8152V2 = 1,
  Rtl8153V1 = 2,
  Rtl8153V2 = 3
};

inline constexpr std::uint16_t VERSION_MASK = 0x7CF0;

// The version of a masked register value; none for a revision the driver does not support.
std::optional<ChipVersion> chip_version(std::uint16_t masked);
// "Rtl8153V2"
std::string_view to_debug(ChipVersion version);
// RTL8153 generation (versions 2 and 3); only the PHY log line depends on it.
bool is_rtl8153(ChipVersion version);

}  // namespace rtl8152b
