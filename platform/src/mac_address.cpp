/*
 * Formats six bytes as zero-padded lowercase hex pairs joined by colons.
 */
#include "quorvel_platform/mac_address.hpp"

#include <fmt/format.h>

namespace quorvel_platform {

std::string format_mac(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

}  // namespace quorvel_platform
