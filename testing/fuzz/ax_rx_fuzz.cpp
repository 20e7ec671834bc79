// The AX88772 receive splitter. Frames behind the chip's 4-byte headers (the length and its
// complement, a pad byte after an odd length, as the transmit side writes them too) come back
// unchanged and in order, whatever follows them; and a transfer cut short gives a prefix of
// the frames the whole transfer gives.
//
// Input: a mode byte. Mode even: the rest is one raw transfer. Mode odd: frames as
// [u16 length][bytes] until a zero length, then the raw tail.
#include <deque>

#include "ax88772c/framing.hpp"
#include "fuzz_target.hpp"
#include "quorvel_transport/frame.hpp"

namespace {

using quorvel_testing::fuzz::Bytes;
using quorvel_testing::fuzz::InputReader;

std::deque<Bytes> split(std::span<const std::uint8_t> transfer) {
  // A frame already queued stays first and untouched.
  std::deque<Bytes> queue{Bytes{0x51, 0x52}};
  const std::size_t found = ax88772c::parse_rx_transfer(transfer, queue);
  FUZZ_CHECK(queue.size() == found + 1);
  FUZZ_CHECK((queue.front() == Bytes{0x51, 0x52}));
  queue.pop_front();
  std::size_t used = 0;
  for (const Bytes& f : queue) {
    FUZZ_CHECK(!f.empty() && f.size() <= ax88772c::RX_LENGTH_MASK);
    used += ax88772c::HEADER_LEN + f.size();
  }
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
      const std::size_t len = in.u16() % (ax88772c::RX_LENGTH_MASK + 1);
      if (len == 0) break;
      packed.push_back(in.bytes(len));
      if (packed.back().empty()) {
        packed.pop_back();
        break;
      }
      FUZZ_CHECK(ax88772c::append_tx_frame(transfer, packed.back()).has_value());
      FUZZ_CHECK(transfer.size() % 2 == 0);
    }
  }
  const Bytes tail = in.rest();
  transfer.insert(transfer.end(), tail.begin(), tail.end());

  const auto frames = split(transfer);
  FUZZ_CHECK_MSG(
      frames.size() >= packed.size() && std::equal(packed.begin(), packed.end(), frames.begin()),
      "frames packed behind the chip's headers do not come back unchanged");

  const std::size_t cut = transfer.empty() ? 0 : mode * 131u % (transfer.size() + 1);
  const auto head = split(std::span(transfer).first(cut));
  FUZZ_CHECK_MSG(
      head.size() <= frames.size() && std::equal(head.begin(), head.end(), frames.begin()),
      "a shortened transfer gives other frames than the whole one");
  return 0;
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  TargetInfo info{"ax_rx", 8192, {}, {}};
  namespace qt = quorvel_transport;
  std::vector<Bytes> frames;
  for (const std::size_t n : {std::size_t{0}, std::size_t{13}, std::size_t{100}, qt::MAX_PAYLOAD}) {
    qt::LinkFrame f;
    f.seq = static_cast<std::uint32_t>(n);
    f.payload.assign(n, static_cast<std::uint8_t>(n));
    frames.push_back(*f.to_ethernet({2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}));
  }
  frames.push_back({0x01});  // the shortest, with its pad byte
  for (std::size_t count = 1; count <= frames.size(); ++count) {
    InputWriter packed;
    packed.u8(static_cast<std::uint8_t>(2 * count + 1));
    Bytes transfer;
    for (std::size_t i = 0; i < count; ++i) {
      packed.u16(static_cast<std::uint16_t>(frames[i].size())).bytes(frames[i]);
      (void)ax88772c::append_tx_frame(transfer, frames[i]);
    }
    info.seeds.push_back(packed.u16(0).take());
    info.seeds.push_back(
        InputWriter().u8(static_cast<std::uint8_t>(2 * count)).bytes(transfer).take());
  }
  info.dictionary = {{0x01, 0x00, 0xFE, 0xFF}, {0xFF, 0x7F}, {0x00, 0x80}, {0x88, 0xB5}};
  return info;
}

}  // namespace quorvel_testing::fuzz
