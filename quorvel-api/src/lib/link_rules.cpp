/*
 * Builds handshake, close and acknowledgement frames from a session's state, decides which frames
 * carry a meaningful ack field, clamps or thins those acks, and turns a session plus its queued
 * received bytes into a snapshot for saving. The functions keep no state of their own; each reads
 * only what it is passed.
 */
#include "quorvel_api/link_rules.hpp"

#include <algorithm>

#include "quorvel_transport/serial.hpp"

namespace quorvel_api {

using quorvel_transport::FrameType;
using quorvel_transport::LinkFrame;
using quorvel_transport::Session;

LinkFrame build_syn(const Session& session) {
  LinkFrame f;
  f.frame_type = FrameType::Syn;
  f.session_id = session.session_id;
  f.window = SYN_WINDOW;
  return f;
}

LinkFrame build_syn_ack(const Session& session) {
  LinkFrame f;
  f.frame_type = FrameType::SynAck;
  f.session_id = session.session_id;
  f.ack = Session::SYN_ACK_ACK;
  f.window = session.recv_window.free_slots();
  session.add_handshake_sync(f);
  return f;
}

LinkFrame build_fin(const Session& session) {
  LinkFrame f;
  f.frame_type = FrameType::Fin;
  f.session_id = session.session_id;
  return f;
}

// The ack is the receive window's cumulative ack and the window is its free slot count, so each
// call reflects the session at that moment.
LinkFrame build_ack(const Session& session) {
  LinkFrame f;
  f.frame_type = FrameType::Ack;
  f.session_id = session.session_id;
  f.ack = session.recv_window.cumulative_ack();
  f.window = session.recv_window.free_slots();
  return f;
}

bool pure_ack(const LinkFrame& frame) {
  return frame.frame_type == FrameType::Ack && frame.payload.empty();
}

// Syn, SynAck and any other type fall to the default and are treated as carrying no
// acknowledgement.
bool acknowledges(const LinkFrame& frame) {
  switch (frame.frame_type) {
    case FrameType::Data:
    case FrameType::Ack:
    case FrameType::Fin:
    case FrameType::Heartbeat:
      return true;
    default:
      return false;
  }
}

// Compared through seq_diff rather than with a plain greater-than, so the test follows
// sequence-number order instead of raw magnitude.
bool acks_beyond(const LinkFrame& frame, std::uint32_t base) {
  return acknowledges(frame) && quorvel_transport::seq_diff(frame.ack, base) > 0;
}

// Returns whether the ack was lowered; frames that carry no ack, or one not beyond base, are left
// unchanged.
bool lower_ack(LinkFrame& frame, std::uint32_t base) {
  if (!acks_beyond(frame, base)) return false;
  frame.ack = base;
  return true;
}

// Keeps only the last pure ack and every other frame in order: later_acks counts pure acks still
// to come, so with three of them the first two bring it to 2 and 1 and are dropped, and the third
// brings it to 0 and is kept.
void drop_superseded_acks(std::vector<LinkFrame>& frames) {
  auto later_acks = std::count_if(frames.begin(), frames.end(), pure_ack);
  if (later_acks < 2) return;
  std::vector<LinkFrame> kept;
  kept.reserve(frames.size());
  for (auto& f : frames) {
    if (pure_ack(f) && --later_acks > 0) continue;
    kept.push_back(std::move(f));
  }
  frames = std::move(kept);
}

std::size_t queued_bytes(const std::deque<std::vector<std::uint8_t>>& queue) {
  std::size_t total = 0;
  for (const auto& piece : queue) total += piece.size();
  return total;
}

quorvel_transport::SessionSnapshot snapshot_of(
    const Session& session, const std::deque<std::vector<std::uint8_t>>& queue,
    const std::optional<std::vector<std::uint8_t>>& completed) {
  quorvel_transport::SessionSnapshot s;
  s.session_id = session.session_id;
  // The peer session the numbers belong to, not one whose handshake is still under way.
  s.remote_session_id = session.numbered_with;
  s.last_sent_seq = session.send_window.next_seq;
  s.last_recv_seq = session.recv_window.base();
  const auto& entries = session.send_window.entries;
  // At most MAX_PENDING_ENTRIES unacknowledged payloads are listed, oldest first; any beyond that
  // are left out of the snapshot.
  const std::size_t listed = std::min(entries.size(), quorvel_transport::MAX_PENDING_ENTRIES);
  s.pending_data.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i)
    s.pending_data.push_back({entries[i].seq, entries[i].data});
  // A restored session numbers on from the first payload it does not list, so the peer never
  // waits for a number that is not sent again.
  if (listed < entries.size()) s.last_sent_seq = entries[listed].seq;
  // The received payloads still waiting in the queue go in whole, in queue order, alongside the
  // message being completed.
  s.received_data.assign(queue.begin(), queue.end());
  s.inflight_data = completed;
  return s;
}

}  // namespace quorvel_api
