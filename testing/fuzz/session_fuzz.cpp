// The session state machine against a hostile peer: frames of any type, id and numbers (the
// numbers mostly near this side's own, so that they land inside its windows), handshake syncs,
// a virtual clock, and this side's own calls (sending, taking what arrived, connecting,
// resetting, resuming), each as the link manager makes them. After every step:
// - the send window holds exactly the numbers [base, next_seq) in order, at most 512 of them,
//   with the bytes sent under them; base and next_seq only move forward, next_seq only by
//   sending; nothing goes out beyond the congestion and peer windows;
// - the receive window holds at most its 512 slots, and its base moves only when payloads are
//   taken (by their count) or when a peer frame carries handshake numbers;
// - one timer at most per unacknowledged number, none for another; the NACK memory and the
//   retransmission time-out stay bounded;
// - every frame this side sends carries its session id and encodes; a DATA frame carries the
//   bytes sent under its number; no acknowledgement covers a number the peer never sent;
// - every payload taken is one the peer sent under its number.
//
// Input: a byte for the step budget (step_budget), a set-up byte and fields (see
// make_session), then operations (see read_op); one kind repeats the operations before it.
#include <bitset>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "fuzz_target.hpp"
#include "quorvel_transport/persist.hpp"
#include "quorvel_transport/session.hpp"

namespace {

namespace qt = quorvel_transport;
using qt::FrameType;
using qt::LinkFrame;
using qt::seq_diff;
using quorvel_testing::fuzz::Bytes;
using quorvel_testing::fuzz::fingerprint;
using quorvel_testing::fuzz::InputReader;
using quorvel_testing::fuzz::InputWriter;
using quorvel_testing::fuzz::pattern;

constexpr std::size_t kMaxSteps = 4096;

enum Kind : std::uint8_t { PeerFrame, Tick, Send, Take, Connect, Reset, Resume, Repeat, KindCount };

// Which numbers a peer frame is built from: fixed, or relative to this side's windows at the
// moment it is sent (so that a repeated step keeps meaning something).
enum Shape : std::uint8_t {
  kIdMask = 0x03,  // 0: the peer's id, 1: ours, 2: zero, 3: as given
  kSeqAbsolute = 0x04,
  kAckAbsolute = 0x08,
  kSync = 0x10,  // handshake numbers in the payload
  kFlagsGiven = 0x20,
  kFullWindow = 0x40,
  kLongPayload = 0x80,
};

struct Op {
  Kind kind = KindCount;
  std::uint8_t type = 0, shape = 0, seed = 0;
  std::uint32_t id = 0, seq = 0, ack = 0;
  std::uint16_t flags = 0, window = 0, len = 0;
  std::int8_t sync_send = 0, sync_recv = 0;
  std::uint8_t sync_span = 0;
  std::uint16_t ms = 0;
  std::uint8_t count = 0;
  std::optional<quorvel_testing::fuzz::Repetition> repeat;  // a Repeat step
};

Op read_op(InputReader& in) {
  Op op;
  op.kind = static_cast<Kind>(in.u8() % KindCount);
  if (op.kind == Repeat) op.repeat = quorvel_testing::fuzz::read_repetition(in, 16);
  switch (op.kind) {
    case PeerFrame:
      op.type = static_cast<std::uint8_t>(1 + in.u8() % 8);
      op.shape = in.u8();
      if ((op.shape & kIdMask) == 3) op.id = in.u32();
      op.seq = (op.shape & kSeqAbsolute) ? in.u32() : in.u16();
      op.ack = (op.shape & kAckAbsolute) ? in.u32() : in.u16();
      if (op.shape & kFlagsGiven) op.flags = in.u16();
      if (!(op.shape & kFullWindow)) op.window = in.u16();
      if (op.shape & kSync) {
        op.sync_send = static_cast<std::int8_t>(in.u8());
        op.sync_span = in.u8();
        op.sync_recv = static_cast<std::int8_t>(in.u8());
      } else {
        op.len = (op.shape & kLongPayload) ? in.u16() % (qt::MAX_PAYLOAD + 1) : in.u8() % 64;
      }
      op.seed = in.u8();
      break;
    case Tick:
      op.ms = in.u8() < 0xC0 ? in.u8() : in.u16();
      break;
    case Send:
      op.count = static_cast<std::uint8_t>(1 + in.u8() % 16);
      op.len = in.u16() % (qt::MAX_PAYLOAD + 1);
      op.seed = in.u8();
      break;
    case Take:
      op.count = in.u8();
      break;
    default:
      break;
  }
  return op;
}

struct World {
  qt::Session s;
  std::uint32_t peer_id;
  qt::Instant now;
  // Hashes of the DATA payloads the peer sent, by number; this side's own payloads in flight.
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> peer_sent;
  std::unordered_map<std::uint32_t, Bytes> we_sent;
};

bool acknowledges(FrameType t) {
  return t == FrameType::Data || t == FrameType::Ack || t == FrameType::Heartbeat ||
         t == FrameType::Fin;
}

bool peer_sent(const World& w, std::uint32_t seq, const Bytes& payload) {
  const auto it = w.peer_sent.find(seq);
  return it != w.peer_sent.end() &&
         std::find(it->second.begin(), it->second.end(), fingerprint(payload)) != it->second.end();
}

void check_out(const World& w, const LinkFrame& f) {
  FUZZ_CHECK(f.session_id == w.s.session_id);
  FUZZ_CHECK(f.encode().has_value());
  const qt::RecvWindow& rw = w.s.recv_window;
  if (f.frame_type == FrameType::Data) {
    const auto sent = w.we_sent.find(f.seq);
    FUZZ_CHECK_MSG(sent != w.we_sent.end() && sent->second == f.payload,
                   "a DATA frame does not carry the bytes sent under its number");
  }
  if (acknowledges(f.frame_type) && seq_diff(f.ack, rw.base()) > 0) {
    // The run it covers from the base starts and ends at numbers the peer sent.
    FUZZ_CHECK(seq_diff(f.ack, rw.base()) <= qt::RecvWindow::SIZE);
    FUZZ_CHECK_MSG(w.peer_sent.contains(rw.base()) && w.peer_sent.contains(f.ack - 1),
                   "an acknowledgement covers a number never sent");
  }
  if (f.frame_type == FrameType::Nack) {
    FUZZ_CHECK(seq_diff(f.ack, rw.base()) >= 0 &&
               seq_diff(f.ack, rw.base()) < qt::RecvWindow::SIZE);
  }
}

void check_out(const World& w, const std::vector<LinkFrame>& frames) {
  for (const auto& f : frames) check_out(w, f);
}

void check_session(const World& w) {
  const qt::Session& s = w.s;
  const qt::SendWindow& sw = s.send_window;
  FUZZ_CHECK(seq_diff(sw.next_seq, sw.base) >= 0);
  FUZZ_CHECK(sw.entries.size() == sw.in_flight());
  FUZZ_CHECK(sw.in_flight() <= qt::SendWindow::MAX_WINDOW);
  for (std::size_t i = 0; i < sw.entries.size(); ++i)
    FUZZ_CHECK(sw.entries[i].seq == static_cast<std::uint32_t>(sw.base + i));
  if (!sw.entries.empty()) {
    for (const qt::SendEntry* e : {&sw.entries.front(), &sw.entries.back()}) {
      const auto sent = w.we_sent.find(e->seq);
      FUZZ_CHECK(sent != w.we_sent.end() && sent->second == e->data);
    }
  }
  FUZZ_CHECK(sw.cwnd >= 1 && sw.cwnd <= sw.max_window);
  FUZZ_CHECK(sw.peer_window <= sw.max_window);

  const qt::RecvWindow& rw = s.recv_window;
  FUZZ_CHECK(rw.filled() <= qt::RecvWindow::SIZE);
  FUZZ_CHECK(rw.free_slots() == qt::RecvWindow::SIZE - rw.filled());
  FUZZ_CHECK(seq_diff(rw.cumulative_ack(), rw.base()) >= 0 &&
             seq_diff(rw.cumulative_ack(), rw.base()) <= qt::RecvWindow::SIZE);

  std::bitset<qt::SendWindow::MAX_WINDOW> timed;
  FUZZ_CHECK(s.timers.timers.size() <= sw.entries.size());
  for (const auto& t : s.timers.timers) {
    FUZZ_CHECK_MSG(seq_diff(t.seq, sw.base) >= 0 && seq_diff(t.seq, sw.next_seq) < 0,
                   "a retransmission timer for a number not in flight");
    const std::uint32_t at = t.seq - sw.base;
    FUZZ_CHECK_MSG(!timed[at], "two retransmission timers for one number");
    timed[at] = true;
    FUZZ_CHECK(t.retries <= s.timers.max_retries);
  }
  FUZZ_CHECK_MSG(s.nack_times.size() <= qt::RecvWindow::SIZE,
                 "the NACK memory grows past the window");
  FUZZ_CHECK(s.rto.count() > 0 && s.rto <= qt::Session::MAX_RTO);
  FUZZ_CHECK(std::isfinite(s.srtt) && std::isfinite(s.rttvar));
}

LinkFrame peer_frame(const World& w, const Op& op) {
  const qt::Session& s = w.s;
  LinkFrame f;
  f.frame_type = static_cast<FrameType>(op.type);
  switch (op.shape & kIdMask) {
    case 0:
      f.session_id = w.peer_id;
      break;
    case 1:
      f.session_id = s.session_id;
      break;
    case 2:
      f.session_id = 0;
      break;
    default:
      f.session_id = op.id;
      break;
  }
  // Relative numbers fall a little before or inside this side's windows.
  f.seq =
      (op.shape & kSeqAbsolute) ? op.seq : s.recv_window.base() + static_cast<std::int16_t>(op.seq);
  f.ack =
      (op.shape & kAckAbsolute) ? op.ack : s.send_window.base + static_cast<std::int16_t>(op.ack);
  f.flags = op.flags;
  f.window = (op.shape & kFullWindow) ? qt::RecvWindow::SIZE : op.window;
  if (op.shape & kSync) {
    qt::HandshakeSync sync;
    sync.send_base = s.recv_window.base() + op.sync_send;
    sync.next_seq = sync.send_base + op.sync_span;
    sync.recv_base = s.send_window.base + op.sync_recv;
    qt::write_handshake_sync(f, sync);
  } else {
    f.payload = pattern(op.len, f.seq ^ op.seed);
  }
  return f;
}

struct Before {
  std::uint32_t send_base, next_seq, in_flight, recv_base;
};

void run_op(World& w, const Op& op) {
  qt::Session& s = w.s;
  const Before before{s.send_window.base, s.send_window.next_seq, s.send_window.in_flight(),
                      s.recv_window.base()};
  std::uint32_t sends = 0;
  std::uint32_t taken = 0;
  bool may_move_recv_base = false;
  switch (op.kind) {
    case PeerFrame: {
      const LinkFrame f = peer_frame(w, op);
      if (f.frame_type == FrameType::Data) w.peer_sent[f.seq].push_back(fingerprint(f.payload));
      may_move_recv_base = qt::read_handshake_sync(f).has_value();
      check_out(w, s.handle_frame(f, w.now));
      break;
    }
    case Tick:
      w.now += std::chrono::milliseconds(op.ms);
      check_out(w, s.tick(w.now));
      break;
    case Send:
      for (std::uint8_t i = 0; i < op.count; ++i) {
        const auto limit = std::min<std::uint32_t>(s.send_window.cwnd, s.send_window.peer_window);
        const bool was_established = s.state == qt::SessionState::Established;
        const std::uint32_t seq = s.send_window.next_seq;
        Bytes payload = pattern(op.len, seq ^ op.seed);
        const Bytes copy = payload;
        const auto frame = s.send_data(std::move(payload), w.now);
        if (!frame) continue;
        ++sends;
        FUZZ_CHECK(was_established);
        FUZZ_CHECK(frame->frame_type == FrameType::Data && frame->seq == seq);
        FUZZ_CHECK_MSG(s.send_window.in_flight() <= limit,
                       "more in flight than the congestion and peer windows allow");
        w.we_sent[seq] = copy;
        check_out(w, *frame);
      }
      break;
    case Take: {
      const auto payloads = op.count == 0 ? s.take_received() : s.take_received(op.count);
      taken = static_cast<std::uint32_t>(payloads.size());
      for (std::uint32_t i = 0; i < taken; ++i) {
        FUZZ_CHECK_MSG(peer_sent(w, before.recv_base + i, payloads[i]),
                       "a payload taken was not sent by the peer under its number");
      }
      break;
    }
    case Connect:
      // As the link manager's handshake begins, once a link is down.
      if (s.state == qt::SessionState::Closed || s.state == qt::SessionState::Reset)
        s.state = qt::SessionState::SynSent;
      break;
    case Reset:
      s.reset(w.now);
      break;
    case Resume:
      s.resume(w.now);
      s.rearm_timers(w.now);
      break;
    default:
      break;
  }
  check_session(w);
  const qt::SendWindow& sw = s.send_window;
  FUZZ_CHECK_MSG(seq_diff(sw.base, before.send_base) >= 0 &&
                     static_cast<std::uint32_t>(sw.base - before.send_base) <= before.in_flight,
                 "the send window's base moved back, or past what was sent");
  FUZZ_CHECK_MSG(sw.next_seq - before.next_seq == sends, "next_seq moved without a send");
  // Released numbers are never sent again.
  for (std::uint32_t k = before.send_base; k != sw.base; ++k) w.we_sent.erase(k);
  if (!may_move_recv_base) {
    FUZZ_CHECK_MSG(s.recv_window.base() - before.recv_base == taken,
                   "the receive window's base moved other than by taking payloads");
  }
}

std::uint32_t nonzero(std::uint32_t v, std::uint32_t fallback) {
  return v == 0 ? fallback : v;
}

World make_session(InputReader& in) {
  const std::uint8_t setup = in.u8();
  const bool accept_new = setup & 1;
  const std::uint32_t id = nonzero(in.u32(), 0x1234);
  std::uint32_t peer = nonzero(in.u32(), 0x5678);
  if (peer == id) peer = id ^ 0x80000001u;
  const qt::Instant start = qt::Instant{} + std::chrono::hours(1);
  if (!(setup & 2)) return World{qt::Session(accept_new, id, start), peer, start, {}, {}};

  // Restored from a snapshot, as a reconnection or restart would find it.
  const std::uint32_t remote = (setup & 4) ? peer : 0;
  const std::uint32_t last_recv = in.u32();
  const std::uint32_t first = in.u32();
  const std::size_t n = in.u8() % (qt::MAX_PENDING_ENTRIES + 1);
  const std::uint8_t len = in.u8();
  std::vector<qt::PendingEntry> pending;
  std::unordered_map<std::uint32_t, Bytes> we_sent;
  for (std::uint32_t i = 0; i < n; ++i) {
    pending.push_back({first + i, pattern(len, first + i)});
    we_sent[first + i] = pending.back().data;
  }
  const auto last_sent = static_cast<std::uint32_t>(first + n);
  return World{
      qt::Session::restore(accept_new, id, remote, last_sent, last_recv, std::move(pending), start),
      peer,
      start,
      {},
      std::move(we_sent)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in({data, size});
  const std::size_t budget = quorvel_testing::fuzz::step_budget(in.u8(), kMaxSteps);
  World w = make_session(in);
  check_session(w);
  const auto ops = quorvel_testing::fuzz::read_all(in, read_op);
  quorvel_testing::fuzz::run_steps(ops, budget, [&](const Op& op, bool) { run_op(w, op); });
  return 0;
}

namespace quorvel_testing::fuzz {

namespace {

// A peer frame with numbers relative to this side's windows.
void peer(InputWriter& w, FrameType type, std::uint8_t shape, std::int16_t seq = 0,
          std::int16_t ack = 0, std::uint8_t len = 0) {
  w.u8(PeerFrame).u8(static_cast<std::uint8_t>(type) - 1).u8(shape);
  if ((shape & kIdMask) == 3) w.u32(0x7777);
  w.u16(static_cast<std::uint16_t>(seq)).u16(static_cast<std::uint16_t>(ack));
  if (shape & kFlagsGiven) w.u16(qt::HANDSHAKE_SYNC_FLAG);
  if (!(shape & kFullWindow)) w.u16(512);
  if (shape & kSync)
    w.u8(0).u8(0).u8(0);
  else
    w.u8(len);
  w.u8(0x5A);
}

}  // namespace

TargetInfo target_info() {
  TargetInfo info{"session", 4096, {}, {}};
  constexpr std::uint8_t kPeer = 0;
  constexpr std::uint8_t kSynced = kFullWindow | kSync | kFlagsGiven;
  // The initiator's handshake (our SYN answered by the peer's SYN-ACK), then traffic both ways
  // with a loss, a NACK and retransmissions.
  InputWriter initiator;
  initiator.u8(0xE0).u8(0).u32(0x1111).u32(0x2222);
  initiator.u8(Connect);
  peer(initiator, FrameType::SynAck, kPeer | kSynced);
  initiator.u8(Send).u8(3).u16(100).u8(1);
  peer(initiator, FrameType::Data, kPeer | kFullWindow, 0, 4, 40);
  peer(initiator, FrameType::Data, kPeer | kFullWindow, 2, 4, 40);
  initiator.u8(Tick).u8(0).u8(20);
  peer(initiator, FrameType::Data, kPeer | kFullWindow, 1, 4, 40);
  initiator.u8(Take).u8(0);
  peer(initiator, FrameType::Nack, kPeer | kFullWindow, 0, 0);
  initiator.u8(Tick).u8(0xC0).u16(3000);
  initiator.u8(Repeat).u8(2).u8(5);
  info.seeds.push_back(initiator.take());
  // The responder: the peer's SYN, our SYN-ACK, the peer's ACK with its numbers, duplicate
  // ACKs, a FIN.
  InputWriter responder;
  responder.u8(0xE0).u8(1).u32(0x3333).u32(0x4444);
  peer(responder, FrameType::Syn, kPeer | kFullWindow);
  peer(responder, FrameType::Ack, kPeer | kSynced);
  responder.u8(Send).u8(8).u16(1400).u8(2);
  peer(responder, FrameType::Ack, kPeer | kFullWindow, 0, 0);
  responder.u8(Repeat).u8(0).u8(4);
  peer(responder, FrameType::Heartbeat, kPeer | kFullWindow, 0, 8);
  peer(responder, FrameType::Fin, kPeer | kFullWindow);
  info.seeds.push_back(responder.take());
  // Restored with pending entries, reconnecting, and a peer that restarted with other numbers.
  InputWriter restored;
  restored.u8(0xE0).u8(2 | 4).u32(0x5555).u32(0x6666).u32(100).u32(0xFFFFFFF0u).u8(20).u8(30);
  restored.u8(Connect);
  peer(restored, FrameType::Syn, kPeer | kFullWindow);
  peer(restored, FrameType::Ack, kPeer | kSynced);
  restored.u8(Tick).u8(0xC0).u16(200).u8(Reset).u8(Resume);
  peer(restored, FrameType::Syn, 3 | kFullWindow);
  restored.u8(Tick).u8(0xC0).u16(60000);
  info.seeds.push_back(restored.take());
  return info;
}

}  // namespace quorvel_testing::fuzz
