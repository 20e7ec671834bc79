// The AX88772 receive splitter (see rx_split.hpp): 4-byte headers with the length and its
// complement, a pad byte after an odd length, packed by the driver's own transmit framing,
// which the chip's receive framing matches.
#include "ax88772c/framing.hpp"
#include "rx_split.hpp"

namespace {

using quorvel_testing::fuzz::Bytes;

void pack(Bytes& transfer, const Bytes& frame, std::uint32_t) {
  FUZZ_CHECK(ax88772c::append_tx_frame(transfer, frame).has_value());
  FUZZ_CHECK(transfer.size() % 2 == 0);
}

const quorvel_testing::fuzz::Splitter kAx{ax88772c::parse_rx_transfer, pack, ax88772c::HEADER_LEN,
                                          1, ax88772c::RX_LENGTH_MASK};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvel_testing::fuzz::run_split_input(kAx, data, size);
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  return split_target("ax_rx", kAx, 0);
}

}  // namespace quorvel_testing::fuzz
