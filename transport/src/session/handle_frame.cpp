#include <algorithm>

#include "internal.hpp"
#include "quorvel_transport/session.hpp"

namespace quorvel_transport {
namespace {

using detail::add_saturating;

bool admitted(const Session& s, const LinkFrame& f) {
  const FrameType t = f.frame_type;
  const std::uint32_t id = f.session_id;
  const bool other_session = id != 0 && id != s.session_id;
  switch (s.state) {
    case SessionState::Closed:
    case SessionState::Reset:
      return t == FrameType::Syn && other_session;
    case SessionState::SynSent:
      return (t == FrameType::Syn || t == FrameType::SynAck) && other_session;
    case SessionState::SynReceived:
      return id == s.remote_session_id && (t == FrameType::Ack || t == FrameType::Syn ||
                                           t == FrameType::SynAck || t == FrameType::Reset);
    case SessionState::Established:
      return (s.remote_session_id != 0 && id == s.remote_session_id) ||
             (s.accept_new_session && t == FrameType::Syn && other_session);
  }
  return false;
}

bool restarted_peer_syn(const Session& s, const LinkFrame& f) {
  return f.frame_type == FrameType::Syn && f.session_id == s.remote_session_id;
}

// While a restarted peer settles its numbers, what it sends under them cannot be placed yet.
// A plain ACK may still come from the peer's life before its restart; once our SYN-ACK has been
// repeated, it is the peer's answer: a peer that never restarted (a late copy of its SYN) or
// one that does not know our numbers, and the session goes on unsettled.
bool waits_for_resync(const LinkFrame& f, bool offer_repeated) {
  switch (f.frame_type) {
    case FrameType::Data:
    case FrameType::Heartbeat:
    case FrameType::Nack:
    case FrameType::SynAck:
      return true;
    case FrameType::Ack:
      return !read_handshake_sync(f) && !offer_repeated;
    default:
      return false;
  }
}

// A SYN says nothing about whether the peer still follows the session: a peer stuck
// re-handshaking sends nothing else, and the link must be seen as gone. Only the handshake
// that the SYN starts, once complete, shows the peer back.
bool proves_life(const Session& s, const LinkFrame& f) {
  return f.frame_type != FrameType::Syn || (s.accept_new_session && !restarted_peer_syn(s, f));
}

void reduce_window(SendWindow& w) {
  const std::uint32_t half = w.cwnd / 2;
  w.ssthresh = half >= 3 ? half : 2;
}

}  // namespace

std::vector<LinkFrame> Session::handle_frame(const LinkFrame& f, Instant now) {
  if (!admitted(*this, f)) {
    detail::session_log()->trace(
        "Ignoring frame with mismatched or invalid session_id: {:08x} (expected {:08x})",
        f.session_id, remote_session_id);
    return {};
  }
  if (state == SessionState::Established && resync_ && waits_for_resync(f, resync_->repeated))
    return {};
  if (state == SessionState::Established && proves_life(*this, f)) {
    last_frame_received = now;
    missed_heartbeats = 0;
  }

  switch (state) {
    case SessionState::Closed:
    case SessionState::Reset:
    case SessionState::SynSent:
      if (f.frame_type == FrameType::Syn) {
        remote_session_id = f.session_id;
        state = SessionState::SynReceived;
        return {build_syn_ack()};
      }
      return establish_on_syn_ack(f, now);

    case SessionState::SynReceived:
      switch (f.frame_type) {
        case FrameType::Ack: {
          const auto peer = read_handshake_sync(f);
          if (!peer) {
            establish(f.session_id, now);
            return {};
          }
          const bool same_session = apply_handshake_sync(*peer, f.session_id, true);
          establish(f.session_id, now);
          // The peer released nothing on our SYN-ACK: it learns here what we hold of its numbers.
          std::vector<LinkFrame> out{build_ack()};
          if (!same_session) send_all_to_new_peer(out, now);
          return out;
        }
        case FrameType::Syn:
          return {build_syn_ack()};
        case FrameType::SynAck:
          return establish_on_syn_ack(f, now);
        default:  // RESET
          state = SessionState::Reset;
          return {};
      }

    case SessionState::Established:
      break;
  }

  std::vector<LinkFrame> out;
  switch (f.frame_type) {
    case FrameType::Data:
      if (const auto asked = asked_once_.find(f.seq); asked != asked_once_.end()) {
        detail::smooth_round_trip(
            repair_ms, repair_var_ms, has_repair_sample,
            std::chrono::duration<double, std::milli>(now - asked->second).count());
        asked_once_.erase(asked);
      }
      recv_window.insert(f.seq, f.payload);
      out.push_back(build_ack());
      if (auto again = on_ack(f.ack, f.window, AckKind::Carried, now))
        out.push_back(std::move(*again));
      break;
    case FrameType::Ack: {
      if (resync_) {
        if (const auto peer = read_handshake_sync(f))
          return settle_with_restored_peer(*peer, f, now);
        resync_.reset();
      }
      const auto kind = f.payload.empty() ? AckKind::Pure : AckKind::Carried;
      if (auto again = on_ack(f.ack, f.window, kind, now)) out.push_back(std::move(*again));
      break;
    }
    case FrameType::Syn:
      if (restarted_peer_syn(*this, f)) {
        // The peer came back from its snapshot: keep the session and settle the numbers. Every
        // answer of one offer carries the same numbers, which the peer recognises in a repeat.
        if (!resync_) {
          resync_ = ResyncOffer{handshake_sync()};
          last_heartbeat_sent = now;  // the first repeat leaves the peer time to answer
        }
        out.push_back(build_resync_syn_ack());
      } else if (accept_new_session) {
        reset(now);
        remote_session_id = f.session_id;
        state = SessionState::SynReceived;
        out.push_back(build_syn_ack());
      }
      break;
    case FrameType::SynAck: {
      auto ack = build_ack();
      // The peer still waits for the ACK that our handshake sent; give it the same numbers.
      if (const auto peer = read_handshake_sync(f); peer && synced_peer_ && *peer == *synced_peer_)
        write_handshake_sync(ack, synced_own_);
      out.push_back(std::move(ack));
      break;
    }
    case FrameType::Fin: {
      state = SessionState::Reset;
      auto ack = build_ack();
      ack.ack = recv_window.base();
      out.push_back(std::move(ack));
      break;
    }
    case FrameType::Heartbeat:
      on_ack(f.ack, f.window, AckKind::Heartbeat, now);
      out.push_back(build_ack());
      break;
    case FrameType::Nack:
      if (auto* entry = send_window.find(f.ack)) {
        entry->missed = true;
        // A payload the time-out under way held back is lacking: its cut stands, and the rest
        // goes in the next tick.
        if (probe_ && std::erase(probe_->held, f.ack) > 0) probe_->lost = true;
        out.push_back(resend(*entry, now));
      }
      break;
    case FrameType::Reset:
      state = SessionState::Reset;
      break;
  }
  return out;
}

std::vector<LinkFrame> Session::establish_on_syn_ack(const LinkFrame& f, Instant now) {
  const auto peer = read_handshake_sync(f);
  const bool new_peer = peer && !apply_handshake_sync(*peer, f.session_id, false);
  establish(f.session_id, now);
  send_window.peer_window =
      std::min<std::uint16_t>(send_window.max_window, std::max<std::uint16_t>(f.window, 1));
  auto ack = build_ack();
  if (peer) {
    synced_peer_ = *peer;
    synced_own_ = handshake_sync();
    write_handshake_sync(ack, synced_own_);
  }
  std::vector<LinkFrame> out{std::move(ack)};
  if (new_peer) send_all_to_new_peer(out, now);
  return out;
}

std::vector<LinkFrame> Session::settle_with_restored_peer(const HandshakeSync& peer,
                                                          const LinkFrame& f, Instant now) {
  resync_.reset();
  apply_handshake_sync(peer, f.session_id, true);
  send_window.peer_window =
      std::min<std::uint16_t>(send_window.max_window, std::max<std::uint16_t>(f.window, 1));
  dup_ack.reset();
  dup_count = 0;
  // The peer holds none of what is still unacknowledged: its receive window came back empty,
  // and it dropped what came while it handshook. Sending it now, as far as the peer has room,
  // beats waiting out timers backed off meanwhile; the fresh timers guard the rest.
  std::vector<LinkFrame> out;
  for (auto& entry : send_window.entries) {
    if (out.size() >= send_window.peer_window) break;
    out.push_back(resend(entry, now));
  }
  // The peer released nothing on our SYN-ACK; with nothing to resend, an ACK tells it what we
  // hold.
  if (out.empty()) out.push_back(build_ack());
  rearm_timers(now);
  return out;
}

std::optional<LinkFrame> Session::on_ack(std::uint32_t ack, std::uint16_t window, AckKind kind,
                                         Instant now) {
  bool fast_retransmit = false;
  switch (kind) {
    case AckKind::Heartbeat:
      dup_ack.reset();
      dup_count = 0;
      break;
    case AckKind::Carried:
      // A peer sending a burst repeats its ack on every frame: only a new value says anything.
      if (!dup_ack || seq_before(*dup_ack, ack)) {
        dup_ack = ack;
        dup_count = 0;
      }
      break;
    case AckKind::Pure:
      if (dup_ack == ack) {
        add_saturating(dup_count);
        fast_retransmit = dup_count == FAST_RETRANSMIT_DUPLICATES;
      } else {
        dup_ack = ack;
        dup_count = 0;
      }
      break;
  }

  const auto released = send_window.acknowledge(ack);
  const bool spurious = judge_time_out(released);
  send_window.peer_window = std::min(send_window.max_window, window);
  // Only the timers of released entries go: an ack beyond anything sent releases nothing, and
  // dropping the timers that precede it would leave those entries unguarded for good.
  forget_timers_of(released);

  // The oldest entry waited longest: a receiver that holds its acknowledgement for a while (for
  // a save) shows that in this sample only, and a time-out that covers it fires no copy of what
  // was never lost. An acknowledgement that a copy set free gives none, short of a hold: the
  // payloads after a lost one waited for its repair, not for the path (Karn).
  const bool repaired = std::any_of(released.begin(), released.end(),
                                    [](const SendEntry& e) { return e.retries > 0; });
  const auto sampled = std::find_if(released.begin(), released.end(), [](const SendEntry& e) {
    return e.retries == 0 && !e.carried_over;
  });
  if (sampled != released.end() && (spurious || !repaired)) {
    const double sample_ms =
        std::chrono::duration<double, std::milli>(now - sampled->sent_at).count();
    take_rtt_sample(sample_ms);
    if (spurious) adapt_to_hold(sample_ms);
  }

  if (!fast_retransmit) return std::nullopt;
  reduce_window(send_window);
  send_window.cwnd = send_window.ssthresh + 3;
  send_window.ca_counter = 0;
  if (auto* entry = send_window.find(ack)) {
    entry->missed = true;
    return resend(*entry, now);
  }
  return std::nullopt;
}

// A time-out that a hold outlasted: the estimate starts again from that hold, as it would from
// a first sample, so that the next hold, as long or a little longer, fires none.
void Session::adapt_to_hold(double sample_ms) {
  srtt = std::max(srtt, sample_ms);
  rttvar = std::max(rttvar, sample_ms / 2);
  set_rto_from_estimate();
}

void Session::set_rto_from_estimate() {
  const double bounded = std::clamp(srtt + 4 * rttvar, static_cast<double>(MIN_RTO.count()),
                                    static_cast<double>(MAX_RTO.count()));
  rto = std::chrono::milliseconds(static_cast<std::int64_t>(bounded));
}

void Session::take_rtt_sample(double sample_ms) {
  detail::smooth_round_trip(srtt, rttvar, has_rtt_sample, sample_ms);
  set_rto_from_estimate();
}

}  // namespace quorvel_transport
