#pragma once
// The reliable link protocol of one gateway towards its peer, as a pure state machine: it takes
// decoded frames and the current instant from its caller and returns the frames to send. It never
// reads a clock, performs I/O, blocks or fails; the end of a session shows only in `state`.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "quorvel_transport/frame.hpp"
#include "quorvel_transport/pending_entry.hpp"
#include "quorvel_transport/recv_window.hpp"
#include "quorvel_transport/retransmit_timers.hpp"
#include "quorvel_transport/send_window.hpp"
#include "quorvel_transport/serial.hpp"

namespace quorvel_transport {

enum class SessionState : std::uint8_t {
  Closed = 0,
  SynSent = 1,
  SynReceived = 2,
  Established = 3,
  Reset = 5,
};

// Draws a session id for `Session`'s constructor. Never 0: peers refuse a handshake with id 0.
template <class Generator>
std::uint32_t draw_session_id(Generator& generator) {
  std::uniform_int_distribution<std::uint32_t> ids(1, std::numeric_limits<std::uint32_t>::max());
  return ids(generator);
}

// Handshake sequence sync.
//
// Two sides whose sequence numbers disagree (one restored a snapshot, the other started afresh or
// kept running) would otherwise discard each other's DATA as already delivered or acknowledge
// numbers never sent. So a SYN-ACK, and the ACK that completes a handshake on it, carry the
// sender's numbers: `flags` has HANDSHAKE_SYNC_FLAG set and the payload holds HandshakeSync
// (12 bytes, little-endian). A peer that sends flags 0 never sets the bit and gets the plain
// handshake; one that ignores flags is not disturbed by them.
//
// On the peer's numbers each stream settles once per handshake, both sides deciding alike:
// - when the receiver's base lies in the sender's [send_base, next_seq] range, the sender
//   releases what precedes it and the receiver keeps its base;
// - otherwise the sender keeps everything, and the receiver keeps its base when its in-order
//   run already reaches send_base and its base is not past next_seq; else it moves its base,
//   forgetting what its window held under the old numbering: to the sender's next_seq when it
//   is already past that (the sender lost what it sent after its last save, and everything
//   before its next number is here), otherwise to the sender's send_base.
// A receiver also forgets payloads numbered at or after the sender's next_seq (never sent under
// these numbers).
//
// A peer that restored its session from a snapshot comes back with a SYN carrying the id that an
// established side still follows. That side stays established, windows, queues and timers kept:
// it answers with a SYN-ACK carrying its numbers (the same ones for every repeat) and, when the
// peer's handshake ACK brings the peer's numbers, settles both streams by the same rules and
// sends again what the peer has not got. Until then it sends nothing that acknowledges (no DATA,
// retransmission, HEARTBEAT or NACK; the heartbeat time repeats the SYN-ACK instead), since the
// peer may already number its new DATA differently; what the peer sends meanwhile is ignored.
//
// For the link manager: every SYN-ACK that it builds itself must go through
// `Session::add_handshake_sync` just before it is sent. SYN frames stay as they are (a SYN's
// numbers would be stale by the time the handshake completes, so they are never used). While
// `awaiting_resync` holds it sends no acknowledgement of its own either.
inline constexpr std::uint16_t HANDSHAKE_SYNC_FLAG = 0x0001;
inline constexpr std::size_t HANDSHAKE_SYNC_LEN = 12;

struct HandshakeSync {
  std::uint32_t send_base = 0;  // oldest unacknowledged DATA number
  std::uint32_t next_seq = 0;   // number of the next new DATA
  std::uint32_t recv_base = 0;  // oldest number not yet delivered

  friend bool operator==(const HandshakeSync&, const HandshakeSync&) = default;
};

// The numbers a frame carries, or nothing when it has no (well-formed) sync.
std::optional<HandshakeSync> read_handshake_sync(const LinkFrame& frame);
void write_handshake_sync(LinkFrame& frame, const HandshakeSync& sync);

struct Session {
  static constexpr std::chrono::milliseconds INITIAL_RTO{15};
  static constexpr double INITIAL_SRTT_MS = 15.0;
  static constexpr double INITIAL_RTTVAR_MS = 7.5;
  static constexpr std::chrono::milliseconds MIN_RTO{100};
  static constexpr std::chrono::milliseconds MAX_RTO{2000};
  // The least a retransmission timer waits before the first round-trip sample: until then
  // nothing is known of how long the peer may take to acknowledge (a receiver that saves what it
  // holds first waits for its disk), and a copy sent too soon halves the window for nothing.
  static constexpr std::chrono::milliseconds UNSAMPLED_TIMEOUT{1000};
  static constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL{500};
  static constexpr std::chrono::milliseconds HEARTBEAT_SILENCE{2500};
  static constexpr std::uint32_t FAST_RETRANSMIT_DUPLICATES = 3;
  static constexpr std::size_t NACKS_PER_TICK = 3;
  static constexpr std::chrono::seconds NACK_MEMORY{10};
  static constexpr std::uint32_t SYN_ACK_ACK = 1;

  SendWindow send_window{0};
  RecvWindow recv_window{0};
  RetransmitTimerSet timers;
  std::chrono::milliseconds rto = INITIAL_RTO;
  double srtt = INITIAL_SRTT_MS;      // milliseconds
  double rttvar = INITIAL_RTTVAR_MS;  // milliseconds
  bool has_rtt_sample = false;
  // What a retransmission timer armed now waits: `rto`, at least UNSAMPLED_TIMEOUT before the
  // first sample.
  std::chrono::milliseconds retransmit_timeout() const {
    return has_rtt_sample ? rto : std::max(rto, UNSAMPLED_TIMEOUT);
  }
  Instant last_heartbeat_sent;
  Instant last_frame_received;
  std::unordered_map<std::uint32_t, Instant> nack_times;
  // How long the peer takes to answer a NACK: it answers at once, so this is the link's round
  // trip, free of the holds for saves that `rto` must cover. A number is asked for again once
  // its answer is overdue by it.
  double repair_ms = 0;      // smoothed
  double repair_var_ms = 0;  // its variation
  bool has_repair_sample = false;
  std::chrono::milliseconds nack_repeat() const;
  std::uint64_t retransmit_total = 0;
  std::uint64_t nack_total = 0;
  std::optional<std::uint32_t> dup_ack;
  std::uint32_t dup_count = 0;
  std::uint32_t session_id = 0;
  std::uint32_t remote_session_id = 0;
  // The peer session that both windows' numbers were last settled with (0: none yet); it may
  // differ from remote_session_id while a handshake with a new peer session is under way. See
  // peer_numbering.hpp.
  std::uint32_t numbered_with = 0;
  std::uint32_t missed_heartbeats = 0;
  bool accept_new_session = false;
  SessionState state = SessionState::Closed;

  Session(bool accept_new_session, std::uint32_t session_id, Instant now);
  // A session from a saved snapshot; `Closed`, a handshake must follow.
  static Session restore(bool accept_new_session, std::uint32_t session_id,
                         std::uint32_t remote_session_id, std::uint32_t last_sent_seq,
                         std::uint32_t last_recv_seq, std::vector<PendingEntry> pending,
                         Instant now);

  // The frames to send in answer, in order.
  std::vector<LinkFrame> handle_frame(const LinkFrame& frame, Instant now);
  // Heartbeats, retransmissions, RESET or NACKs that are due, or a repeated SYN-ACK while
  // `awaiting_resync`; only while `Established`.
  std::vector<LinkFrame> tick(Instant now);
  // A DATA frame, or nothing when not `Established`, the window is full or a restarted peer is
  // settling its numbers (the payload is consumed either way).
  std::optional<LinkFrame> send_data(std::vector<std::uint8_t> payload, Instant now);
  std::vector<std::vector<std::uint8_t>> take_received();
  // At most `limit` payloads; the others stay in the receive window, unacknowledged by `base`.
  std::vector<std::vector<std::uint8_t>> take_received(std::size_t limit);

  // Ends the session locally and clears its timing state; windows and data are kept.
  void reset(Instant now);
  // Initial round-trip and congestion values after a reconnection.
  void resume(Instant now);
  void rearm_timers(Instant now);
  // The handshake's own round trip, measured by the engine that sent the SYN or SYN-ACK once
  // and got its answer: the first sample, so that what is lost next waits no longer than the
  // time-out floor.
  void sample_handshake(double round_trip_ms) { take_rtt_sample(round_trip_ms); }

  // An established side waits for its restarted peer's numbers; see the sync notes above.
  bool awaiting_resync() const { return resync_.has_value(); }

  // This session's numbers, as a SYN-ACK or handshake ACK carries them.
  HandshakeSync handshake_sync() const;
  // Marks `frame` (a SYN-ACK) with this session's numbers; see the sync notes above.
  void add_handshake_sync(LinkFrame& frame) const;

 private:
  // What carried an acknowledgement decides how it counts towards a fast retransmit.
  enum class AckKind : std::uint8_t {
    Pure,       // an ACK: an unchanged value is a duplicate
    Carried,    // a DATA frame's: a new value restarts the count, an old one leaves it
    Heartbeat,  // restarts the count
  };
  std::optional<LinkFrame> on_ack(std::uint32_t ack, std::uint16_t window, AckKind kind,
                                  Instant now);
  void establish(std::uint32_t remote_id, Instant now);
  std::vector<LinkFrame> establish_on_syn_ack(const LinkFrame& frame, Instant now);
  // `after_ours`: the peer sent these numbers after taking ours (see peer_numbering.hpp).
  // False when the peer is a session other than the one the windows were settled with.
  bool apply_handshake_sync(const HandshakeSync& peer, std::uint32_t peer_id, bool after_ours);
  // A new peer session holds nothing of ours: all that is unacknowledged goes to it at once, as
  // far as the windows let it, instead of after the timers.
  void send_all_to_new_peer(std::vector<LinkFrame>& out, Instant now);
  std::vector<LinkFrame> settle_with_restored_peer(const HandshakeSync& peer, const LinkFrame& f,
                                                   Instant now);
  void take_rtt_sample(double sample_ms);
  void forget_timers_of(const std::vector<SendEntry>& released);
  LinkFrame build(FrameType type) const;
  LinkFrame build_ack() const;
  LinkFrame build_syn_ack() const;
  LinkFrame build_resync_syn_ack() const;
  LinkFrame build_data(std::uint32_t seq, std::vector<std::uint8_t> payload) const;
  LinkFrame resend(SendEntry& entry, Instant now);

  // What the handshake that established this side via a synced SYN-ACK agreed on: the peer's
  // numbers and our own afterwards. A peer still waiting in SynReceived (our handshake ACK was
  // lost) repeats the same SYN-ACK and gets our numbers of that moment again.
  std::optional<HandshakeSync> synced_peer_;
  HandshakeSync synced_own_;
  // A time-out under way: its cut of the window and the payloads it did not send again yet.
  // Only the oldest due payload goes at once, and until an acknowledgement comes nothing else
  // that falls due. An acknowledgement that then releases payloads sent once before it shows
  // the peer had them all, only holding its acknowledgement back (a save): the time-out was
  // spurious, and its cut is undone. One that releases only the copy, or a NACK of a payload
  // held back, shows a loss, and the rest goes again. A time-out of a payload the peer had
  // shown missing is a loss at once.
  struct TimeoutProbe {
    std::uint32_t cwnd = 0;
    std::uint32_t ssthresh = 0;
    std::uint32_t ca_counter = 0;
    std::vector<std::uint32_t> held;  // due, not sent again
    bool lost = false;                // the rest is to go in the next tick
    std::uint32_t copied = 0;         // the oldest payload, whose copy went
  };
  void time_out(const std::vector<std::uint32_t>& expired, std::vector<LinkFrame>& out,
                Instant now);
  // True when the time-out under way was spurious.
  bool judge_time_out(const std::vector<SendEntry>& released);
  void adapt_to_hold(double sample_ms);
  void set_rto_from_estimate();
  void resend_held(std::vector<LinkFrame>& out, Instant now);
  std::optional<TimeoutProbe> probe_;
  // The numbers asked for once, and when: the arrival of one times its repair. One asked again
  // gives no sample (Karn).
  std::unordered_map<std::uint32_t, Instant> asked_once_;
  // The numbers with which this established side answered its restarted peer's SYN.
  struct ResyncOffer {
    HandshakeSync numbers;
    bool repeated = false;  // sent again since: the peer has had time to answer
  };
  std::optional<ResyncOffer> resync_;
};

}  // namespace quorvel_transport
