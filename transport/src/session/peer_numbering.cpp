#include "quorvel_transport/peer_numbering.hpp"

#include "quorvel_transport/serial.hpp"

namespace quorvel_transport {

SyncPlan plan_sync(const OwnNumbers& own, const HandshakeSync& peer, bool same_session,
                   bool after_ours) {
  SyncPlan plan;
  if (!same_session) {
    plan.rebase_to = peer.send_base;
    return plan;
  }
  if (after_ours && seq_within(peer.recv_base, own.sync.send_base, own.sync.next_seq))
    plan.release_before = peer.recv_base;

  // Our receiving stream: keep our numbers while what we hold in order meets the peer's range.
  const std::uint32_t base = own.sync.recv_base;
  const bool valid_range = seq_diff(peer.next_seq, peer.send_base) >= 0;
  if (valid_range && !seq_before(peer.next_seq, base) &&
      !seq_before(own.recv_cumulative, peer.send_base)) {
    plan.discard_from = peer.next_seq;
    return plan;
  }
  // Ahead of everything the peer will send again (it lost what it sent after its last save):
  // all before its next number is here already, and whatever the peer releases of it, what it
  // resends is old to us. Moving back to its send base would deliver that part twice.
  plan.rebase_to = valid_range && seq_before(peer.next_seq, base) ? peer.next_seq : peer.send_base;
  return plan;
}

bool keeps_position(const Session& session) {
  return session.numbered_with != 0;
}

}  // namespace quorvel_transport
