// The RTL8152/RTL8153 receive splitter (see rx_split.hpp): 24-byte descriptors with the length
// plus the frame check sequence, packets on 8-byte boundaries.
#include "rtl8152b/framing.hpp"
#include "rx_split.hpp"

namespace {

using quorvel_testing::fuzz::Bytes;

// What the chip writes for one frame: its descriptor (the length field, the other bits as
// given), the frame, a checksum the driver drops, padding to the next 8-byte boundary.
void pack(Bytes& transfer, const Bytes& frame, std::uint32_t bits) {
  const auto len = static_cast<std::uint32_t>(frame.size() + rtl8152b::FCS_LEN);
  const std::uint32_t opts = (bits & ~std::uint32_t{rtl8152b::RX_LENGTH_MASK}) | len;
  for (int i = 0; i < 4; ++i) transfer.push_back(static_cast<std::uint8_t>(opts >> (8 * i)));
  for (std::size_t i = 4; i < rtl8152b::RX_DESC_LEN; ++i)
    transfer.push_back(static_cast<std::uint8_t>(bits >> i));
  transfer.insert(transfer.end(), frame.begin(), frame.end());
  transfer.insert(transfer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  while (transfer.size() % 8 != 0) transfer.push_back(0xEE);
}

const quorvel_testing::fuzz::Splitter kRtl{rtl8152b::parse_rx_transfer, pack,
                                           rtl8152b::RX_DESC_LEN + rtl8152b::FCS_LEN, 0,
                                           rtl8152b::RX_LENGTH_MASK - rtl8152b::FCS_LEN};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvel_testing::fuzz::run_split_input(kRtl, data, size);
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  return split_target("rtl_rx", kRtl, 0x00400000);
}

}  // namespace quorvel_testing::fuzz
