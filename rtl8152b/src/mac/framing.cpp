/*
 * Builds and splits the chip's bulk transfers. append_tx_frame writes the descriptor, the length
 * ORed with the first/last flags followed by four zero bytes, before each frame. parse_rx_transfer
 * walks the receive descriptors and copies each frame without its FCS into the queue.
 */
#include "rtl8152b/framing.hpp"

namespace rtl8152b {

std::expected<void, RtlError> append_tx_frame(std::vector<std::uint8_t>& out,
                                              std::span<const std::uint8_t> frame) {
  if (frame.size() > MAX_TX_FRAME_LEN) {
    // ORing a longer length into the flags would describe another frame, or none.
    return std::unexpected(FrameTooLarge{frame.size(), MAX_TX_FRAME_LEN});
  }
  const std::uint32_t opts = static_cast<std::uint32_t>(frame.size()) | TX_FIRST_LAST;
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(opts >> shift));
  out.insert(out.end(), 4, 0x00);
  out.insert(out.end(), frame.begin(), frame.end());
  return {};
}

std::size_t parse_rx_transfer(std::span<const std::uint8_t> transfer,
                              std::deque<std::vector<std::uint8_t>>& queue) {
  const std::size_t n = transfer.size();
  std::size_t found = 0;
  std::size_t pos = 0;
  while (pos + RX_DESC_LEN <= n) {
    const std::size_t len =
        static_cast<std::size_t>(transfer[pos] | (transfer[pos + 1] << 8)) & RX_LENGTH_MASK;
    if (len < FCS_LEN || pos + RX_DESC_LEN + len > n) break;
    const auto first = transfer.begin() + static_cast<std::ptrdiff_t>(pos + RX_DESC_LEN);
    // The frame keeps len minus 4 bytes, which leaves out the trailing FCS.
    queue.emplace_back(first, first + static_cast<std::ptrdiff_t>(len - FCS_LEN));
    // The next descriptor starts at pos + 24 + len rounded up to 8. For len 61 at pos 0, (0 + 61 +
    // 31) & ~7 = 88.
    ++found;
    // Packets start on 8-byte boundaries of the transfer.
    pos = (pos + len + 31) & ~std::size_t{7};
  }
  return found;
}

}  // namespace rtl8152b
