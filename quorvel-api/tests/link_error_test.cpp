// The engine's error and the link state: texts, diagnostic forms, sources.
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel_api/error.hpp"
#include "quorvel_api/link_state.hpp"

namespace quorvel_api {
namespace {

// Each row gives one ApiError variant, its display text, its debug form, and whether is_usb_class
// counts it. In these rows only the USB and the two chip variants count, including a chip error
// that itself wraps a USB error.
TEST(ApiError, TextsDiagnosticFormsAndClass) {
  struct Row {
    ApiError error;
    const char* text;
    const char* debug;
    bool usb_class;
  };
  const Row rows[] = {
      {Usb{usb_transport::Timeout{}}, "USB error: timeout", "Usb(Timeout)", true},
      {RtlChip{rtl8152b::NoLink{}}, "RTL8152B chip error: link not established", "RtlChip(NoLink)",
       true},
      {AxChip{ax88772c::Usb{usb_transport::Disconnected{}}},
       "AX88772C chip error: USB error: device disconnected", "AxChip(Usb(Disconnected))", true},
      {Transport{quorvel_transport::PersistError{"too many pending entries: 33"}},
       "transport error: persist error: too many pending entries: 33",
       "Transport(PersistError(\"too many pending entries: 33\"))", false},
      {NotConnected{}, "not connected", "NotConnected", false},
      {BufferFull{}, "send failed: buffer full", "BufferFull", false},
      {Timeout{}, "timeout", "Timeout", false},
      {InvalidMessage{"bad \"end\"\n"}, "invalid message: bad \"end\"\n",
       "InvalidMessage(\"bad \\\"end\\\"\\n\")", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(to_string(row.error), row.text);
    // Formatting through fmt must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
    // The debug form quotes string payloads and escapes them, so the last row's quote and newline
    // come out as backslash sequences.
    EXPECT_EQ(to_debug(row.error), row.debug);
    EXPECT_EQ(is_usb_class(row.error), row.usb_class);
  }
  // persist_failure wraps the given text in a PersistError inside a Transport error, so the
  // display text carries both prefixes.
  EXPECT_EQ(to_string(persist_failure("UDP bind failed on port 7800: busy")),
            "transport error: persist error: UDP bind failed on port 7800: busy");
}

// source returns the wrapped lower-level error as a variant for Usb, AxChip, Transport and
// RtlChip, and nothing for the four variants that wrap none; std::get fails unless the expected
// alternative was returned.
TEST(ApiError, SourceIsTheWrappedErrorOfTheFirstFourVariants) {
  const auto usb = source(Usb{usb_transport::NoInterface{}});
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb_transport::to_debug(std::get<usb_transport::DeviceError>(*usb)), "NoInterface");
  const auto ax = source(AxChip{ax88772c::NotResponding{}});
  ASSERT_TRUE(ax);
  EXPECT_EQ(ax88772c::to_debug(std::get<ax88772c::AxError>(*ax)), "NotResponding");
  const auto transport = source(Transport{quorvel_transport::LinkDown{}});
  ASSERT_TRUE(transport);
  EXPECT_TRUE(std::holds_alternative<quorvel_transport::TransportError>(*transport));
  EXPECT_TRUE(source(RtlChip{rtl8152b::RegisterError{}}));
  for (const ApiError& e : {ApiError{NotConnected{}}, ApiError{BufferFull{}}, ApiError{Timeout{}},
                            ApiError{InvalidMessage{"x"}}})
    EXPECT_FALSE(source(e)) << to_debug(e);
}

TEST(LinkState, DiagnosticTextAndVariantName) {
  struct Row {
    LinkState state;
    const char* debug;
    const char* name;
  };
  const Row rows[] = {
      {LinkState::Disconnected{}, "Disconnected", "Disconnected"},
      {LinkState::Connecting{}, "Connecting", "Connecting"},
      {LinkState::Connected{12}, "Connected { rtt_ms: 12 }", "Connected"},
      {LinkState::Reconnecting{3}, "Reconnecting { attempt: 3 }", "Reconnecting"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_debug(row.state), row.debug);
    EXPECT_EQ(variant_name(row.state), row.name);
  }
  // A default-constructed LinkState is Disconnected.
  EXPECT_TRUE(LinkState{}.is<LinkState::Disconnected>());
}

// rtt_ms_of truncates toward zero and clamps into the uint32 range: 12.99 gives 12, negatives and
// NaN give 0, and 4294967295.5 or 1e300 give the maximum.
TEST(LinkState, RttIsTheSmoothedRttClampedAndTruncated) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  const std::pair<double, std::uint32_t> rows[] = {
      {15.0, 15},
      {12.99, 12},
      {0.4, 0},
      {-3.0, 0},
      {4294967295.5, max},
      {1e300, max},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [srtt, rtt] : rows) EXPECT_EQ(rtt_ms_of(srtt), rtt) << srtt;
}

}  // namespace
}  // namespace quorvel_api
