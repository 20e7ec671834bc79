/*
 * Encodes and decodes the three sequence numbers a session exchanges at handshake, as 32-bit
 * little-endian fields in a flagged frame payload. A Session builds its own numbers from its send
 * and receive windows. apply_handshake_sync passes those numbers and the peer's to plan_sync, then
 * carries out the returned plan: it releases acknowledged entries, discards held payloads, or
 * rebases the receive window. send_all_to_new_peer resends pending entries, oldest first, up to
 * the send limit.
 */
#include "internal.hpp"
#include "quorvel_transport/peer_numbering.hpp"
#include "quorvel_transport/session.hpp"

namespace quorvel_transport {
namespace {

// Least significant byte first: 0x01020304 appends 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Inverse of put_u32; the caller must make sure that bytes at through at+3 exist.
std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::optional<HandshakeSync> read_handshake_sync(const LinkFrame& frame) {
  // The flag and the exact length must both match, so a flagged frame with a short payload gives
  // nullopt instead of a read past the end.
  if ((frame.flags & HANDSHAKE_SYNC_FLAG) == 0 || frame.payload.size() != HANDSHAKE_SYNC_LEN)
    return std::nullopt;
  return HandshakeSync{get_u32(frame.payload, 0), get_u32(frame.payload, 4),
                       get_u32(frame.payload, 8)};
}

void write_handshake_sync(LinkFrame& frame, const HandshakeSync& sync) {
  frame.flags |= HANDSHAKE_SYNC_FLAG;
  // Clearing makes the sync replace any earlier payload; build_resync_syn_ack relies on this to
  // overwrite the numbers written by build_syn_ack.
  frame.payload.clear();
  put_u32(frame.payload, sync.send_base);
  put_u32(frame.payload, sync.next_seq);
  put_u32(frame.payload, sync.recv_base);
}

HandshakeSync Session::handshake_sync() const {
  return {send_window.base, send_window.next_seq, recv_window.base()};
}

void Session::add_handshake_sync(LinkFrame& frame) const {
  write_handshake_sync(frame, handshake_sync());
}

bool Session::apply_handshake_sync(const HandshakeSync& peer, std::uint32_t peer_id,
                                   bool after_ours) {
  // A zero numbered_with means no earlier numbering, so the plan rebases onto the peer's send base
  // rather than trusting our numbers.
  const bool same_session = numbered_with != 0 && peer_id == numbered_with;
  const SyncPlan plan =
      plan_sync({handshake_sync(), recv_window.cumulative_ack()}, peer, same_session, after_ours);
  if (plan.release_before) {
    const auto released = send_window.release_before(*plan.release_before);
    // Timers for released entries go too, or they would expire for sequences no longer held.
    forget_timers_of(released);
    if (!released.empty())
      detail::session_log()->debug("Peer already delivered {} pending payloads up to {}",
                                   released.size(), *plan.release_before);
  }
  if (plan.discard_from) recv_window.discard_from(*plan.discard_from);
  if (plan.rebase_to) {
    detail::session_log()->info("Peer sends from sequence {}; receive window moved from {}",
                                *plan.rebase_to, recv_window.base());
    recv_window.rebase(*plan.rebase_to);
    // NACK bookkeeping is keyed by the old numbers, which mean nothing after the rebase.
    nack_times.clear();
    asked_once_.clear();
  }
  return same_session;
}

void Session::send_all_to_new_peer(std::vector<LinkFrame>& out, Instant now) {
  // Resends at most min(cwnd, peer_window) entries; with cwnd 4 and peer window 10, only the four
  // oldest go out.
  const std::size_t room = std::min<std::uint32_t>(send_window.cwnd, send_window.peer_window);
  std::size_t sent = 0;
  for (auto& entry : send_window.entries) {
    if (sent++ >= room) break;
    out.push_back(resend(entry, now));
  }
}

}  // namespace quorvel_transport
