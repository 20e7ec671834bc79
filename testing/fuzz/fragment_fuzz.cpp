// The fragment assembler of one receive call, fed pieces as the receive queue would give them:
// whole messages cut by build_fragment with pieces of other messages between them, hostile
// fragments with any header, raw pieces, and repeats of what came before.
// - A call holds at most the pieces of its message in progress, each of which moves the
//   message on (so no more of them than its length plus one), and 4096 pieces of others.
// - A completed message has the length its START declared; an honest one is the message sent.
// - Pieces given back are pieces that were added, in the order they were added.
// - A refusal says why, briefly.
//
// Input: a byte for the step budget (step_budget), then operations, each a kind byte and its
// fields (see read_op); one kind repeats the operations before it.
#include <optional>

#include "fuzz_target.hpp"
#include "quorvel_api/message.hpp"

namespace {

namespace qa = quorvel_api;
using quorvel_testing::fuzz::Bytes;
using quorvel_testing::fuzz::fingerprint;
using quorvel_testing::fuzz::InputReader;
using quorvel_testing::fuzz::InputWriter;
using Outcome = qa::FragmentAssembler::Outcome;

constexpr std::size_t kMaxSteps = 6000;
constexpr std::uint64_t kHonestIds = 1000;  // hostile pieces use ids 0..7

enum Kind : std::uint8_t { Honest, Hostile, Raw, EndCall, Repeat, KindCount };

struct Op {
  Kind kind = KindCount;
  std::size_t length = 0;  // Honest: the message, made when the op runs
  std::uint8_t seed = 0;
  std::uint8_t between = 0;
  qa::FragmentHeader header;                                // Hostile
  Bytes payload;                                            // Hostile, Raw
  std::optional<quorvel_testing::fuzz::Repetition> repeat;  // a Repeat step
};

Op read_op(InputReader& in) {
  Op op;
  op.kind = static_cast<Kind>(in.u8() % KindCount);
  if (op.kind == Repeat) op.repeat = quorvel_testing::fuzz::read_repetition(in, 8);
  switch (op.kind) {
    case Honest: {
      op.length = in.u16() % 4200;
      op.seed = in.u8();
      op.between = in.u8() % 4;
      break;
    }
    case Hostile: {
      qa::FragmentHeader& h = op.header;
      const std::uint8_t shape = in.u8();
      h.flags = in.u8();
      h.msg_id = (shape & 0x08) ? kHonestIds + in.u8() % 4 : in.u8() % 8;
      h.total_len = (shape & 0x10) ? in.u32() : in.u16();
      h.offset = (shape & 0x20) ? in.u32() : in.u16();
      if (shape & 0x40) h.version = in.u8();
      if (shape & 0x80) h.reserved = in.u16();
      op.payload = in.bytes(in.u16() % (qa::MAX_STREAM_PIECE + 1));
      break;
    }
    case Raw:
      op.payload = in.bytes(in.u16() % 1600);
      break;
    default:
      break;
  }
  return op;
}

struct Call {
  qa::FragmentAssembler assembler;
  std::vector<std::uint64_t> added;  // hashes of the pieces added since the call began
  bool in_message = false;
  std::uint64_t id = 0;
  std::uint64_t declared = 0;
  std::size_t message_pieces = 0;
  std::size_t other_pieces = 0;
};

// Pieces given back are added pieces, in their order.
void check_given_back(const Call& call, const std::vector<Bytes>& pieces) {
  std::size_t at = 0;
  for (const Bytes& p : pieces) {
    const std::uint64_t h = fingerprint(p);
    while (at < call.added.size() && call.added[at] != h) ++at;
    FUZZ_CHECK_MSG(at < call.added.size(), "a piece given back was never added, or out of order");
    ++at;
  }
}

void end_call(Call& call) {
  check_given_back(call, call.assembler.take_pieces());
  FUZZ_CHECK(call.assembler.empty());
  call = Call{};
}

// Feeds one piece and answers for the call as the receive path does. Returns the message of a
// Complete outcome.
std::optional<Bytes> feed(Call& call, Bytes piece) {
  const auto checked = qa::check_fragment(piece);
  call.added.push_back(fingerprint(piece));
  const Outcome outcome = call.assembler.add(std::move(piece));
  if (checked) FUZZ_CHECK(call.assembler.msg_id() == checked->msg_id);

  switch (outcome) {
    case Outcome::NeedMore:
      FUZZ_CHECK(checked.has_value());
      if (checked->start()) {
        call.in_message = true;
        call.id = checked->msg_id;
        call.declared = checked->total_len;
        call.message_pieces = 1;
        call.other_pieces = 0;
      } else if (checked->msg_id == call.id) {
        ++call.message_pieces;
      } else {
        ++call.other_pieces;
      }
      FUZZ_CHECK(call.in_message);
      FUZZ_CHECK_MSG(call.message_pieces <= call.declared + 1,
                     "the message in progress holds pieces that do not move it on");
      FUZZ_CHECK(call.other_pieces <= qa::MAX_HELD_PIECES);
      FUZZ_CHECK(call.assembler.held() <= call.message_pieces + call.other_pieces);
      return std::nullopt;
    case Outcome::Complete: {
      FUZZ_CHECK(checked.has_value() && checked->end());
      const std::uint64_t declared = checked->start() ? checked->total_len : call.declared;
      Bytes message = call.assembler.take_message();
      FUZZ_CHECK_MSG(message.size() == declared,
                     "a completed message is not as long as its start declared");
      FUZZ_CHECK(call.assembler.empty());
      call = Call{};
      return message;
    }
    case Outcome::Broken:
      FUZZ_CHECK(!call.assembler.reason().empty() && call.assembler.reason().size() <= 120);
      end_call(call);
      return std::nullopt;
    case Outcome::Orphan:
      FUZZ_CHECK(checked.has_value() && !checked->start());
      FUZZ_CHECK(call.assembler.empty());
      call = Call{};
      return std::nullopt;
  }
  return std::nullopt;
}

Bytes other_message_piece(std::size_t k) {
  qa::FragmentHeader h;
  h.msg_id = k % 8;
  h.total_len = 5000;
  h.offset = static_cast<std::uint32_t>(100 * (k % 40));
  const Bytes payload(k % 50, 0xAB);
  return qa::encode_fragment(h, payload);
}

void run_op(Call& call, const Op& op, std::uint64_t& honest_id, std::size_t& pieces) {
  switch (op.kind) {
    case Honest: {
      const Bytes message = quorvel_testing::fuzz::pattern(op.length, op.seed);
      const std::uint64_t id = kHonestIds + honest_id++ % 4;
      const std::size_t count = qa::fragment_count(message.size());
      for (std::size_t i = 0; i < count; ++i) {
        const auto out = feed(call, qa::build_fragment(message, id, i));
        ++pieces;
        if (i + 1 == count) {
          FUZZ_CHECK_MSG(out.has_value() && *out == message,
                         "a message cut by build_fragment does not come back whole");
          break;
        }
        FUZZ_CHECK_MSG(!out.has_value() && call.in_message && call.id == id,
                       "a message cut by build_fragment was not taken piece by piece");
        for (std::size_t k = 0; k < op.between; ++k, ++pieces)
          FUZZ_CHECK(!feed(call, other_message_piece(pieces)).has_value());
      }
      break;
    }
    case Hostile:
      (void)feed(call, qa::encode_fragment(op.header, op.payload));
      ++pieces;
      break;
    case Raw: {
      // The receive path gives the assembler only pieces that begin with the magic.
      Bytes piece{0x51, 0x56, 0x4D, 0x32};
      piece.insert(piece.end(), op.payload.begin(), op.payload.end());
      (void)feed(call, std::move(piece));
      ++pieces;
      break;
    }
    case EndCall:
      end_call(call);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in({data, size});
  const std::size_t budget = quorvel_testing::fuzz::step_budget(in.u8(), kMaxSteps);
  const auto ops = quorvel_testing::fuzz::read_all(in, read_op);
  Call call;
  std::uint64_t honest_id = 0;
  std::size_t pieces = 0;
  quorvel_testing::fuzz::run_steps(ops, budget, [&](const Op& op, bool repeating) {
    // Repeated, the call goes on: that is how a peer would try to grow it.
    if (!(repeating && op.kind == EndCall)) run_op(call, op, honest_id, pieces);
  });
  end_call(call);
  return 0;
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  TargetInfo info{"fragment", 4096, {}, {}};
  auto hostile = [](InputWriter& w, std::uint8_t flags, std::uint8_t id, std::uint16_t total,
                    std::uint16_t offset, std::uint16_t len) {
    w.u8(Hostile).u8(0).u8(flags).u8(id).u16(total).u16(offset).u16(len);
    for (std::uint16_t i = 0; i < len; ++i) w.u8(static_cast<std::uint8_t>(i));
  };
  // Whole messages (empty, one piece, several with others between), a message that ends early,
  // one whose start repeats, and an empty piece repeated under a message in progress.
  info.seeds.push_back(InputWriter().u8(0).u8(Honest).u16(0).u8(1).u8(0).take());
  info.seeds.push_back(InputWriter().u8(0).u8(Honest).u16(1376).u8(2).u8(1).take());
  info.seeds.push_back(InputWriter().u8(0).u8(Honest).u16(4000).u8(3).u8(3).u8(EndCall).take());
  InputWriter early;
  early.u8(0);
  hostile(early, qa::FRAGMENT_START, 2, 100, 0, 40);
  hostile(early, qa::FRAGMENT_END, 2, 100, 40, 20);
  info.seeds.push_back(early.take());
  InputWriter restart;
  restart.u8(0);
  hostile(restart, qa::FRAGMENT_START, 3, 60, 0, 30);
  hostile(restart, qa::FRAGMENT_START, 3, 60, 0, 30);
  hostile(restart, qa::FRAGMENT_END, 3, 60, 30, 30);
  info.seeds.push_back(restart.take());
  InputWriter stalled;
  stalled.u8(0xFF);
  hostile(stalled, qa::FRAGMENT_START, 1, 1, 0, 0);
  hostile(stalled, 0, 1, 1, 0, 0);
  stalled.u8(Repeat).u8(0).u8(0xF2);
  info.seeds.push_back(stalled.take());
  info.seeds.push_back(InputWriter().u8(0).u8(Raw).u16(20).bytes(Bytes(20, 0x01)).take());
  info.dictionary = {{0x51, 0x56, 0x4D, 0x32, 0x01}, {0x01}, {0x02}, {0x03}, {0x60, 0x05}};
  return info;
}

}  // namespace quorvel_testing::fuzz
