/*
 * Tests both directions of framing. append_tx_frame writes a 4-byte header, then the frame, then a
 * pad byte when the length is odd, all after what the output already holds. parse_rx_transfer
 * splits one received transfer into frames, adds them behind what the queue already holds, and
 * stops at the first header it cannot use.
 */
#include "ax88772c/framing.hpp"

#include <gtest/gtest.h>

namespace ax88772c {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes count up from first and wrap past 0xFF, so a frame copied from the wrong offset differs
// from the expected one.
Bytes frame(std::size_t len, std::uint8_t first) {
  Bytes f(len);
  for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<std::uint8_t>(first + i);
  return f;
}

Bytes rx_header(std::uint16_t word, std::uint16_t check = 0) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(check), static_cast<std::uint8_t>(check >> 8)};
}

void append(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

TEST(Framing, TransmitHeaderLengthComplementAndPad) {
  struct Case {
    std::size_t len;
    Bytes header;
    std::size_t total;
  };
  // The header is the length, then its bitwise complement, both little-endian. For 61 (0x003D) the
  // complement is 0xFFC2, giving 3D 00 C2 FF, and the total is 4 + 61 + 1 pad = 66. An even 60
  // needs no pad, so its total is 64.
  for (const Case& c :
       {Case{60, {0x3C, 0x00, 0xC3, 0xFF}, 64}, Case{61, {0x3D, 0x00, 0xC2, 0xFF}, 66},
        Case{1440, {0xA0, 0x05, 0x5F, 0xFA}, 1444},
        Case{0xFFFF, {0xFF, 0xFF, 0x00, 0x00}, 0xFFFF + 5}}) {
    const Bytes f = frame(c.len, 0x10);
    Bytes out{0x99};  // appends after what is already there
    ASSERT_TRUE(append_tx_frame(out, f).has_value()) << c.len;
    ASSERT_EQ(out.size(), 1 + c.total) << c.len;
    EXPECT_EQ(tx_len(c.len), c.total);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 5), c.header) << c.len;
    EXPECT_TRUE(std::equal(f.begin(), f.end(), out.begin() + 5)) << c.len;
    if (c.len & 1) {
      EXPECT_EQ(out.back(), 0x00) << c.len;
    }
  }
}

TEST(Framing, FrameTheHeaderCannotDescribeIsRefused) {
  Bytes out{0x99};
  auto r = append_tx_frame(out, Bytes(0x10000, 0xAA));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()),
            "received frame (65536 bytes) does not fit in buffer (65535 bytes)");
  EXPECT_EQ(out, Bytes{0x99});
}

TEST(Framing, ReceiveTransfersSplitIntoFrames) {
  const Bytes f61 = frame(61, 0x20);
  const Bytes f60 = frame(60, 0x80);

  // Two frames; the second header is at offset 66 after the odd frame's pad byte, and its
  // check half is not looked at.
  Bytes two = rx_header(61, 0xFFC2);
  append(two, f61);
  two.push_back(0xEE);
  append(two, rx_header(60, 0x1234));
  append(two, f60);
  ASSERT_EQ(two.size(), 130u);

  // Bit 15 of the length word is not part of the length.
  Bytes flagged = rx_header(0x8000 | 60);
  append(flagged, f60);

  Bytes zero_stops = two;
  // Keeping 66 bytes leaves the header, the 61-byte frame and its pad, so the zero header sits
  // where the second frame's header would.
  zero_stops.resize(66);
  append(zero_stops, rx_header(0));
  append(zero_stops, rx_header(60));
  append(zero_stops, f60);

  Bytes overrun = rx_header(61);
  append(overrun, f61);
  overrun.push_back(0);
  append(overrun, rx_header(60));
  // This is one byte short of the 60 the header announces, so only the first frame is taken.
  append(overrun, Bytes(f60.begin(), f60.begin() + 59));

  struct Case {
    const char* name;
    Bytes transfer;
    std::vector<Bytes> frames;
  };
  const Case cases[] = {
      {"two frames", two, {f61, f60}},          {"length flag bit", flagged, {f60}},
      {"zero length stops", zero_stops, {f61}}, {"frame past the end stops", overrun, {f61}},
      {"header only", rx_header(0x3C), {}},     {"three bytes", Bytes{0x3C, 0x00, 0xC3}, {}},
  };
  for (const Case& c : cases) {
    std::deque<Bytes> queue{Bytes{0x01}};  // what is queued already stays first
    EXPECT_EQ(parse_rx_transfer(c.transfer, queue), c.frames.size()) << c.name;
    std::vector<Bytes> expected{Bytes{0x01}};
    expected.insert(expected.end(), c.frames.begin(), c.frames.end());
    EXPECT_EQ(std::vector<Bytes>(queue.begin(), queue.end()), expected) << c.name;
  }
}

}  // namespace
}  // namespace ax88772c
