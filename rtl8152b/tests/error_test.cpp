/*
 * Checks how each RtlError alternative renders. to_string and fmt formatting must give the same
 * user text, to_debug gives a diagnostic form, and source yields an underlying USB error only for
 * Usb. It also checks chip_version's mapping from masked version values to the four ChipVersion
 * values, and which of them is_rtl8153 reports.
 */
#include "rtl8152b/error.hpp"

#include <gtest/gtest.h>

#include "rtl8152b/version.hpp"

namespace rtl8152b {
namespace {

TEST(RtlError, TextsAndDiagnosticForms) {
  struct Case {
    RtlError error;
    std::string text;
    std::string debug;
  };
  // UnsupportedVersion shows its value as four hex digits in the text and in decimal in the debug
  // form: 0x6010 is 24592 and 0x0010 is 16.
  const Case cases[] = {
      {Usb{usb_transport::Timeout{}}, "USB error: timeout", "Usb(Timeout)"},
      {Usb{usb_transport::PartialWrite{50, 68}}, "USB error: partial write: 50 of 68 bytes",
       "Usb(PartialWrite { written: 50, expected: 68 })"},
      {UnsupportedVersion{0x6010}, "chip version not supported: 0x6010",
       "UnsupportedVersion(24592)"},
      {UnsupportedVersion{0x0010}, "chip version not supported: 0x0010", "UnsupportedVersion(16)"},
      {PhyInitFailed{"software reset timeout"}, "PHY initialization failed: software reset timeout",
       "PhyInitFailed(\"software reset timeout\")"},
      {NoLink{}, "link not established", "NoLink"},
      {RegisterError{}, "register access failed", "RegisterError"},
      {FrameTooLarge{1514, 1000}, "received frame (1514 bytes) does not fit in buffer (1000 bytes)",
       "FrameTooLarge { frame_len: 1514, buffer_len: 1000 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    // fmt::format must give exactly what to_string gives.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(to_debug(c.error), c.debug);
  }
}

TEST(RtlError, OnlyUsbNamesACause) {
  const auto cause = source(Usb{usb_transport::Disconnected{}});
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(std::holds_alternative<usb_transport::Disconnected>(*cause));
  EXPECT_FALSE(source(NoLink{}).has_value());
  EXPECT_FALSE(source(FrameTooLarge{1, 0}).has_value());
}

TEST(ChipVersion, MaskedValuesMapToTheFourRevisions) {
  struct Case {
    std::uint16_t masked;
    std::optional<ChipVersion> version;
    bool rtl8153;
  };
  // RTL8153 accepts four masked values in two pairs; RTL8152 accepts only 0x4C00 and 0x4C10.
  // 0x4C20, 0x6010 and zero map to no version.
  const Case cases[] = {
      {0x4C00, ChipVersion::Rtl8152V1, false}, {0x4C10, ChipVersion::Rtl8152V2, false},
      {0x5C00, ChipVersion::Rtl8153V1, true},  {0x5C10, ChipVersion::Rtl8153V1, true},
      {0x5C20, ChipVersion::Rtl8153V2, true},  {0x5C30, ChipVersion::Rtl8153V2, true},
      {0x6010, std::nullopt, false},           {0x4C20, std::nullopt, false},
      {0x0000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // std::hex makes a failure print the masked value in hex.
    EXPECT_EQ(chip_version(c.masked), c.version) << std::hex << c.masked;
    if (c.version) {
      EXPECT_EQ(is_rtl8153(*c.version), c.rtl8153);
    }
  }
  EXPECT_EQ(to_debug(ChipVersion::Rtl8152V1), "Rtl8152V1");
  EXPECT_EQ(to_debug(ChipVersion::Rtl8153V2), "Rtl8153V2");
}

}  // namespace
}  // namespace rtl8152b
