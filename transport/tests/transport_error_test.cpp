/*
 * Checks the text forms of TransportError variants: for each case, to_string and fmt's "{}" output
 * must give the same display text, and to_debug must give the variant-style name. It also checks
 * that source exposes the inner error only for the wrapping variants Frame and Chip.
 */
#include <gtest/gtest.h>

#include "quorvel_transport/error.hpp"

namespace {

using namespace quorvel_transport;

TEST(TransportError, DisplayAndDiagnosticTexts) {
  struct Case {
    TransportError error;
    const char* display;
    const char* debug;
  };
  // The PersistError case shows that debug text escapes quotes, backslashes and newlines as a
  // string literal would, while display text keeps them raw.
  const Case cases[] = {
      {Frame{TooShort{39}}, "frame error: frame too short: 39 bytes", "Frame(TooShort(39))"},
      {Chip{rtl8152b::NoLink{}}, "chip error: link not established", "Chip(NoLink)"},
      {NoSession{}, "session not established", "NoSession"},
      {SendTimeout{60000}, "send timeout after 60000ms", "SendTimeout(60000)"},
      {LinkDown{}, "link down", "LinkDown"},
      {PeerReset{}, "peer reset session", "PeerReset"},
      {PersistError{"bad \"x\" at C:\\s\n"}, "persist error: bad \"x\" at C:\\s\n",
       R"(PersistError("bad \"x\" at C:\\s\n"))"},
      {ChannelClosed{}, "channel closed", "ChannelClosed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(to_debug(c.error), c.debug);
  }
}

TEST(TransportError, SourceIsTheWrappedError) {
  const auto frame = source(Frame{CrcMismatch{1, 2}});
  ASSERT_TRUE(frame);
  ASSERT_TRUE(std::holds_alternative<FrameError>(*frame));
  EXPECT_EQ(to_debug(std::get<FrameError>(*frame)), to_debug(FrameError{CrcMismatch{1, 2}}));

  const auto chip = source(Chip{rtl8152b::UnsupportedVersion{0x6010}});
  ASSERT_TRUE(chip);
  ASSERT_TRUE(std::holds_alternative<rtl8152b::RtlError>(*chip));
  // The debug text prints the version in decimal: 0x6010 is 24592.
  EXPECT_EQ(rtl8152b::to_debug(std::get<rtl8152b::RtlError>(*chip)), "UnsupportedVersion(24592)");

  // Variants that wrap no other error must report no source.
  for (const TransportError& e : {TransportError{NoSession{}}, TransportError{SendTimeout{1}},
                                  TransportError{PersistError{"x"}}, TransportError{LinkDown{}}}) {
    EXPECT_FALSE(source(e)) << to_debug(e);
  }
}

}  // namespace
