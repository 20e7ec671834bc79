/*
 * Checks the link-frame codec end to end: the CRC-32 it uses, the exact little-endian byte layout
 * that encode writes, the Ethernet wrapping with EtherType 0x88B5 and zero padding to 60 bytes,
 * and round trips through decode and from_ethernet for every frame type at several payload sizes.
 * Malformed buffers run through a table that pins which check fails first, together with the text,
 * debug form and variant index of each FrameError. A bit-flip sweep shows every byte under the CRC
 * is covered, and the last tests pin the encoding limit and how types and errors display.
 */
#include "quorvel_transport/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel_transport {
namespace {

const MacAddress SRC{0x02, 0, 0, 0, 0, 0x01};
const MacAddress DST{0x02, 0, 0, 0, 0, 0x02};

// Fills n bytes with i*7+3 truncated to a byte, so neighbouring bytes differ and a shifted or
// reordered payload fails the equality checks.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// The fixed fields hold distinct values, so a field written at the wrong offset shows up in the
// round trips; only type, flags and payload length vary between calls.
LinkFrame sample(FrameType type, std::size_t payload_len, std::uint16_t flags = 0) {
  return LinkFrame{type, flags, 0xDEADBEEF, 0x01020304, 0x1A2B3C4D, 512, pattern(payload_len)};
}

TEST(FrameCrc, IsTheIeeeCrc32) {
  const char* check = "123456789";
  // 0xCBF43926 is the standard CRC-32 (IEEE) check value for the ASCII digits 1 to 9; an empty
  // input must give 0.
  EXPECT_EQ(frame_crc32({reinterpret_cast<const std::uint8_t*>(check), 9}), 0xCBF43926u);
  EXPECT_EQ(frame_crc32({}), 0u);
}

TEST(FrameCodec, WritesTheDocumentedByteLayout) {
  const LinkFrame f{FrameType::SynAck, 0x0102, 0x03040506,  0x0708090A,
                    0x0B0C0D0E,        0x0F10, {0xAA, 0xBB}};
  const auto bytes = f.encode();
  ASSERT_TRUE(bytes);
  // Expected header: two magic bytes, version 1, type byte 4 for SYN-ACK, flags, the three 32-bit
  // fields, the payload length (2) and then the 16-bit field, each little-endian so 0x0102 is
  // written 02 01; 22 bytes before the payload.
  const std::vector<std::uint8_t> header{0xB6, 0xA5, 1,    4,    0x02, 0x01, 0x06, 0x05,
                                         0x04, 0x03, 0x0A, 0x09, 0x08, 0x07, 0x0E, 0x0D,
                                         0x0C, 0x0B, 2,    0,    0x10, 0x0F, 0xAA, 0xBB};
  // 22 header bytes, 2 payload bytes and a 4-byte CRC make 28.
  ASSERT_EQ(bytes->size(), 28u);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes->begin()));
  // The trailer is the CRC-32 of header and payload together, stored least significant byte first.
  const std::uint32_t crc = frame_crc32(header);
  EXPECT_EQ((*bytes)[24], crc & 0xFF);
  EXPECT_EQ((*bytes)[25], (crc >> 8) & 0xFF);
  EXPECT_EQ((*bytes)[26], (crc >> 16) & 0xFF);
  EXPECT_EQ((*bytes)[27], crc >> 24);

  // Destination address first, then source, then the EtherType in big-endian order, then the link
  // frame unchanged from offset 14.
  const auto eth = f.to_ethernet(SRC, DST);
  ASSERT_TRUE(eth);
  EXPECT_TRUE(std::equal(DST.begin(), DST.end(), eth->begin()));
  EXPECT_TRUE(std::equal(SRC.begin(), SRC.end(), eth->begin() + 6));
  EXPECT_EQ((*eth)[12], 0x88);
  EXPECT_EQ((*eth)[13], 0xB5);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), eth->begin() + 14));
}

TEST(FrameCodec, ValidFramesRoundTripThroughEthernet) {
  const FrameType types[] = {FrameType::Data,   FrameType::Ack,  FrameType::Syn,
                             FrameType::SynAck, FrameType::Fin,  FrameType::Heartbeat,
                             FrameType::Nack,   FrameType::Reset};
  // Lengths 19 and 20 straddle the 60-byte Ethernet minimum: 14 + 26 + 20 = 60 needs no padding
  // while 19 needs one zero byte; 1400 is the largest payload accepted.
  const std::size_t lengths[] = {0, 1, 19, 20, 1400};
  for (const auto type : types) {
    for (const auto n : lengths) {
      for (const std::uint16_t flags : {std::uint16_t{0}, std::uint16_t{0x8001}}) {
        SCOPED_TRACE(fmt::format("{} payload={} flags={}", type, n, flags));
        const auto frame = sample(type, n, flags);
        const auto link = frame.encode();
        ASSERT_TRUE(link);
        EXPECT_EQ(link->size(), 26 + n);
        const auto eth = frame.to_ethernet(SRC, DST);
        ASSERT_TRUE(eth);
        // Below 20 payload bytes the frame is padded to 60; from 20 on it is exactly 40 + n, so
        // the padding loop below runs zero times.
        EXPECT_EQ(eth->size(), std::max<std::size_t>(60, 40 + n));
        for (std::size_t i = 40 + n; i < eth->size(); ++i) EXPECT_EQ((*eth)[i], 0) << i;
        // Decoding the padded buffer must return the same frame, so bytes after the CRC have to be
        // ignored.
        const auto back = LinkFrame::from_ethernet(*eth);
        ASSERT_TRUE(back) << to_string(back.error());
        EXPECT_EQ(*back, frame);
        const auto direct = LinkFrame::decode(*link);
        ASSERT_TRUE(direct);
        EXPECT_EQ(*direct, frame);
      }
    }
  }
}

TEST(FrameCodec, DecodeIgnoresBytesAfterTheFrame) {
  const auto frame = sample(FrameType::Data, 5);
  auto bytes = *frame.encode();
  // The announced length, not the buffer size, marks where the frame ends, so three trailing bytes
  // must not change the result.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});
  const auto back = LinkFrame::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame);
}

// One table row: input bytes, which decoder receives them, and the exact error and display text
// expected.
struct Malformed {
  const char* name;
  bool ethernet;  // fed to from_ethernet rather than decode
  std::vector<std::uint8_t> bytes;
  FrameError error;
  const char* text;
};

std::vector<std::uint8_t> link_bytes(std::size_t payload_len) {
  return *sample(FrameType::Data, payload_len).encode();
}

// Overwrites bytes starting at `at` in a copy; nothing grows the vector, so the copy must already
// be long enough.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> b, std::size_t at,
                               std::initializer_list<std::uint8_t> v) {
  std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

// Returns a copy with its last `by` bytes removed.
std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> b, std::size_t by) {
  b.resize(b.size() - by);
  return b;
}

// Wraps link bytes in an Ethernet header whose twelve address bytes are all 0x02, puts the
// EtherType in big-endian order and pads to 60 bytes as to_ethernet does.
std::vector<std::uint8_t> ethernet(std::vector<std::uint8_t> link, std::uint16_t ether_type) {
  std::vector<std::uint8_t> out(12, 0x02);
  out.push_back(static_cast<std::uint8_t>(ether_type >> 8));
  out.push_back(static_cast<std::uint8_t>(ether_type));
  out.insert(out.end(), link.begin(), link.end());
  if (out.size() < 60) out.resize(60, 0);
  return out;
}

TEST(FrameCodec, MalformedInputsFailWithTheFirstFailingCheck) {
  auto bad_len_short = link_bytes(0);  // announces 100 payload bytes in a 60-byte buffer
  bad_len_short.resize(60, 0);
  // Length 100 asks for 26 + 100 = 126 bytes, more than the 60 given, yet stays under the 1400
  // limit, so the buffer-size check is the one that fails.
  bad_len_short = with(bad_len_short, 18, {100, 0});

  // The rows pin the order of checks: total size first (25 bytes are too short even with a wrong
  // magic), then magic or EtherType, the version and type bytes, the 1400-byte limit before the
  // buffer is compared with the announced length, and the CRC last. Through Ethernet the link
  // slice keeps the padding, so a 26-byte frame padded to 60 reports TooShort{46}.
  const std::vector<Malformed> cases = {
      {"ethernet below 40 bytes", true, std::vector<std::uint8_t>(39, 0), TooShort{39},
       "frame too short: 39 bytes"},
      {"IPv6 EtherType", true, ethernet(link_bytes(0), 0x86DD), InvalidMagic{0x86DD},
       "invalid magic: 0x86dd"},
      {"IPv4 EtherType", true, ethernet(link_bytes(0), 0x0800), InvalidMagic{0x0800},
       "invalid magic: 0x0800"},
      {"ethernet with a truncated link frame", true,
       ethernet(with(link_bytes(0), 18, {100, 0}), LINK_ETHERTYPE), TooShort{46},
       "frame too short: 46 bytes"},
      {"25 bytes with a wrong magic", false, std::vector<std::uint8_t>(25, 0xFF), TooShort{25},
       "frame too short: 25 bytes"},
      {"magic in big-endian order", false, with(link_bytes(0), 0, {0xA5, 0xB6}),
       InvalidMagic{0xB6A5}, "invalid magic: 0xb6a5"},
      {"version 2", false, with(link_bytes(0), 2, {2}), UnsupportedVersion{2},
       "unsupported version: 2"},
      {"version checked before type", false, with(link_bytes(0), 2, {0, 0}), UnsupportedVersion{0},
       "unsupported version: 0"},
      {"type 0", false, with(link_bytes(0), 3, {0}), UnsupportedVersion{0},
       "unsupported version: 0"},
      {"type 9", false, with(link_bytes(0), 3, {9}), UnsupportedVersion{9},
       "unsupported version: 9"},
      {"length 1401 before the buffer is found short", false, with(link_bytes(0), 18, {0x79, 0x05}),
       PayloadTooLarge{1401}, "payload too large: 1401 bytes (max 1400)"},
      {"length 65535", false, with(link_bytes(0), 18, {0xFF, 0xFF}), PayloadTooLarge{65535},
       "payload too large: 65535 bytes (max 1400)"},
      {"buffer shorter than the announced payload", false, bad_len_short, TooShort{60},
       "frame too short: 60 bytes"},
      {"trailer cut off", false, truncated(link_bytes(10), 1), TooShort{35},
       "frame too short: 35 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.ethernet ? LinkFrame::from_ethernet(c.bytes) : LinkFrame::decode(c.bytes);
    ASSERT_FALSE(result);
    // Comparing the variant index as well as the texts makes sure the error kind matches, not only
    // its wording; fmt formatting must agree with to_string.
    EXPECT_EQ(to_debug(result.error()), to_debug(c.error));
    EXPECT_EQ(result.error().index(), c.error.index());
    EXPECT_EQ(to_string(result.error()), c.text);
    EXPECT_EQ(fmt::format("{}", result.error()), c.text);
  }
}

TEST(FrameCodec, EverySingleBitFlipUnderTheCrcIsCaught) {
  // A 20-byte payload makes the Ethernet frame exactly 60 bytes, so no padding follows the CRC and
  // every byte in the sweep belongs to the frame.
  const auto frame = sample(FrameType::Data, 20, 0x0010);
  const auto good = *frame.to_ethernet(SRC, DST);
  std::size_t flips = 0;
  // Starts at offset 18, past magic, version and type, whose flips trip earlier checks with other
  // errors; the two length bytes are skipped because a flip there moves where the CRC is read. The
  // CRC bytes themselves are flipped too.
  for (std::size_t byte = 14 + 4; byte < good.size(); ++byte) {
    if (byte == 14 + 18 || byte == 14 + 19) continue;  // the length moves the trailer
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = good;
      bad[byte] ^= static_cast<std::uint8_t>(1 << bit);
      const auto result = LinkFrame::from_ethernet(bad);
      ASSERT_FALSE(result) << byte << ":" << bit;
      const auto* crc = std::get_if<CrcMismatch>(&result.error());
      ASSERT_NE(crc, nullptr) << byte << ":" << bit << " " << to_debug(result.error());
      std::uint32_t stored;
      std::memcpy(&stored, bad.data() + 14 + 22 + 20, 4);  // little-endian host
      EXPECT_EQ(crc->expected, stored);
      // The computed CRC covers the 22 header bytes and 20 payload bytes after the 14-byte
      // Ethernet header; the stored one starts at 14 + 22 + 20 = 56.
      EXPECT_EQ(crc->actual, frame_crc32(std::span(bad).subspan(14, 42)));
      EXPECT_NE(crc->expected, crc->actual);
      ++flips;
    }
  }
  // 46 link bytes less the 4 of magic, version and type and the 2 length bytes leave 40 bytes,
  // each flipped in all 8 bits: 320 frames.
  EXPECT_EQ(flips, (46u - 6u) * 8u);
}

TEST(FrameCodec, CrcMismatchTextsAndDiagnosticForms) {
  // to_string prints both CRCs as eight hex digits, while to_debug prints the same values in
  // decimal, 0x1234 as 4660.
  const FrameError crc = CrcMismatch{0x1234, 0xABCDEF01};
  EXPECT_EQ(to_string(crc), "CRC mismatch: expected 0x00001234, got 0xabcdef01");
  EXPECT_EQ(to_debug(crc), "CrcMismatch { expected: 4660, actual: 2882400001 }");
  EXPECT_EQ(to_debug(FrameError{TooShort{39}}), "TooShort(39)");
  EXPECT_EQ(to_debug(FrameError{InvalidMagic{0x86DD}}), "InvalidMagic(34525)");
  EXPECT_EQ(to_debug(FrameError{PayloadTooLarge{1401}}), "PayloadTooLarge(1401)");
  EXPECT_EQ(to_debug(FrameError{UnsupportedVersion{9}}), "UnsupportedVersion(9)");
}

TEST(FrameCodec, OversizedPayloadIsRefusedWhenEncoding) {
  // One past the limit: encode and to_ethernet both return PayloadTooLarge instead of a frame.
  const auto frame = sample(FrameType::Data, 1401);
  const auto link = frame.encode();
  ASSERT_FALSE(link);
  EXPECT_EQ(to_string(link.error()), "payload too large: 1401 bytes (max 1400)");
  const auto eth = frame.to_ethernet(SRC, DST);
  ASSERT_FALSE(eth);
  EXPECT_EQ(to_debug(eth.error()), "PayloadTooLarge(1401)");
}

TEST(FrameType, DisplaysItsNameWithoutPadding) {
  const std::pair<FrameType, const char*> names[] = {
      {FrameType::Data, "DATA"}, {FrameType::Ack, "ACK"},
      {FrameType::Syn, "SYN"},   {FrameType::SynAck, "SYN-ACK"},
      {FrameType::Fin, "FIN"},   {FrameType::Heartbeat, "HEARTBEAT"},
      {FrameType::Nack, "NACK"}, {FrameType::Reset, "RESET"}};
  for (const auto& [type, name] : names) {
    EXPECT_EQ(to_string(type), name);
    // The width in the format spec is ignored: a right-aligned field of 12 still yields the bare
    // name.
    EXPECT_EQ(fmt::format("{:>12}", type), name);
  }
}

}  // namespace
}  // namespace quorvel_transport
