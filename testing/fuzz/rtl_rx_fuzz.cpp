// The RTL8152/RTL8153 receive splitter. Frames packed as the chip packs them (24-byte
// descriptor with the length plus the frame check sequence, packets on 8-byte boundaries) come
// back unchanged and in order, whatever follows them; and a transfer cut short gives a prefix
// of the frames the whole transfer gives.
//
// Input: a mode byte. Mode even: the rest is one raw transfer. Mode odd: frames as
// [u16 length][descriptor flags u32][bytes] until a zero length, then the raw tail.
#include <deque>

#include "fuzz_target.hpp"
#include "quorvel_transport/frame.hpp"
#include "rtl8152b/framing.hpp"

namespace {

using quorvel_testing::fuzz::Bytes;
using quorvel_testing::fuzz::InputReader;

// What the chip writes for one frame: its descriptor (length field, other bits as given),
// the frame, a checksum the driver drops, padding to the next 8-byte boundary.
void pack(Bytes& transfer, const Bytes& frame, std::uint32_t descriptor_bits) {
  const std::uint32_t len = static_cast<std::uint32_t>(frame.size() + rtl8152b::FCS_LEN);
  const std::uint32_t opts = (descriptor_bits & ~std::uint32_t{rtl8152b::RX_LENGTH_MASK}) | len;
  for (int i = 0; i < 4; ++i) transfer.push_back(static_cast<std::uint8_t>(opts >> (8 * i)));
  for (std::size_t i = 4; i < rtl8152b::RX_DESC_LEN; ++i)
    transfer.push_back(static_cast<std::uint8_t>(descriptor_bits >> i));
  transfer.insert(transfer.end(), frame.begin(), frame.end());
  transfer.insert(transfer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  while (transfer.size() % 8 != 0) transfer.push_back(0xEE);
}

std::deque<Bytes> split(std::span<const std::uint8_t> transfer) {
  // A frame already queued stays first and untouched.
  std::deque<Bytes> queue{Bytes{0x51, 0x52}};
  const std::size_t found = rtl8152b::parse_rx_transfer(transfer, queue);
  FUZZ_CHECK(queue.size() == found + 1);
  FUZZ_CHECK((queue.front() == Bytes{0x51, 0x52}));
  queue.pop_front();
  std::size_t used = 0;
  for (const Bytes& f : queue) used += rtl8152b::RX_DESC_LEN + f.size() + rtl8152b::FCS_LEN;
  FUZZ_CHECK(used <= transfer.size());
  return queue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in({data, size});
  const std::uint8_t mode = in.u8();
  Bytes transfer;
  std::vector<Bytes> packed;
  if (mode & 1) {
    while (!in.done()) {
      const std::size_t len = in.u16() % (rtl8152b::RX_LENGTH_MASK - rtl8152b::FCS_LEN + 1);
      if (len == 0) break;
      const std::uint32_t bits = in.u32();
      packed.push_back(in.bytes(len));
      pack(transfer, packed.back(), bits);
    }
  }
  const Bytes tail = in.rest();
  transfer.insert(transfer.end(), tail.begin(), tail.end());

  const auto frames = split(transfer);
  FUZZ_CHECK_MSG(
      frames.size() >= packed.size() && std::equal(packed.begin(), packed.end(), frames.begin()),
      "frames packed as the chip packs them do not come back unchanged");

  const std::size_t cut = transfer.empty() ? 0 : mode * 131u % (transfer.size() + 1);
  const auto head = split(std::span(transfer).first(cut));
  FUZZ_CHECK_MSG(
      head.size() <= frames.size() && std::equal(head.begin(), head.end(), frames.begin()),
      "a shortened transfer gives other frames than the whole one");
  return 0;
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  TargetInfo info{"rtl_rx", 8192, {}, {}};
  namespace qt = quorvel_transport;
  std::vector<Bytes> frames;
  for (const std::size_t n : {std::size_t{0}, std::size_t{12}, std::size_t{100}, qt::MAX_PAYLOAD}) {
    qt::LinkFrame f;
    f.seq = static_cast<std::uint32_t>(n);
    f.payload.assign(n, static_cast<std::uint8_t>(n));
    frames.push_back(*f.to_ethernet({2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}));
  }
  for (std::size_t count = 1; count <= frames.size(); ++count) {
    InputWriter packed;
    packed.u8(static_cast<std::uint8_t>(2 * count + 1));
    Bytes transfer;
    for (std::size_t i = 0; i < count; ++i) {
      packed.u16(static_cast<std::uint16_t>(frames[i].size())).u32(0x00400000).bytes(frames[i]);
      pack(transfer, frames[i], 0x00400000);
    }
    info.seeds.push_back(packed.u16(0).take());
    info.seeds.push_back(
        InputWriter().u8(static_cast<std::uint8_t>(2 * count)).bytes(transfer).take());
  }
  info.dictionary = {{0x04, 0x00}, {0x40, 0x00}, {0xFF, 0x7F}, {0x88, 0xB5}};
  return info;
}

}  // namespace quorvel_testing::fuzz
