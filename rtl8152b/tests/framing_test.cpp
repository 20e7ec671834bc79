/*
 * Tests the two framing routines without USB. append_tx_frame puts an 8-byte descriptor before
 * each frame with no padding and refuses lengths above MAX_TX_FRAME_LEN. parse_rx_transfer splits
 * a bulk-in transfer at 24-byte descriptors aligned to 8 bytes and appends the frames to a queue.
 * put_descriptor and put_packet build receive transfers by offset, so each layout case states
 * exactly where its packets sit.
 */
#include "rtl8152b/framing.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace rtl8152b {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wraps at 256 because the values are bytes.
Bytes counting(std::size_t len, std::uint8_t first = 0) {
  Bytes b(len);
  std::iota(b.begin(), b.end(), first);
  return b;
}

TEST(Framing, TransmitDescriptorsFollowEachFrameWithoutGaps) {
  Bytes out;
  const Bytes a = counting(60, 1);
  const Bytes b = counting(61, 100);
  ASSERT_TRUE(append_tx_frame(out, a));
  ASSERT_TRUE(append_tx_frame(out, b));
  ASSERT_EQ(out.size(), 137u);
  // 0x3C is 60 and 0x3D is 61; the second descriptor starts at 8 + 60 = 68.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x3C, 0x00, 0x00, 0xC0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 68), a);
  EXPECT_EQ(Bytes(out.begin() + 68, out.begin() + 76), (Bytes{0x3D, 0x00, 0x00, 0xC0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 76, out.end()), b);
}

TEST(Framing, RefusesALengthTheDescriptorCannotCarry) {
  struct Case {
    std::size_t len;
    Bytes descriptor;  // empty: refused
  };
  // Length 0 is accepted. MAX_TX_FRAME_LEN, 0x3FFFF, fills the three length bytes as FF FF 03
  // under the 0xC0 flags; one more is refused.
  const Case cases[] = {
      {0, {0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0}},
      {1514, {0xEA, 0x05, 0x00, 0xC0, 0, 0, 0, 0}},
      {MAX_TX_FRAME_LEN, {0xFF, 0xFF, 0x03, 0xC0, 0, 0, 0, 0}},
      {MAX_TX_FRAME_LEN + 1, {}},
  };
  for (const Case& c : cases) {
    // The leading 0xAA shows the frame is appended rather than written over, and that a refusal
    // leaves out untouched.
    Bytes out{0xAA};
    const Bytes frame(c.len, 0x5A);
    const auto r = append_tx_frame(out, frame);
    if (c.descriptor.empty()) {
      ASSERT_FALSE(r) << c.len;
      const auto* e = std::get_if<FrameTooLarge>(&r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->frame_len, c.len);
      // buffer_len carries the transmit limit, not a buffer size.
      EXPECT_EQ(e->buffer_len, MAX_TX_FRAME_LEN);
      EXPECT_EQ(out, Bytes{0xAA}) << "nothing appended";
    } else {
      ASSERT_TRUE(r) << c.len;
      ASSERT_EQ(out.size(), 1 + 8 + c.len);
      EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 9), c.descriptor);
    }
  }
}

// Puts a receive descriptor with length field `len` at `pos`, growing the transfer as needed.
void put_descriptor(Bytes& t, std::size_t pos, std::uint16_t field) {
  if (t.size() < pos + 24) t.resize(pos + 24, 0);
  // Low byte first, then high byte.
  t[pos] = static_cast<std::uint8_t>(field);
  t[pos + 1] = static_cast<std::uint8_t>(field >> 8);
  t[pos + 2] = 0x77;  // status bits the driver must ignore
}

// A packet of L = frame + 4 bytes at `pos`: the frame counts from `seed`, then a junk FCS.
void put_packet(Bytes& t, std::size_t pos, std::size_t frame_len, std::uint8_t seed,
                std::uint16_t flags = 0) {
  // flags are ORed above the length bits, so 0x8000 with a 60-byte frame gives a field of 0x8040.
  put_descriptor(t, pos, static_cast<std::uint16_t>((frame_len + 4) | flags));
  const Bytes frame = counting(frame_len, seed);
  // The 0xFC bytes stand in the FCS position, and the parser must strip them as its last 4 bytes.
  t.resize(std::max(t.size(), pos + 24 + frame_len + 4), 0);
  std::copy(frame.begin(), frame.end(), t.begin() + static_cast<std::ptrdiff_t>(pos + 24));
  std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(pos + 24 + frame_len), 4, 0xFC);
}

TEST(Framing, ReceiveTransfersSplitAtEightByteBoundaries) {
  struct Case {
    std::string what;
    Bytes transfer;
    std::vector<Bytes> frames;
  };
  std::vector<Case> cases;
  {
    Bytes t;
    put_packet(t, 0, 60, 1);
    // 24 + 64 = 88 is already a multiple of 8, so no padding precedes the second descriptor.
    put_packet(t, 88, 96, 2);  // second descriptor at offset 88
    cases.push_back({"L=64 and L=100", t, {counting(60, 1), counting(96, 2)}});
  }
  {
    Bytes t;
    put_packet(t, 0, 61, 1);  // 24 + 65 = 89, next at 96
    put_packet(t, 96, 1440, 9);
    cases.push_back({"odd length realigns", t, {counting(61, 1), counting(1440, 9)}});
  }
  {
    Bytes t;
    put_packet(t, 0, 60, 1, 0x8000);  // bit 15 is not part of the length
    cases.push_back({"length field masked", t, {counting(60, 1)}});
  }
  {
    Bytes t;
    // L = 4 is only an FCS, so it yields an empty frame; the next descriptor is at 24 + 4 rounded
    // up to 32.
    put_descriptor(t, 0, 4);
    put_packet(t, 32, 60, 3);
    cases.push_back({"L=4 gives an empty frame", t, {Bytes{}, counting(60, 3)}});
  }
  {
    Bytes t;
    put_packet(t, 0, 60, 1);
    // L = 3 is shorter than the FCS, so parsing stops there and the complete packet at 120 is
    // never read.
    put_descriptor(t, 88, 3);
    put_packet(t, 120, 60, 2);
    cases.push_back({"L below 4 stops the parse", t, {counting(60, 1)}});
  }
  {
    Bytes t;
    put_packet(t, 0, 60, 1);
    put_descriptor(t, 88, 200);  // runs past the 112 bytes received
    cases.push_back({"descriptor past the end", t, {counting(60, 1)}});
  }
  {
    Bytes t;
    put_packet(t, 0, 60, 1);
    // 88 + 23 = 111 bytes leaves one byte too few for the next descriptor.
    t.resize(88 + 23);  // room for less than a whole next descriptor
    cases.push_back({"partial next descriptor ignored", t, {counting(60, 1)}});
  }
  {
    Bytes t(23, 0x40);
    cases.push_back({"23 bytes", t, {}});
  }
  for (const Case& c : cases) {
    // The pre-queued {0xEE} shows that frames go behind existing entries and that the return value
    // counts only new frames.
    std::deque<Bytes> queue{Bytes{0xEE}};
    EXPECT_EQ(parse_rx_transfer(c.transfer, queue), c.frames.size()) << c.what;
    ASSERT_EQ(queue.size(), 1 + c.frames.size()) << c.what;
    EXPECT_EQ(queue.front(), Bytes{0xEE}) << "appended behind what was queued";
    for (std::size_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(queue[i + 1], c.frames[i]) << c.what;
  }
}

}  // namespace
}  // namespace rtl8152b
