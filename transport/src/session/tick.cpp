#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "quorvel_transport/session.hpp"

namespace quorvel_transport {

using detail::add_saturating;

std::vector<LinkFrame> Session::tick(Instant now) {
  if (state != SessionState::Established) return {};
  std::vector<LinkFrame> out;

  if (now - last_heartbeat_sent >= HEARTBEAT_INTERVAL) {
    if (resync_) {
      // Our answer to the restarted peer may have been lost, or its ACK.
      out.push_back(build_resync_syn_ack());
      resync_->repeated = true;
    } else {
      auto hb = build(FrameType::Heartbeat);
      hb.seq = send_window.next_seq;
      out.push_back(std::move(hb));
    }
    last_heartbeat_sent = now;
    if (now - last_frame_received >= HEARTBEAT_SILENCE) add_saturating(missed_heartbeats);
  }
  // Retransmissions and NACKs would acknowledge under numbers not yet settled; the timers wait.
  if (resync_) return out;

  if (probe_ && probe_->lost) resend_held(out, now);
  const auto expired = timers.expired(now);
  if (!expired.empty()) time_out(expired, out, now);

  const auto exhausted = timers.remove_exhausted();
  if (!exhausted.empty()) {
    detail::session_log()->error(
        "Retransmit failed for {} frames (max attempts exceeded), resetting session",
        exhausted.size());
    state = SessionState::Reset;
    LinkFrame reset_frame;
    reset_frame.frame_type = FrameType::Reset;
    reset_frame.session_id = session_id;
    out.push_back(std::move(reset_frame));
    return out;
  }

  if (recv_window.has_gap()) {
    const auto repeat_after = nack_repeat();
    const auto missing = recv_window.missing();
    const std::size_t n = std::min(missing.size(), NACKS_PER_TICK);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t seq = missing[i];
      const auto it = nack_times.find(seq);
      if (it != nack_times.end() && now - it->second < repeat_after) continue;
      if (it == nack_times.end()) {
        asked_once_[seq] = now;
      } else {
        asked_once_.erase(seq);
      }
      nack_times[seq] = now;
      add_saturating(nack_total);
      LinkFrame nack;
      nack.frame_type = FrameType::Nack;
      nack.session_id = session_id;
      nack.ack = seq;
      out.push_back(std::move(nack));
    }
  }
  // Numbers the window has passed are no longer missing: without this a peer that keeps
  // opening gaps grows the memory by the tick for NACK_MEMORY, beyond the window.
  std::erase_if(nack_times, [&](const auto& kv) {
    const bool forget = now - kv.second >= NACK_MEMORY || seq_before(kv.first, recv_window.base());
    if (forget) asked_once_.erase(kv.first);
    return forget;
  });
  return out;
}

std::chrono::milliseconds Session::nack_repeat() const {
  // Before any repair, the pace of an unsampled time-out.
  if (!has_repair_sample) return INITIAL_RTO;
  const double bound =
      std::clamp(repair_ms + 4 * repair_var_ms, static_cast<double>(INITIAL_RTO.count()),
                 static_cast<double>(MAX_RTO.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(bound)));
}

void Session::time_out(const std::vector<std::uint32_t>& expired, std::vector<LinkFrame>& out,
                       Instant now) {
  const SendEntry* oldest = nullptr;
  for (const std::uint32_t seq : expired) {
    const SendEntry* entry = send_window.find(seq);
    if (entry != nullptr && (oldest == nullptr || seq_before(seq, oldest->seq))) oldest = entry;
  }
  if (oldest == nullptr) return;
  // The peer showed the oldest missing: no hold explains the wait, and everything due goes again.
  const bool lost = oldest->missed;
  if (!probe_ && !lost)
    probe_ = TimeoutProbe{send_window.cwnd, send_window.ssthresh, send_window.ca_counter, {}, false,
                          oldest->seq};
  const std::uint32_t half = send_window.cwnd / 2;
  send_window.ssthresh = half >= 3 ? half : 2;
  // Back to the initial window rather than 1: the link is a dedicated cable.
  send_window.cwnd = SendWindow::INITIAL_CWND;
  send_window.ca_counter = 0;
  rto = std::min(rto * 2, MAX_RTO);
  for (const std::uint32_t seq : expired) {
    auto* entry = send_window.find(seq);
    if (entry == nullptr) continue;
    // While the time-out under way waits for an answer to its copy, what falls due meanwhile
    // waits with it (a long hold would otherwise send a copy at every expiry); a copy left
    // unanswered as long goes again.
    if (lost || seq == probe_->copied) {
      out.push_back(resend(*entry, now));
    } else if (std::find(probe_->held.begin(), probe_->held.end(), seq) == probe_->held.end()) {
      probe_->held.push_back(seq);
    }
    if (auto* timer = timers.find(seq)) timer->deadline = now + retransmit_timeout();
  }
  if (lost && probe_) {
    std::erase_if(probe_->held, [&](std::uint32_t seq) {
      return std::find(expired.begin(), expired.end(), seq) != expired.end();
    });
    resend_held(out, now);
  }
}

bool Session::judge_time_out(const std::vector<SendEntry>& released) {
  if (!probe_ || released.empty()) return false;
  const bool had_them = std::any_of(released.begin(), released.end(),
                                    [](const SendEntry& e) { return e.retries == 0; });
  if (!had_them) {
    probe_->lost = true;
    return false;
  }
  send_window.cwnd = probe_->cwnd;
  send_window.ssthresh = probe_->ssthresh;
  send_window.ca_counter = probe_->ca_counter;
  probe_.reset();
  return true;
}

void Session::resend_held(std::vector<LinkFrame>& out, Instant now) {
  for (const std::uint32_t seq : probe_->held) {
    if (auto* entry = send_window.find(seq)) out.push_back(resend(*entry, now));
  }
  probe_.reset();
}

}  // namespace quorvel_transport
