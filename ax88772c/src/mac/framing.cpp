/*
 * Encodes and decodes the chip's 4-byte bulk headers. The transmit side writes the length and its
 * complement before each frame and pads odd frames to an even size. The receive side walks one IN
 * transfer header by header and copies each frame it finds into the queue.
 */
#include "ax88772c/framing.hpp"

namespace ax88772c {

// For example, 61 gives 4 + 61 + 1 = 66 and 60 gives 64.
std::size_t tx_len(std::size_t frame_len) {
  return HEADER_LEN + frame_len + (frame_len & 1);
}

std::expected<void, AxError> append_tx_frame(std::vector<std::uint8_t>& out,
                                             std::span<const std::uint8_t> frame) {
  if (frame.size() > MAX_TX_FRAME_LEN) {
    // A truncated length would make the chip send a different frame and lose its place in
    // the rest of the transfer.
    return std::unexpected(FrameTooLarge{frame.size(), MAX_TX_FRAME_LEN});
  }
  const auto len = static_cast<std::uint16_t>(frame.size());
  // The second 16-bit word is the length with every bit flipped; for 60 (0x003C) the header bytes
  // are 3C 00 C3 FF.
  const auto check = static_cast<std::uint16_t>(len ^ 0xFFFF);
  out.push_back(static_cast<std::uint8_t>(len & 0xFF));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(check & 0xFF));
  out.push_back(static_cast<std::uint8_t>(check >> 8));
  out.insert(out.end(), frame.begin(), frame.end());
  if (len & 1) out.push_back(0x00);
  return {};
}

std::size_t parse_rx_transfer(std::span<const std::uint8_t> transfer,
                              std::deque<std::vector<std::uint8_t>>& queue) {
  const std::size_t n = transfer.size();
  std::size_t found = 0;
  std::size_t pos = 0;
  while (pos + HEADER_LEN <= n) {
    const std::size_t len =
        static_cast<std::size_t>(transfer[pos] | (transfer[pos + 1] << 8)) & RX_LENGTH_MASK;
    if (len == 0 || pos + HEADER_LEN + len > n) break;
    const auto first = transfer.begin() + static_cast<std::ptrdiff_t>(pos + HEADER_LEN);
    queue.emplace_back(first, first + static_cast<std::ptrdiff_t>(len));
    ++found;
    // Frames start on even offsets.
    pos = (pos + len + 5) & ~std::size_t{1};
  }
  return found;
}

}  // namespace ax88772c
