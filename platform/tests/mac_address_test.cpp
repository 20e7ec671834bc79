/*
 * Checks that format_mac writes each of six bytes as two lower-case hex digits, colon-separated,
 * keeping leading zeros.
 */
#include "quorvel_platform/mac_address.hpp"

#include <gtest/gtest.h>

namespace {

using quorvel_platform::format_mac;

TEST(MacAddress, FormatsAsLowerCaseHexWithLeadingZeros) {
  EXPECT_EQ(format_mac({0x02, 0x00, 0x00, 0x00, 0x00, 0x01}), "02:00:00:00:00:01");
  EXPECT_EQ(format_mac({0xAB, 0xCD, 0xEF, 0x10, 0x0A, 0xFF}), "ab:cd:ef:10:0a:ff");
  EXPECT_EQ(format_mac({0xAB, 0xCD, 0xEF, 0x0A, 0xB0, 0xFF}), "ab:cd:ef:0a:b0:ff");
}

}  // namespace
