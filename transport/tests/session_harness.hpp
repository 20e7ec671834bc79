#pragma once
// Two sessions joined by a seeded lossy cable, driven by a virtual clock the way the link manager
// drives one: handshake with SYN / SYN-ACK repeats, then receive, intake, answers, sends, tick.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "quorvel_transport/frame.hpp"
#include "quorvel_transport/session.hpp"

namespace quorvel_transport::harness {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline const Instant START = Instant{} + std::chrono::hours(1);
inline const MacAddress MAC_A{0x02, 0, 0, 0, 0, 0x01};
inline const MacAddress MAC_B{0x02, 0, 0, 0, 0, 0x02};

struct Faults {
  double loss = 0;         // frame dropped
  double corruption = 0;   // one random bit flipped on the wire (the codec must refuse it)
  double duplication = 0;  // delivered twice
  double reordering = 0;   // held back by up to `jitter` more than the others
  std::chrono::microseconds delay = 300us;
  std::chrono::microseconds jitter = 3ms;
};

// One direction of the cable. Frames travel as Ethernet bytes through the real codec.
class Channel {
 public:
  Channel(Faults faults, std::uint64_t seed, MacAddress src, MacAddress dst)
      : faults_(faults), rng_(seed), src_(src), dst_(dst) {}

  void send(LinkFrame frame, Instant now) {
    ++sent;
    if (rewrite) rewrite(frame);
    if (blackout || (drop_if && drop_if(frame)) || chance(faults_.loss)) {
      ++lost;
      return;
    }
    auto bytes = *frame.to_ethernet(src_, dst_);
    if (chance(faults_.corruption)) {
      std::uniform_int_distribution<std::size_t> bit(0, bytes.size() * 8 - 1);
      const auto b = bit(rng_);
      bytes[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
    }
    const int copies = chance(faults_.duplication) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      auto at = now + faults_.delay;
      if (chance(faults_.reordering)) {
        std::uniform_int_distribution<std::int64_t> extra(1, faults_.jitter.count());
        at += std::chrono::microseconds(extra(rng_));
      }
      in_flight_.emplace(std::make_pair(at, order_++), bytes);
    }
  }

  // Frames due at `now`, in arrival order; undecodable ones are counted and dropped.
  std::vector<LinkFrame> deliver(Instant now) {
    std::vector<LinkFrame> out;
    while (!in_flight_.empty() && in_flight_.begin()->first.first <= now) {
      auto decoded = LinkFrame::from_ethernet(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      if (decoded)
        out.push_back(std::move(*decoded));
      else
        ++malformed;
    }
    return out;
  }

  bool blackout = false;
  std::function<void(LinkFrame&)> rewrite;        // applied before the faults
  std::function<bool(const LinkFrame&)> drop_if;  // targeted loss
  std::uint64_t sent = 0, lost = 0, malformed = 0;

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Faults faults_;
  std::mt19937_64 rng_;
  MacAddress src_, dst_;
  std::map<std::pair<Instant, std::uint64_t>, Bytes> in_flight_;
  std::uint64_t order_ = 0;
};

// A session and what the link manager does around it.
struct Endpoint {
  explicit Endpoint(Session s) : session(std::move(s)) {}

  Session session;
  std::deque<Bytes> outbox;  // payloads waiting for window space
  std::vector<Bytes> delivered;
  bool handshaking = false;
  Instant last_handshake_send{};
  int handshakes_completed = 0;
  std::optional<Instant> dead_at;  // missed heartbeats reached 5
  std::optional<Instant> left_at;  // left Established while connected (FIN, RESET, retries)

  void connect(Channel& out, Instant now) {
    session.state = SessionState::SynSent;
    out.send(syn(), now);
    handshaking = true;
    last_handshake_send = now;
  }

  // Waits for the peer's SYN (a side whose own connect has not started yet).
  void listen(Instant now) {
    handshaking = true;
    last_handshake_send = now;
  }

  LinkFrame syn() const {
    LinkFrame f;
    f.frame_type = FrameType::Syn;
    f.window = 64;
    f.session_id = session.session_id;
    return f;
  }

  LinkFrame syn_ack() const {
    LinkFrame f;
    f.frame_type = FrameType::SynAck;
    f.ack = 1;
    f.window = session.recv_window.free_slots();
    f.session_id = session.session_id;
    session.add_handshake_sync(f);
    return f;
  }

  void step(std::vector<LinkFrame> incoming, Channel& out, Instant now) {
    const bool was_established = session.state == SessionState::Established;
    std::vector<LinkFrame> answers;
    for (const auto& f : incoming) {
      const bool before = session.state == SessionState::Established;
      for (auto& a : session.handle_frame(f, now)) {
        if (handshaking)
          out.send(std::move(a), now);
        else
          answers.push_back(std::move(a));
      }
      if (handshaking && session.state == SessionState::Established) {
        session.rearm_timers(now);
        handshaking = false;
        ++handshakes_completed;
      } else if (!before && session.state == SessionState::Established) {
        // A new peer session accepted on the way: the link manager's handshake would rearm too.
        session.rearm_timers(now);
      }
    }
    if (handshaking) {
      if (now - last_handshake_send >= 500ms) {
        if (session.state == SessionState::SynReceived) {
          out.send(syn_ack(), now);
          last_handshake_send = now;
        } else if (session.state == SessionState::SynSent) {
          out.send(syn(), now);
          last_handshake_send = now;
        }
      }
      return;
    }

    for (auto& p : session.take_received()) delivered.push_back(std::move(p));
    // Of several pure ACKs only the last goes out.
    std::size_t last_pure_ack = answers.size();
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (answers[i].frame_type == FrameType::Ack && answers[i].payload.empty()) last_pure_ack = i;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (answers[i].frame_type == FrameType::Ack && answers[i].payload.empty() &&
          i != last_pure_ack)
        continue;
      out.send(std::move(answers[i]), now);
    }
    while (!outbox.empty()) {
      auto frame = session.send_data(outbox.front(), now);
      if (!frame) break;
      outbox.pop_front();
      out.send(std::move(*frame), now);
    }
    for (auto& f : session.tick(now)) out.send(std::move(f), now);

    if (session.state == SessionState::Established && session.missed_heartbeats >= 5 && !dead_at)
      dead_at = now;
    if (was_established && session.state != SessionState::Established && !left_at) left_at = now;
  }
};

// Payloads that say which stream and position they belong to, so order and uniqueness show.
inline Bytes numbered_payload(std::uint8_t stream, std::uint32_t index, std::size_t size = 64) {
  Bytes p(std::max<std::size_t>(size, 5));
  p[0] = stream;
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (std::size_t i = 5; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(index + i);
  return p;
}

inline std::vector<Bytes> numbered_stream(std::uint8_t stream, std::uint32_t first,
                                          std::uint32_t count, std::size_t size = 64) {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < count; ++i)
    out.push_back(numbered_payload(stream, first + i, size));
  return out;
}

class SessionPair {
 public:
  SessionPair(Session a, Session b, Faults faults, std::uint64_t seed)
      : ab(faults, seed * 2 + 1, MAC_A, MAC_B),
        ba(faults, seed * 2 + 2, MAC_B, MAC_A),
        a(std::move(a)),
        b(std::move(b)) {}

  // Initiator A (accept_new_session false) and responder B (true), fresh ids.
  SessionPair(Faults faults, std::uint64_t seed)
      : SessionPair(Session(false, 0xA1A1A1A1, START), Session(true, 0xB2B2B2B2, START), faults,
                    seed) {}

  Instant now() const { return now_; }

  void connect() {
    a.connect(ab, now_);
    b.connect(ba, now_);
  }

  void step(std::chrono::microseconds dt = 1ms) {
    now_ += dt;
    auto to_a = ba.deliver(now_);
    auto to_b = ab.deliver(now_);
    a.step(std::move(to_a), ab, now_);
    b.step(std::move(to_b), ba, now_);
  }

  // Steps until `done` holds or `limit` of virtual time has passed; true when `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                 std::chrono::microseconds dt = 1ms) {
    const auto end = now_ + limit;
    while (now_ < end) {
      if (done()) return true;
      step(dt);
    }
    return done();
  }

  void run_for(std::chrono::milliseconds span, std::chrono::microseconds dt = 1ms) {
    run_until([] { return false; }, span, dt);
  }

  bool established() const {
    return a.session.state == SessionState::Established &&
           b.session.state == SessionState::Established && !a.handshaking && !b.handshaking;
  }

  Channel ab, ba;
  Endpoint a, b;

 private:
  Instant now_ = START;
};

}  // namespace quorvel_transport::harness
