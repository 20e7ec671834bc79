#pragma once
// The chip's bulk framing: the 8-byte transmit descriptor before every outgoing frame and
// the 24-byte receive descriptors that split one aggregated bulk IN transfer into frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "rtl8152b/error.hpp"

namespace rtl8152b {

inline constexpr std::size_t TX_DESC_LEN = 8;
inline constexpr std::uint32_t TX_FIRST_LAST = 0xC0000000;
// The descriptor's length field is 18 bits wide; the bits above it up to the first/last
// flags carry offload requests, so a longer length cannot be described.
inline constexpr std::size_t MAX_TX_FRAME_LEN = 0x3FFFF;
inline constexpr std::size_t RX_DESC_LEN = 24;
inline constexpr std::uint16_t RX_LENGTH_MASK = 0x7FFF;
inline constexpr std::size_t FCS_LEN = 4;

// Appends descriptor and frame to `out`; refuses a frame longer than MAX_TX_FRAME_LEN with
// FrameTooLarge and leaves `out` unchanged.
std::expected<void, RtlError> append_tx_frame(std::vector<std::uint8_t>& out,
                                              std::span<const std::uint8_t> frame);

// Appends every frame of one bulk IN transfer to `queue`, oldest first, and returns how many
// it found. The parse stops at a length below 4, at a packet that runs past the transfer and
// at a next descriptor that would not fit.
std::size_t parse_rx_transfer(std::span<const std::uint8_t> transfer,
                              std::deque<std::vector<std::uint8_t>>& queue);

}  // namespace rtl8152b
