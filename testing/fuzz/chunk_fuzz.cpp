// Chunk reassembly: one table fed hostile chunk datagrams from a few sources, messages from an
// honest source cut into chunks and sent in any order with repeats, and a virtual clock.
// - The table stays within its limits: 64 entries, 32 MiB held.
// - Every message it yields is at most 16 MiB and matches the CRC-32 its chunks carried.
// - An honest message comes back whole, exactly when its last missing chunk arrives, unless
//   the table was full when it began.
// - What the gateway sends to the application (forwarding_datagrams) reassembles, or unwraps,
//   to the message.
//
// Input: a byte for the step budget (step_budget), then operations, each a kind byte and its
// fields (see read_op); one kind repeats the operations before it.
#include <chrono>
#include <numeric>
#include <optional>

#include "fuzz_target.hpp"
#include "quorvel_api/chunk.hpp"

namespace {

namespace qa = quorvel_api;
using quorvel_testing::fuzz::Bytes;
using quorvel_testing::fuzz::InputReader;
using quorvel_testing::fuzz::InputWriter;
using quorvel_testing::fuzz::pattern;
using TimePoint = qa::ReassemblyTable::TimePoint;

constexpr std::uint16_t kHonestPort = 9;
constexpr std::uint16_t kForwardPort = 10;
constexpr std::size_t kMaxHonestLen = 1024;
constexpr std::size_t kMaxOps = 1024;

enum Kind : std::uint8_t {
  RawDatagram,
  HostileChunk,
  HonestMessage,
  ForwardedMessage,
  AdvanceClock,
  Expire,
  Repeat
};

// The byte of each kind; the costly ones (a forwarded message is tens of kilobytes) have fewer.
constexpr Kind kKinds[16] = {RawDatagram,   RawDatagram,   RawDatagram,   HostileChunk,
                             HostileChunk,  HostileChunk,  HostileChunk,  HostileChunk,
                             HonestMessage, HonestMessage, HonestMessage, ForwardedMessage,
                             AdvanceClock,  AdvanceClock,  Expire,        Repeat};

std::uint8_t code(Kind kind) {
  return static_cast<std::uint8_t>(std::find(std::begin(kKinds), std::end(kKinds), kind) -
                                   std::begin(kKinds));
}

struct Op {
  Kind kind = RawDatagram;
  std::uint16_t port = 0;
  Bytes bytes;  // raw datagram or payload, when not made by `make`
  std::optional<std::pair<std::size_t, std::uint8_t>> make;  // length and seed of a pattern
  bool chunk_magic = false;                                  // made to begin like a header
  std::uint16_t msg_id = 0, index = 0, count = 0;
  std::uint32_t crc = 0;
  bool advance = false;
  std::vector<std::size_t> cuts;    // honest: where the message is cut
  std::vector<std::uint8_t> order;  // honest: delivery choices
  std::uint32_t ms = 0;
  std::optional<quorvel_testing::fuzz::Repetition> repeat;  // a Repeat step
};

Op read_op(InputReader& in) {
  Op op;
  op.kind = kKinds[in.u8() % 16];
  if (op.kind == Repeat) op.repeat = quorvel_testing::fuzz::read_repetition(in, 8);
  switch (op.kind) {
    case RawDatagram:
      op.port = 1 + in.u8() % 4;
      op.bytes = in.bytes(in.u16() % 1500);
      break;
    case HostileChunk: {
      const std::uint8_t shape = in.u8();
      op.port = 1 + shape % 4;
      op.msg_id = in.u8() % 8;
      op.index = in.u16();
      op.count = in.u16();
      op.crc = in.u32();
      // Now and then a chunk as large as they come, at an index that moves on with every step,
      // so that repeats reach the byte limits.
      op.advance = (shape & 0x40) != 0;
      if ((shape & 0xF0) == 0xF0)
        op.make = {qa::CHUNK_SIZE - in.u8(), shape};
      else
        op.bytes = in.bytes(in.u16() % 1500);
      break;
    }
    case HonestMessage: {
      const std::size_t len = in.u16() % kMaxHonestLen;
      op.make = {len, in.u8()};
      op.count = static_cast<std::uint16_t>(2 + in.u8() % 14);
      for (std::size_t i = 1; i < op.count; ++i) op.cuts.push_back(in.u16() % (len + 1));
      std::sort(op.cuts.begin(), op.cuts.end());
      for (std::size_t i = 0; i < op.count; ++i) op.order.push_back(in.u8());
      break;
    }
    case ForwardedMessage: {
      // Around the single-datagram and single-chunk limits, and beyond them.
      static constexpr std::size_t kBase[] = {0, qa::CHUNK_HEADER_LEN, qa::CHUNK_SIZE - 8,
                                              qa::MAX_CHUNK_DATAGRAM_LEN - 8};
      const std::size_t base = kBase[in.u8() % std::size(kBase)];
      const std::size_t len = base + in.u8() % 16;
      op.make = {len, in.u8()};
      op.chunk_magic = in.flag();
      break;
    }
    case AdvanceClock:
      op.ms = in.flag() ? 31000 : in.u16();
      break;
    case Expire:
      break;
    default:
      break;
  }
  return op;
}

struct World {
  qa::ReassemblyTable table;
  TimePoint now{};
  std::uint16_t next_honest_id = 0;
  std::uint32_t forward_counter = 0;
  std::uint16_t steps = 0;
};

quorvel_platform::Endpoint source(std::uint16_t port) {
  return {{127, 0, 0, 1}, port};
}

void check_table(const World& w) {
  FUZZ_CHECK(w.table.size() <= qa::MAX_REASSEMBLY_ENTRIES);
  FUZZ_CHECK(w.table.reassembly_bytes() <= qa::MAX_REASSEMBLY_BYTES);
}

std::optional<Bytes> add(World& w, std::uint16_t port, const Bytes& datagram) {
  auto out = w.table.add_chunk(source(port), datagram, w.now);
  if (out) {
    FUZZ_CHECK(qa::is_chunk_datagram(datagram));
    FUZZ_CHECK(out->size() <= qa::MAX_REASSEMBLED_MESSAGE_LEN);
    FUZZ_CHECK_MSG(qa::message_crc32(*out) == qa::parse_chunk_header(datagram).header.crc32,
                   "a reassembled message does not match the CRC-32 of its chunks");
  }
  check_table(w);
  return out;
}

// Sends the message's chunks in an order drawn from `order`, repeating some, and checks that it
// comes back exactly once, with the last missing chunk.
void send_honest(World& w, std::uint16_t port, const Bytes& message,
                 const std::vector<Bytes>& chunks, const std::vector<std::uint8_t>& order) {
  const bool room = w.table.size() < qa::MAX_REASSEMBLY_ENTRIES;
  std::vector<std::size_t> left(chunks.size());
  std::iota(left.begin(), left.end(), 0);
  std::vector<bool> sent(chunks.size(), false);
  for (std::size_t step = 0; !left.empty(); ++step) {
    const std::uint8_t choice = step < order.size() ? order[step] : 0;
    std::size_t index;
    if ((choice & 0x80) && step > 0 && left.size() > 1) {
      // A repeat of a chunk already sent.
      index = choice % chunks.size();
      if (!sent[index]) index = std::find(sent.begin(), sent.end(), true) - sent.begin();
    } else {
      const std::size_t at = choice % left.size();
      index = left[at];
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
    }
    sent[index] = true;
    const auto out = add(w, port, chunks[index]);
    if (left.empty() && room) {
      FUZZ_CHECK_MSG(out.has_value() && *out == message,
                     "an honest message does not come back whole with its last chunk");
    } else {
      FUZZ_CHECK_MSG(!out.has_value(), "a message came back before all its chunks arrived");
    }
  }
}

// The op's bytes, made only when the op runs: most inputs stop long before their last op.
Bytes bytes_of(const Op& op) {
  if (!op.make) return op.bytes;
  Bytes b = pattern(op.make->first, op.make->second);
  if (op.chunk_magic && b.size() >= 2) {
    b[0] = 0x02;
    b[1] = 0x55;
  }
  return b;
}

void run_op(World& w, const Op& op) {
  ++w.steps;
  const Bytes bytes = bytes_of(op);
  switch (op.kind) {
    case RawDatagram:
      (void)add(w, op.port, bytes);
      break;
    case HostileChunk:
      (void)add(w, op.port,
                qa::build_chunk_datagram(
                    op.msg_id, static_cast<std::uint16_t>(op.index + (op.advance ? w.steps : 0)),
                    op.count, op.crc, bytes));
      break;
    case HonestMessage: {
      std::vector<Bytes> chunks;
      const std::uint16_t id = w.next_honest_id++;
      const std::uint32_t crc = qa::message_crc32(bytes);
      std::size_t from = 0;
      for (std::size_t i = 0; i < op.count; ++i) {
        const std::size_t to = i + 1 < op.count ? op.cuts[i] : bytes.size();
        chunks.push_back(qa::build_chunk_datagram(id, static_cast<std::uint16_t>(i), op.count, crc,
                                                  std::span(bytes).subspan(from, to - from)));
        from = to;
      }
      send_honest(w, kHonestPort, bytes, chunks, op.order);
      break;
    }
    case ForwardedMessage: {
      const auto datagrams = qa::forwarding_datagrams(bytes, w.forward_counter);
      FUZZ_CHECK(!datagrams.empty());
      for (const Bytes& d : datagrams) FUZZ_CHECK(d.size() <= qa::MAX_CHUNK_DATAGRAM_LEN);
      if (datagrams.size() == 1 && !qa::is_chunk_datagram(datagrams[0])) {
        const Bytes& d = datagrams[0];
        if (qa::is_single_chunk_form(d)) {
          const auto chunk = qa::parse_chunk_header(d);
          FUZZ_CHECK(qa::message_crc32(bytes) == chunk.header.crc32);
          FUZZ_CHECK(
              std::equal(chunk.payload.begin(), chunk.payload.end(), bytes.begin(), bytes.end()));
        } else {
          // Sent as it is, it must not begin like a chunk header, or the application would
          // take it for one.
          FUZZ_CHECK(d == bytes);
          FUZZ_CHECK_MSG(d.size() < qa::CHUNK_HEADER_LEN || d[0] != 0x02 || d[1] != 0x55,
                         "a message forwarded as it is begins like a chunk header");
        }
        break;
      }
      std::vector<std::uint8_t> in_order(datagrams.size(), 0);
      send_honest(w, kForwardPort, bytes, datagrams, in_order);
      break;
    }
    case AdvanceClock:
      w.now += std::chrono::milliseconds(op.ms);
      break;
    case Expire:
      w.table.expire(w.now);
      FUZZ_CHECK(w.table.expired_reassembly_keys(w.now).empty());
      check_table(w);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World w;
  InputReader in({data, size});
  const std::size_t budget = quorvel_testing::fuzz::step_budget(in.u8(), kMaxOps);
  const auto ops = quorvel_testing::fuzz::read_all(in, read_op);
  quorvel_testing::fuzz::run_steps(ops, budget, [&](const Op& op, bool repeating) {
    // A forwarded message is large and only its own size matters: once is enough.
    if (!(repeating && op.kind == ForwardedMessage)) run_op(w, op);
  });
  return 0;
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  TargetInfo info{"chunk", 4096, {}, {}};
  // Honest messages in order, shuffled and repeated, forwarded ones around the size limits,
  // hostile chunks that collide with each other, and the table's clock running out.
  auto honest = [](InputWriter& w, std::uint16_t len, std::vector<std::uint16_t> cuts,
                   std::vector<std::uint8_t> order) {
    w.u8(code(HonestMessage)).u16(len).u8(static_cast<std::uint8_t>(len));
    w.u8(static_cast<std::uint8_t>(cuts.size() - 1));
    for (const auto cut : cuts) w.u16(cut);
    for (const auto o : order) w.u8(o);
  };
  InputWriter mixed;
  mixed.u8(0);
  honest(mixed, 3000, {1000}, {0, 0});
  honest(mixed, 200, {50, 150}, {2, 0x81, 1});
  honest(mixed, 0, {0, 0, 0}, {3, 2, 1, 0});
  info.seeds.push_back(mixed.take());
  for (std::uint8_t base = 0; base < 4; ++base)
    info.seeds.push_back(
        InputWriter().u8(0).u8(code(ForwardedMessage)).u8(base).u8(3).u8(9).u8(base & 1).take());
  InputWriter hostile;
  hostile.u8(0xFF);
  const Bytes payload = pattern(40, 3);
  const auto crc = qa::message_crc32(payload);
  hostile.u8(code(HostileChunk))
      .u8(0)
      .u8(1)
      .u16(0)
      .u16(2)
      .u32(crc)
      .u16(20)
      .bytes(std::span(payload).first(20));
  hostile.u8(code(HostileChunk))
      .u8(0)
      .u8(1)
      .u16(1)
      .u16(2)
      .u32(crc)
      .u16(20)
      .bytes(std::span(payload).subspan(20));
  hostile.u8(code(HostileChunk)).u8(1).u8(2).u16(5).u16(9).u32(1).u16(3).bytes(Bytes{1, 2, 3});
  hostile.u8(code(AdvanceClock)).u8(1).u8(code(Expire));
  const Bytes raw = qa::build_chunk_datagram(1, 0, 3, 0, {});
  hostile.u8(code(RawDatagram)).u8(2).u16(static_cast<std::uint16_t>(raw.size())).bytes(raw);
  hostile.u8(code(Repeat)).u8(0).u8(70);
  info.seeds.push_back(hostile.take());
  info.dictionary = {{0x02, 0x55}, {0xFF, 0xFF}, {0x00, 0x02}, {0x01, 0x02}, {0xDC, 0xFD}};
  return info;
}

}  // namespace quorvel_testing::fuzz
