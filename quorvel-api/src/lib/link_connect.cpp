// The Ethernet link wait and the SYN / SYN-ACK handshake.
#include <algorithm>

#include "quorvel_api/link_manager.hpp"

namespace quorvel_api {

using quorvel_transport::FrameType;
using quorvel_transport::SessionState;

namespace {

// Timed from the last copy sent: an answer to an earlier copy only makes the sample shorter,
// which the time-out's floor and the undo of a spurious time-out absorb, while no sample at all
// would leave the first loss waiting for the unsampled time-out.
struct HandshakeTiming {
  std::optional<Instant> last;

  void sent(Instant at) { last = at; }
  std::optional<double> round_trip(Instant answered) const {
    if (!last) return std::nullopt;
    return std::chrono::duration<double, std::milli>(answered - *last).count();
  }
};

}  // namespace

std::expected<void, ApiError> LinkManager::connect(std::chrono::milliseconds timeout,
                                                   const WaitCheck& keep_waiting) {
  failure_reacted_ = false;
  state = LinkState::Connecting{};
  auto linked = wait_for_link(timeout, keep_waiting);
  auto done = linked ? handshake(timeout, keep_waiting) : std::move(linked);
  if (done) {
    // The peer's first acknowledgement may wait for its save, or for a busy machine, and must
    // not be mistaken for a loss; every later estimate is held at this floor anyway.
    if (!session.has_rtt_sample)
      session.rto = std::max(session.rto, quorvel_transport::Session::MIN_RTO);
    session.rearm_timers(now());
    if (!handshake_saved_) done = persist();
  }
  if (done) {
    state = LinkState::Connected{rtt_ms_of(session.srtt)};
    return {};
  }
  end_link();
  return done;
}

bool LinkManager::pause_connect(std::chrono::milliseconds duration, const WaitCheck& keep_waiting) {
  sleep(duration);
  return !keep_waiting || keep_waiting();
}

std::expected<void, ApiError> LinkManager::wait_for_link(std::chrono::milliseconds timeout,
                                                         const WaitCheck& keep_waiting) {
  const Instant start = now();
  while (now() - start < timeout) {
    auto up = chip_link_up();
    if (!up) return std::unexpected(std::move(up.error()));
    if (*up) break;
    if (!pause_connect(LINK_WAIT_POLL_INTERVAL, keep_waiting)) return std::unexpected(Timeout{});
  }
  auto up = chip_link_up();
  if (!up) return std::unexpected(std::move(up.error()));
  if (!*up) return std::unexpected(Timeout{});
  return {};
}

// Both sides send SYN; the session's answers to the peer's SYN, SYN-ACK and ACK decide how
// each reaches Established. While waiting, this side repeats its own SYN or SYN-ACK.
std::expected<void, ApiError> LinkManager::handshake(std::chrono::milliseconds timeout,
                                                     const WaitCheck& keep_waiting) {
  session.state = SessionState::SynSent;
  if (auto sent = send_frame(build_syn(session)); !sent) return sent;
  const Instant start = now();
  Instant last_send = start;
  // The round trip of the SYN or SYN-ACK that the peer answers is the first sample.
  HandshakeTiming syn{start};
  HandshakeTiming syn_ack;
  bool answered_after_save = false;
  handshake_saved_ = false;

  for (;;) {
    if (now() - start >= timeout) return std::unexpected(Timeout{});
    if (now() - last_send >= HANDSHAKE_REPEAT_INTERVAL) {
      std::optional<quorvel_transport::LinkFrame> repeat;
      if (session.state == SessionState::SynReceived) {
        repeat = build_syn_ack(session);
      } else if (session.state == SessionState::SynSent) {
        repeat = build_syn(session);
      }
      if (repeat) {
        if (auto sent = send_frame(*repeat); !sent) return sent;
        last_send = now();
        (repeat->frame_type == FrameType::SynAck ? syn_ack : syn).sent(last_send);
      }
    }

    auto frame = recv_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) {
      if (!pause_connect(HANDSHAKE_IDLE_SLEEP, keep_waiting)) return std::unexpected(Timeout{});
      continue;
    }
    const auto base = session.recv_window.base();
    const auto answers = session.handle_frame(**frame, now());
    if (session.recv_window.base() != base) note_receive_move(**frame);
    // Under a moved receive window the answers acknowledge, the handshake ACK by its sync, only
    // once a save holds the move. The first answer, and the one that establishes, wait for a
    // save anyway: the peer's round trip of the handshake, its first sample, then holds what this
    // side's disk takes, which the acknowledgement of a large message's pieces waits for too.
    const bool establishing = session.state == SessionState::Established;
    if (!answers.empty() &&
        (acks_.move_unsaved() || (persist_enabled_ && (establishing || !answered_after_save)))) {
      if (auto saved = persist(); !saved) return saved;
      answered_after_save = true;
      handshake_saved_ = establishing;
    }
    for (const auto& answer : answers) {
      if (auto sent = send_frame(answer); !sent) return sent;
      last_send = now();
      if (answer.frame_type == FrameType::SynAck) syn_ack.sent(last_send);
    }
    if (session.state == SessionState::Established) {
      const auto& answered = (**frame).frame_type == FrameType::SynAck ? syn : syn_ack;
      if (const auto round_trip = answered.round_trip(now())) session.sample_handshake(*round_trip);
      return {};
    }
    if (!pause_connect(HANDSHAKE_IDLE_SLEEP, keep_waiting)) return std::unexpected(Timeout{});
  }
}

}  // namespace quorvel_api
