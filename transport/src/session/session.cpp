/*
 * Holds one link session's state: send and receive windows, retransmit timers, heartbeat clocks
 * and congestion estimates. It also builds every outgoing frame on top of build, which stamps the
 * session id, cumulative ack and free receive slots. A session is either constructed fresh or
 * restored from saved numbers and pending payloads. establish records the peer. reset stops
 * retransmission but keeps the queued data. resume restarts the round-trip and congestion
 * estimates and marks queued entries as carried over.
 */
#include "quorvel_transport/session.hpp"

#include <algorithm>

#include "internal.hpp"

namespace quorvel_transport {

using detail::add_saturating;

// Both heartbeat clocks start at now, so a new session does not count a missed heartbeat at once.
Session::Session(bool accept_new, std::uint32_t id, Instant now)
    : last_heartbeat_sent(now),
      last_frame_received(now),
      session_id(id),
      accept_new_session(accept_new) {}

Session Session::restore(bool accept_new, std::uint32_t id, std::uint32_t remote_id,
                         std::uint32_t last_sent_seq, std::uint32_t last_recv_seq,
                         std::vector<PendingEntry> pending, Instant now) {
  Session s(accept_new, id, now);
  s.remote_session_id = remote_id;
  // Recording the peer as numbered_with makes a later handshake from the same peer count as the
  // same session.
  s.numbered_with = remote_id;
  s.send_window = SendWindow(last_sent_seq);
  // The base becomes the first pending sequence, or last_sent_seq if nothing is pending, and every
  // entry is marked as carried over.
  s.send_window.restore(last_sent_seq, std::move(pending), now);
  s.recv_window = RecvWindow(last_recv_seq);
  // Each pending entry gets one timer, due one timeout from now.
  s.rearm_timers(now);
  return s;
}

std::optional<LinkFrame> Session::send_data(std::vector<std::uint8_t> payload, Instant now) {
  if (state != SessionState::Established || resync_) return std::nullopt;
  const auto limit = std::min<std::uint32_t>(send_window.cwnd, send_window.peer_window);
  // Blocks once in-flight reaches the smaller of cwnd and the peer's window: with cwnd 4, peer
  // window 10 and 4 in flight, the result is nullopt.
  if (send_window.in_flight() >= limit) return std::nullopt;
  const std::uint32_t seq = send_window.push(payload, now);
  if (!timers.contains(seq)) timers.timers.push_back({now + retransmit_timeout(), seq, 0});
  // push takes its argument by value, so the window keeps its own copy and the frame takes the
  // original.
  return build_data(seq, std::move(payload));
}

std::vector<std::vector<std::uint8_t>> Session::take_received() {
  return recv_window.drain();
}

std::vector<std::vector<std::uint8_t>> Session::take_received(std::size_t limit) {
  return recv_window.drain(limit);
}

void Session::reset(Instant now) {
  state = SessionState::Reset;
  // Timers are dropped so nothing retransmits; the windows and their entries stay.
  timers = RetransmitTimerSet{};
  dup_ack.reset();
  dup_count = 0;
  last_heartbeat_sent = now;
  last_frame_received = now;
  missed_heartbeats = 0;
  nack_times.clear();
  asked_once_.clear();
  synced_peer_.reset();
  resync_.reset();
  probe_.reset();
}

void Session::resume(Instant now) {
  rto = INITIAL_RTO;
  srtt = INITIAL_SRTT_MS;
  rttvar = INITIAL_RTTVAR_MS;
  has_rtt_sample = false;
  send_window.cwnd = SendWindow::INITIAL_CWND;
  send_window.ssthresh = SendWindow::INITIAL_SSTHRESH;
  send_window.ca_counter = 0;
  dup_ack.reset();
  dup_count = 0;
  last_heartbeat_sent = now;
  last_frame_received = now;
  missed_heartbeats = 0;
  nack_times.clear();
  asked_once_.clear();
  // Marks every queued entry as sent before this resume.
  for (auto& entry : send_window.entries) entry.carried_over = true;
  probe_.reset();
}

void Session::rearm_timers(Instant now) {
  // Rebuilds timers from scratch: one per entry, retries zero.
  timers = RetransmitTimerSet{};
  for (const auto& e : send_window.entries)
    if (!timers.contains(e.seq)) timers.timers.push_back({now + retransmit_timeout(), e.seq, 0});
}

void Session::establish(std::uint32_t remote_id, Instant now) {
  remote_session_id = remote_id;
  numbered_with = remote_id;
  state = SessionState::Established;
  last_heartbeat_sent = now;
  last_frame_received = now;
  missed_heartbeats = 0;
  dup_ack.reset();
  dup_count = 0;
  synced_peer_.reset();
  resync_.reset();
  probe_.reset();
}

void Session::forget_timers_of(const std::vector<SendEntry>& released) {
  if (released.empty()) return;
  const std::uint32_t first = released.front().seq;
  const auto count = static_cast<std::uint32_t>(released.size());
  // Assumes the released entries are consecutive from first; the unsigned difference covers
  // wraparound, e.g. first 4294967295 with count 3 erases 4294967295, 0 and 1.
  std::erase_if(timers.timers, [&](const RetransmitTimer& t) { return t.seq - first < count; });
}

LinkFrame Session::build(FrameType type) const {
  LinkFrame f;
  f.frame_type = type;
  f.session_id = session_id;
  f.ack = recv_window.cumulative_ack();
  f.window = recv_window.free_slots();
  return f;
}

LinkFrame Session::build_ack() const {
  return build(FrameType::Ack);
}

LinkFrame Session::build_syn_ack() const {
  auto f = build(FrameType::SynAck);
  // A SYN-ACK carries the fixed SYN_ACK_ACK instead of the receive window's cumulative ack.
  f.ack = SYN_ACK_ACK;
  add_handshake_sync(f);
  return f;
}

LinkFrame Session::build_resync_syn_ack() const {
  auto f = build_syn_ack();
  // Sends the numbers saved in resync_ rather than the current ones; resync_ must be set.
  write_handshake_sync(f, resync_->numbers);
  return f;
}

LinkFrame Session::build_data(std::uint32_t seq, std::vector<std::uint8_t> payload) const {
  auto f = build(FrameType::Data);
  f.seq = seq;
  f.payload = std::move(payload);
  return f;
}

LinkFrame Session::resend(SendEntry& entry, Instant now) {
  // Resent entries count retries, which judge_time_out uses: an entry with zero retries can only
  // have been acknowledged through its first copy.
  add_saturating(entry.retries);
  entry.sent_at = now;
  add_saturating(retransmit_total);
  return build_data(entry.seq, entry.data);
}

}  // namespace quorvel_transport
