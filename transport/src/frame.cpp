/*
 * Encodes and decodes link frames: a little-endian header, the payload, and a CRC-32 over both,
 * which can also be wrapped in an Ethernet header. encode writes the header fields at fixed
 * offsets, copies the payload in after HEADER_LEN and appends frame_crc32 of everything before it.
 * decode checks length, magic, version, type, payload length and CRC in that order, then reads the
 * same offsets back. to_ethernet and from_ethernet add or strip the Ethernet addresses and type
 * around encode and decode.
 */
#include "quorvel_transport/frame.hpp"

#include <algorithm>

#include <zlib.h>

namespace quorvel_transport {
namespace {

// Merges the lambdas given to std::visit into one callable that has all their call operators, so
// each FrameError alternative picks its own lambda.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// decode rejects a type byte of zero or any byte above this value.
constexpr std::uint8_t MAX_FRAME_TYPE = 8;

// Little-endian: the bytes 0x34, 0x12 at `at` give 0x1234. No bounds are checked here, so decode
// checks lengths before every call.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Little-endian like read_u16; each byte is widened before shifting, so the top byte lands in bits
// 24 to 31 without going through int.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void write_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void write_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Values outside the named enumerators, such as a cast from an unchecked byte, reach the UNKNOWN
// fallback.
std::string_view to_string(FrameType type) {
  switch (type) {
    case FrameType::Data:
      return "DATA";
    case FrameType::Ack:
      return "ACK";
    case FrameType::Syn:
      return "SYN";
    case FrameType::SynAck:
      return "SYN-ACK";
    case FrameType::Fin:
      return "FIN";
    case FrameType::Heartbeat:
      return "HEARTBEAT";
    case FrameType::Nack:
      return "NACK";
    case FrameType::Reset:
      return "RESET";
  }
  return "UNKNOWN";
}

// Hex widths count the 0x prefix: a magic of 0xabc prints as 0x0abc, and a CRC prints as 0x plus
// eight digits.
std::string to_string(const FrameError& error) {
  return std::visit(
      Overloaded{
          [](const TooShort& e) { return fmt::format("frame too short: {} bytes", e.len); },
          [](const InvalidMagic& e) { return fmt::format("invalid magic: {:#06x}", e.value); },
          [](const CrcMismatch& e) {
            return fmt::format("CRC mismatch: expected {:#010x}, got {:#010x}", e.expected,
                               e.actual);
          },
          [](const PayloadTooLarge& e) {
            return fmt::format("payload too large: {} bytes (max {})", e.len, MAX_PAYLOAD);
          },
          [](const UnsupportedVersion& e) {
            return fmt::format("unsupported version: {}", e.value);
          },
      },
      error);
}

std::string to_debug(const FrameError& error) {
  return std::visit(
      Overloaded{
          [](const TooShort& e) { return fmt::format("TooShort({})", e.len); },
          [](const InvalidMagic& e) { return fmt::format("InvalidMagic({})", e.value); },
          [](const CrcMismatch& e) {
            return fmt::format("CrcMismatch {{ expected: {}, actual: {} }}", e.expected, e.actual);
          },
          [](const PayloadTooLarge& e) { return fmt::format("PayloadTooLarge({})", e.len); },
          [](const UnsupportedVersion& e) {
            return fmt::format("UnsupportedVersion({})", e.value);
          },
      },
      error);
}

// Chaining crc32 calls from the initial value gives the same result as one call over the whole
// span, so the chunk size does not change the checksum.
std::uint32_t frame_crc32(std::span<const std::uint8_t> bytes) {
  // zlib takes a uInt length; frames are far below that, but stay correct for any span.
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

std::expected<std::vector<std::uint8_t>, FrameError> LinkFrame::encode() const {
  const std::size_t n = payload.size();
  if (n > MAX_PAYLOAD) return std::unexpected(PayloadTooLarge{n});
  // Sized for header, payload and the CRC at HEADER_LEN + n; the zero fill covers any header bytes
  // that no field writes.
  std::vector<std::uint8_t> out(MIN_FRAME_LEN + n, 0);
  write_u16(out, 0, LINK_MAGIC);
  out[2] = LINK_VERSION;
  out[3] = static_cast<std::uint8_t>(frame_type);
  write_u16(out, 4, flags);
  write_u32(out, 6, seq);
  write_u32(out, 10, ack);
  write_u32(out, 14, session_id);
  // decode reads this length to find the payload and the CRC, so it must match the bytes copied
  // below.
  write_u16(out, 18, static_cast<std::uint16_t>(n));
  write_u16(out, 20, window);
  std::copy(payload.begin(), payload.end(), out.begin() + HEADER_LEN);
  // The CRC covers the header and payload but not itself; decode recomputes it over the same first
  // HEADER_LEN + n bytes.
  write_u32(out, HEADER_LEN + n, frame_crc32(std::span(out).first(HEADER_LEN + n)));
  return out;
}

std::expected<LinkFrame, FrameError> LinkFrame::decode(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len < MIN_FRAME_LEN) return std::unexpected(TooShort{len});
  if (const auto magic = read_u16(bytes, 0); magic != LINK_MAGIC)
    return std::unexpected(InvalidMagic{magic});
  if (bytes[2] != LINK_VERSION) return std::unexpected(UnsupportedVersion{bytes[2]});
  // An unknown type reuses the version variant: peers rely on that text.
  if (bytes[3] == 0 || bytes[3] > MAX_FRAME_TYPE)
    return std::unexpected(UnsupportedVersion{bytes[3]});
  const std::size_t n = read_u16(bytes, 18);
  if (n > MAX_PAYLOAD) return std::unexpected(PayloadTooLarge{n});
  // Bytes past the CRC are ignored, so Ethernet padding after the frame does not fail decoding.
  if (len < MIN_FRAME_LEN + n) return std::unexpected(TooShort{len});
  const std::uint32_t stored = read_u32(bytes, HEADER_LEN + n);
  const std::uint32_t computed = frame_crc32(bytes.first(HEADER_LEN + n));
  if (stored != computed) return std::unexpected(CrcMismatch{stored, computed});

  LinkFrame frame;
  frame.frame_type = static_cast<FrameType>(bytes[3]);
  frame.flags = read_u16(bytes, 4);
  frame.seq = read_u32(bytes, 6);
  frame.ack = read_u32(bytes, 10);
  frame.session_id = read_u32(bytes, 14);
  frame.window = read_u16(bytes, 20);
  const auto body = bytes.subspan(HEADER_LEN, n);
  frame.payload.assign(body.begin(), body.end());
  return frame;
}

std::expected<std::vector<std::uint8_t>, FrameError> LinkFrame::to_ethernet(
    const MacAddress& src_mac, const MacAddress& dst_mac) const {
  auto link = encode();
  if (!link) return std::unexpected(link.error());
  std::vector<std::uint8_t> out;
  out.reserve(std::max(MIN_ETHERNET_LEN, ETHERNET_HEADER_LEN + link->size()));
  // Destination comes first, then source, then the type in network byte order, unlike the
  // little-endian link fields.
  out.insert(out.end(), dst_mac.begin(), dst_mac.end());
  out.insert(out.end(), src_mac.begin(), src_mac.end());
  out.push_back(static_cast<std::uint8_t>(LINK_ETHERTYPE >> 8));
  out.push_back(static_cast<std::uint8_t>(LINK_ETHERTYPE & 0xFF));
  out.insert(out.end(), link->begin(), link->end());
  // Short frames are zero-padded to MIN_ETHERNET_LEN; the receiver's decode skips this padding
  // because it takes the payload length from the header.
  if (out.size() < MIN_ETHERNET_LEN) out.resize(MIN_ETHERNET_LEN, 0);
  return out;
}

std::expected<LinkFrame, FrameError> LinkFrame::from_ethernet(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ETHERNET_HEADER_LEN + MIN_FRAME_LEN)
    return std::unexpected(TooShort{bytes.size()});
  // Read big-endian, matching how to_ethernet writes it; a mismatch is reported as InvalidMagic
  // carrying the EtherType.
  const auto ether_type = static_cast<std::uint16_t>((bytes[12] << 8) | bytes[13]);
  if (ether_type != LINK_ETHERTYPE) return std::unexpected(InvalidMagic{ether_type});
  return decode(bytes.subspan(ETHERNET_HEADER_LEN));
}

}  // namespace quorvel_transport
