#pragma once
// The link frame (22-byte header, up to 1400 payload bytes, CRC-32 trailer), its byte form and
// its Ethernet II carrier. Stateless: every call allocates its result and touches nothing else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quorvel_platform/mac_address.hpp"

namespace quorvel_transport {

inline constexpr std::uint16_t LINK_MAGIC = 0xA5B6;
inline constexpr std::uint16_t LINK_ETHERTYPE = 0x88B5;
inline constexpr std::uint8_t LINK_VERSION = 1;
inline constexpr std::size_t MAX_PAYLOAD = 1400;
inline constexpr std::size_t HEADER_LEN = 22;
inline constexpr std::size_t CRC_LEN = 4;
inline constexpr std::size_t MIN_FRAME_LEN = HEADER_LEN + CRC_LEN;  // 26
inline constexpr std::size_t ETHERNET_HEADER_LEN = 14;
inline constexpr std::size_t MIN_ETHERNET_LEN = 60;

using quorvel_platform::MacAddress;

enum class FrameType : std::uint8_t {
  Data = 1,
  Ack = 2,
  Syn = 3,
  SynAck = 4,
  Fin = 5,
  Heartbeat = 6,
  Nack = 7,
  Reset = 8,
};

// "DATA", "SYN-ACK", ...
std::string_view to_string(FrameType type);

struct TooShort {
  std::size_t len;
};
struct InvalidMagic {
  std::uint16_t value;  // the magic or EtherType found
};
struct CrcMismatch {
  std::uint32_t expected;  // stored in the frame
  std::uint32_t actual;    // computed
};
struct PayloadTooLarge {
  std::size_t len;
};
struct UnsupportedVersion {
  std::uint8_t value;  // the version byte, or the type byte
};

using FrameError =
    std::variant<TooShort, InvalidMagic, CrcMismatch, PayloadTooLarge, UnsupportedVersion>;

std::string to_string(const FrameError& error);  // "frame too short: 39 bytes"
std::string to_debug(const FrameError& error);   // "TooShort(39)"

struct LinkFrame {
  FrameType frame_type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint32_t session_id = 0;
  std::uint16_t window = 0;
  std::vector<std::uint8_t> payload;

  // Exactly 26 + n bytes.
  std::expected<std::vector<std::uint8_t>, FrameError> encode() const;
  // `bytes` starts at the frame's first byte and may run on past it (Ethernet padding).
  static std::expected<LinkFrame, FrameError> decode(std::span<const std::uint8_t> bytes);

  // Destination, source, EtherType 0x88B5, the frame, zero padding up to 60 bytes.
  std::expected<std::vector<std::uint8_t>, FrameError> to_ethernet(const MacAddress& src_mac,
                                                                   const MacAddress& dst_mac) const;
  // The MAC addresses are not looked at.
  static std::expected<LinkFrame, FrameError> from_ethernet(std::span<const std::uint8_t> bytes);

  friend bool operator==(const LinkFrame&, const LinkFrame&) = default;
};

inline std::expected<std::vector<std::uint8_t>, FrameError> encode(const LinkFrame& frame) {
  return frame.encode();
}
inline std::expected<LinkFrame, FrameError> decode(std::span<const std::uint8_t> bytes) {
  return LinkFrame::decode(bytes);
}

// IEEE 802.3 CRC-32 (zlib's crc32).
std::uint32_t frame_crc32(std::span<const std::uint8_t> bytes);

}  // namespace quorvel_transport

template <>
struct fmt::formatter<quorvel_transport::FrameType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(quorvel_transport::FrameType type, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quorvel_transport::to_string(type));
  }
};

template <>
struct fmt::formatter<quorvel_transport::FrameError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel_transport::FrameError& error, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quorvel_transport::to_string(error));
  }
};
