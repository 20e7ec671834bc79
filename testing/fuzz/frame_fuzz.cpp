// The link frame decoder, bare and in its Ethernet carrier: a frame that decodes encodes back to
// the same bytes, bytes past the frame and the MAC addresses change nothing, and with its
// CRC-32 made right a frame is refused only for its header.
//
// Input: one mode byte (bit 0: an Ethernet frame, else a bare link frame; bit 1: write the
// right CRC-32 before decoding), then the bytes.
#include <zlib.h>

#include "fuzz_target.hpp"
#include "quorvel_transport/dump.hpp"
#include "quorvel_transport/frame.hpp"
#include "quorvel_transport/session.hpp"

namespace {

namespace qt = quorvel_transport;
using quorvel_testing::fuzz::Bytes;

constexpr std::uint8_t kEthernet = 0x01;
constexpr std::uint8_t kRepairCrc = 0x02;

std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The CRC over header and payload, written where the declared length puts it, when it fits.
void repair_crc(Bytes& b, std::size_t start) {
  if (b.size() < start + qt::HEADER_LEN) return;
  const std::size_t n = le16(b, start + 18);
  if (n > qt::MAX_PAYLOAD || b.size() < start + qt::MIN_FRAME_LEN + n) return;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, b.data() + start, static_cast<uInt>(qt::HEADER_LEN + n)));
  for (std::size_t i = 0; i < 4; ++i)
    b[start + qt::HEADER_LEN + n + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

void check_decoded(const qt::LinkFrame& frame, const Bytes& bytes, std::size_t start) {
  const std::size_t n = frame.payload.size();
  FUZZ_CHECK(n <= qt::MAX_PAYLOAD);
  FUZZ_CHECK(bytes.size() >= start + qt::MIN_FRAME_LEN + n);

  const auto encoded = frame.encode();
  FUZZ_CHECK(encoded.has_value());
  const auto link = std::span(bytes).subspan(start, qt::MIN_FRAME_LEN + n);
  FUZZ_CHECK_MSG(std::equal(encoded->begin(), encoded->end(), link.begin(), link.end()),
                 "the decoded frame does not encode back to the same bytes");

  // Whatever follows the frame (Ethernet padding) is not part of it.
  Bytes padded(link.begin(), link.end());
  padded.insert(padded.end(), {0xA5, 0xB6, 0x00, 0xFF});
  FUZZ_CHECK(qt::LinkFrame::decode(padded) == frame);

  if (start == qt::ETHERNET_HEADER_LEN) {
    qt::MacAddress dst{};
    qt::MacAddress src{};
    std::copy_n(bytes.begin(), 6, dst.begin());
    std::copy_n(bytes.begin() + 6, 6, src.begin());
    const auto ethernet = frame.to_ethernet(src, dst);
    FUZZ_CHECK(ethernet.has_value());
    const std::size_t used = qt::ETHERNET_HEADER_LEN + qt::MIN_FRAME_LEN + n;
    FUZZ_CHECK(ethernet->size() == std::max(qt::MIN_ETHERNET_LEN, used));
    FUZZ_CHECK(std::equal(ethernet->begin(), ethernet->begin() + static_cast<std::ptrdiff_t>(used),
                          bytes.begin()));
    FUZZ_CHECK(std::all_of(ethernet->begin() + static_cast<std::ptrdiff_t>(used), ethernet->end(),
                           [](std::uint8_t b) { return b == 0; }));
    // The addresses are not looked at.
    auto other = *ethernet;
    for (std::size_t i = 0; i < 12; ++i) other[i] ^= 0x5A;
    FUZZ_CHECK(qt::LinkFrame::from_ethernet(other) == frame);
  }

  FUZZ_CHECK(!qt::format_frame_summary(frame, "RX").empty());
  FUZZ_CHECK(!qt::format_frame_dump(frame, "RX").empty());
  FUZZ_CHECK(qt::hex_bytes(frame.payload).size() == std::min<std::size_t>(n, 32));

  // A handshake sync, where the frame carries one, writes back to the same payload.
  if (const auto sync = qt::read_handshake_sync(frame)) {
    qt::LinkFrame copy = frame;
    qt::write_handshake_sync(copy, *sync);
    FUZZ_CHECK(copy == frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Bytes bytes(data + 1, data + size);
  const std::size_t start = (mode & kEthernet) ? qt::ETHERNET_HEADER_LEN : 0;
  if (mode & kRepairCrc) repair_crc(bytes, start);

  const auto decoded =
      start != 0 ? qt::LinkFrame::from_ethernet(bytes) : qt::LinkFrame::decode(bytes);
  if (decoded) {
    check_decoded(*decoded, bytes, start);
    return 0;
  }
  FUZZ_CHECK(!qt::to_string(decoded.error()).empty());
  FUZZ_CHECK(!qt::to_debug(decoded.error()).empty());
  if (mode & kRepairCrc)
    FUZZ_CHECK_MSG(!std::holds_alternative<qt::CrcMismatch>(decoded.error()),
                   "a frame with its CRC-32 written right is refused for its CRC-32");
  return 0;
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  TargetInfo info{"frame", 1600, {}, {}};
  const qt::MacAddress a{0x02, 0, 0, 0, 0, 1};
  const qt::MacAddress b{0x02, 0, 0, 0, 0, 2};
  std::vector<qt::LinkFrame> frames;
  for (std::uint8_t t = 1; t <= 8; ++t) {
    qt::LinkFrame f;
    f.frame_type = static_cast<qt::FrameType>(t);
    f.seq = 7u * t;
    f.ack = 0xFFFFFFF0u + t;
    f.session_id = 0x1A2B3C4Du;
    f.window = 512;
    frames.push_back(f);
  }
  qt::LinkFrame sync;
  sync.frame_type = qt::FrameType::SynAck;
  sync.session_id = 0x11223344;
  qt::write_handshake_sync(sync, {5, 9, 3});
  frames.push_back(sync);
  for (const std::size_t n : {std::size_t{1}, std::size_t{33}, qt::MAX_PAYLOAD}) {
    qt::LinkFrame data;
    data.seq = 42;
    data.payload.resize(n);
    for (std::size_t i = 0; i < n; ++i) data.payload[i] = static_cast<std::uint8_t>(i * 7);
    frames.push_back(data);
  }
  for (const auto& f : frames) {
    Bytes bare{0};
    const auto link = f.encode();
    bare.insert(bare.end(), link->begin(), link->end());
    info.seeds.push_back(bare);
    bare[0] = kRepairCrc;
    info.seeds.push_back(std::move(bare));
    Bytes carried{kEthernet | kRepairCrc};
    const auto ethernet = f.to_ethernet(a, b);
    carried.insert(carried.end(), ethernet->begin(), ethernet->end());
    info.seeds.push_back(std::move(carried));
  }
  info.dictionary = {{0xB6, 0xA5, 0x01}, {0x88, 0xB5}, {0x78, 0x05}, {0x79, 0x05}, {0x0C, 0x00}};
  return info;
}

}  // namespace quorvel_testing::fuzz
