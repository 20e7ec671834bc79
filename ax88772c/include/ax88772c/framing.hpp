#pragma once
// The chip's 4-byte bulk headers: the transmit header written before every outgoing frame
// and the receive headers that split one bulk IN transfer into frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ax88772c/error.hpp"

namespace ax88772c {

inline constexpr std::size_t HEADER_LEN = 4;
// The transmit header carries the length in 16 bits; a longer frame cannot be described.
inline constexpr std::size_t MAX_TX_FRAME_LEN = 0xFFFF;
inline constexpr std::uint16_t RX_LENGTH_MASK = 0x7FFF;

// Bytes one frame takes in a bulk OUT transfer: header, frame, pad byte after an odd length.
std::size_t tx_len(std::size_t frame_len);

// Appends header, frame and pad to `out`; refuses a frame longer than MAX_TX_FRAME_LEN with
// FrameTooLarge and leaves `out` unchanged.
std::expected<void, AxError> append_tx_frame(std::vector<std::uint8_t>& out,
                                             std::span<const std::uint8_t> frame);

// Appends every frame of one bulk IN transfer to `queue`, oldest first, and returns how many
// it found. The parse stops at a zero length or at a frame that runs past the transfer.
std::size_t parse_rx_transfer(std::span<const std::uint8_t> transfer,
                              std::deque<std::vector<std::uint8_t>>& queue);

}  // namespace ax88772c
