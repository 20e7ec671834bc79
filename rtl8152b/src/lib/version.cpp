/*
 * Maps masked version-register values to ChipVersion and names each version. Any unlisted value
 * yields nullopt, which init reports as UnsupportedVersion.
 */
#include "rtl8152b/version.hpp"

namespace rtl8152b {

std::optional<ChipVersion> chip_version(std::uint16_t masked) {
  switch (masked) {
    case 0x4C00:
      return ChipVersion::Rtl8152V1;
    case 0x4C10:
      return ChipVersion::Rtl8152V2;
    // Two masked values map to each RTL8153 version.
    case 0x5C00:
    case 0x5C10:
      return ChipVersion::Rtl8153V1;
    case 0x5C20:
    case 0x5C30:
      return ChipVersion::Rtl8153V2;
    default:
      return std::nullopt;
  }
}

std::string_view to_debug(ChipVersion version) {
  switch (version) {
    case ChipVersion::Rtl8152V1:
      return "Rtl8152V1";
    case ChipVersion::Rtl8152V2:
      return "Rtl8152V2";
    case ChipVersion::Rtl8153V1:
      return "Rtl8153V1";
    case ChipVersion::Rtl8153V2:
      return "Rtl8153V2";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "Unknown";
}

bool is_rtl8153(ChipVersion version) {
  return version == ChipVersion::Rtl8153V1 || version == ChipVersion::Rtl8153V2;
}

}  // namespace rtl8152b
