#pragma once
// What the RTL and AX receive splitter targets share. A splitter cuts one bulk IN transfer
// into frames. Frames packed as the chip packs them come back unchanged, in order and first,
// whatever follows them; a transfer cut short gives a prefix of the frames the whole one gives;
// frames queued before stay untouched; and the frames with their framing fit in the transfer.
//
// Input: a mode byte. Mode even: the rest is one raw transfer. Mode odd: frames as
// [u16 length][u32 framing bits][bytes] until a zero length, then the raw tail.
#include <deque>

#include "fuzz_target.hpp"
#include "quorvel_transport/frame.hpp"

namespace quorvel_testing::fuzz {

struct Splitter {
  std::size_t (*parse)(std::span<const std::uint8_t>, std::deque<Bytes>&);
  // Appends one frame as the chip frames it; `bits` are the framing bits that are not the
  // length, as the input gives them.
  void (*pack)(Bytes& transfer, const Bytes& frame, std::uint32_t bits);
  std::size_t framing;    // bytes of a transfer per frame besides the frame, at least
  std::size_t min_frame;  // the shortest frame the splitter gives
  std::size_t max_frame;  // the longest frame the chip describes
};

inline std::deque<Bytes> split_checked(const Splitter& s, std::span<const std::uint8_t> transfer) {
  std::deque<Bytes> queue{Bytes{0x51, 0x52}};
  const std::size_t found = s.parse(transfer, queue);
  FUZZ_CHECK(queue.size() == found + 1);
  FUZZ_CHECK((queue.front() == Bytes{0x51, 0x52}));
  queue.pop_front();
  std::size_t used = 0;
  for (const Bytes& f : queue) {
    FUZZ_CHECK(f.size() >= s.min_frame);
    used += s.framing + f.size();
  }
  FUZZ_CHECK(used <= transfer.size());
  return queue;
}

inline int run_split_input(const Splitter& s, const std::uint8_t* data, std::size_t size) {
  InputReader in({data, size});
  const std::uint8_t mode = in.u8();
  Bytes transfer;
  std::vector<Bytes> packed;
  if (mode & 1) {
    while (!in.done()) {
      const std::size_t len = in.u16() % (s.max_frame + 1);
      const std::uint32_t bits = in.u32();
      if (len == 0) break;
      packed.push_back(in.bytes(len));
      if (packed.back().size() < std::max<std::size_t>(s.min_frame, 1)) {
        packed.pop_back();
        break;
      }
      s.pack(transfer, packed.back(), bits);
    }
  }
  const Bytes tail = in.rest();
  transfer.insert(transfer.end(), tail.begin(), tail.end());

  const auto frames = split_checked(s, transfer);
  FUZZ_CHECK_MSG(
      frames.size() >= packed.size() && std::equal(packed.begin(), packed.end(), frames.begin()),
      "frames packed as the chip packs them do not come back unchanged");
  const std::size_t cut = transfer.empty() ? 0 : mode * 131u % (transfer.size() + 1);
  const auto head = split_checked(s, std::span(transfer).first(cut));
  FUZZ_CHECK_MSG(
      head.size() <= frames.size() && std::equal(head.begin(), head.end(), frames.begin()),
      "a shortened transfer gives other frames than the whole one");
  return 0;
}

// Link frames in their Ethernet carrier, from the shortest to the longest, packed one to four
// in a transfer: as frame lists and as raw transfers.
inline TargetInfo split_target(std::string_view name, const Splitter& s, std::uint32_t bits) {
  namespace qt = quorvel_transport;
  TargetInfo info{name, 8192, {}, {}};
  std::vector<Bytes> frames;
  for (const std::size_t n : {std::size_t{0}, std::size_t{13}, std::size_t{100}, qt::MAX_PAYLOAD}) {
    qt::LinkFrame f;
    f.seq = static_cast<std::uint32_t>(n);
    f.payload.assign(n, static_cast<std::uint8_t>(n));
    frames.push_back(*f.to_ethernet({2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}));
  }
  for (std::size_t count = 1; count <= frames.size(); ++count) {
    InputWriter listed;
    listed.u8(static_cast<std::uint8_t>(2 * count + 1));
    Bytes transfer;
    for (std::size_t i = 0; i < count; ++i) {
      listed.u16(static_cast<std::uint16_t>(frames[i].size())).u32(bits).bytes(frames[i]);
      s.pack(transfer, frames[i], bits);
    }
    info.seeds.push_back(listed.u16(0).u32(0).take());
    info.seeds.push_back(
        InputWriter().u8(static_cast<std::uint8_t>(2 * count)).bytes(transfer).take());
  }
  info.dictionary = {{0x88, 0xB5}, {0xFF, 0x7F}, {0x00, 0x80}, {0x04, 0x00}};
  return info;
}

}  // namespace quorvel_testing::fuzz
